#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer under
# AddressSanitizer and UBSan, runs each over its seed corpus (every seed
# must pass), then fuzzes each for FUZZ_SECONDS (default 25) seconds. New
# inputs go to a throwaway folder, never into the repository; a crash, a
# sanitizer report or a hang (10 s an input) fails the script and leaves
# the input in build-fuzz/findings/. Skipped, with a line saying so, only
# where clang cannot be installed.
#
# The timed phase starts from a fixed random seed (FUZZ_SEED, default 1), so
# every run walks the same inputs in the same order: a run that passed here
# passes on another machine of the same speed, and a finding can be replayed.
# Set FUZZ_SEED to another number (or 0 for a fresh one) to explore further.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-25}
seed=${FUZZ_SEED:-1}
# Debian's clang carries libFuzzer and the sanitizers' runtimes.
bash scripts/deps.sh clang || true
if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang cannot be installed here: the fuzz targets are skipped"
    exit 0
fi

CXX=clang++ cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-fuzz -j "$(nproc)"

findings=build-fuzz/findings
rm -rf "$findings"
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in reply pagefill jsonfeed graph store codec masterlist masterport; do
    seeds=tests/fuzz/corpus/$target
    echo "fuzz: $target: the seeds, then $seconds s"
    build-fuzz/fuzz_$target -timeout=10 "$seeds"/* >"$work/$target-seeds.log" 2>&1 ||
        { cat "$work/$target-seeds.log"; exit 1; }
    mkdir -p "$work/$target"
    build-fuzz/fuzz_$target -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/$target-" -print_final_stats=1 "$work/$target" "$seeds" \
        >"$work/$target.log" 2>&1 || { tail -n 60 "$work/$target.log"; exit 1; }
    grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
done
