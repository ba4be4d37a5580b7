#!/usr/bin/env bash
# Usage: run-display.sh RUN_SH WORK_DIR
# Runs a copy of the run command under each kind of session and checks that
# it stops before its first step exactly when there is no desktop.
set -u
run_sh=$1
work=$2
rm -rf "$work" && mkdir -p "$work/scripts" || exit 2
cp "$run_sh" "$work/scripts/run.sh" || exit 2
# The first step after the check: it only tells that it ran.
printf '%s\n' 'echo "first step ran"; exit 7' > "$work/scripts/deps.sh"

failed=0
check() { # name, expected: "stops" or "goes on", then env assignments
    local name=$1 expected=$2
    shift 2
    local out rc
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" timeout 20 bash "$work/scripts/run.sh" 2>&1)
    rc=$?
    if [ "$expected" = stops ]; then
        if [ $rc -eq 0 ] || [ $rc -eq 7 ] || [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ] ||
           ! printf '%s' "$out" | grep -q "needs a desktop" ||
           ! printf '%s' "$out" | grep -q "vexmoor-headless"; then
            echo "FAIL $name: exit $rc, output: $out"
            failed=1
        fi
    elif [ $rc -ne 7 ] || ! printf '%s' "$out" | grep -q "first step ran"; then
        echo "FAIL $name: exit $rc, output: $out"
        failed=1
    fi
}

check "no display" stops
check "empty DISPLAY" stops DISPLAY=
check "X display" "goes on" DISPLAY=:99
check "Wayland" "goes on" WAYLAND_DISPLAY=wayland-0
check "platform named" "goes on" QT_QPA_PLATFORM=offscreen
rm -rf "$work"
exit $failed
