#!/usr/bin/env bash
# Builds Vexmoor with its tests and runs every test: once in an optimised
# build, once in a build with AddressSanitizer and UBSan; the tests that run
# threads also in a build with ThreadSanitizer. The optimised
# build also becomes the Debian package, which is checked once.
set -euo pipefail
cd "$(dirname "$0")/.."

# Beside the build's own: what the package test needs (tests/package):
# lintian, systemd for its sysusers and systemd-analyze, ip for the
# loopback device of a network namespace, strace for the system calls.
# python3-prometheus-client: the text parser that reads the metrics file
# (tests/core/tst_metrics). qstat: quakestat, which asks Vexmoor as a
# master (masters_quake2_server).
bash scripts/deps.sh lintian systemd iproute2 strace python3-prometheus-client qstat
# Debian's own Quake II server for that test, from contrib, unpacked into
# .cache/deb; where it cannot be had, the test is skipped.
bash scripts/unpack-deb.sh yamagi-quake2-core contrib >/dev/null ||
    echo "Note: yamagi-quake2-core could not be fetched; masters_quake2_server is skipped."

# The visitor pages' checks in a real browser (starter_page_script):
# Chromium and Node from Debian, axe-core from npm into a cache folder, a
# fixed version (npm checks its published hash). A Node that came from
# elsewhere brings its own npm, which Debian's npm package conflicts with,
# so Node and npm come from Debian only where the commands are missing.
node_packages=()
command -v node >/dev/null || node_packages+=(nodejs)
command -v npm >/dev/null || node_packages+=(npm)
bash scripts/deps.sh chromium "${node_packages[@]}"
# The feed's schema check (scripts/check-feed-schema.sh) takes Ajv from the
# same folder: all three are installed in one go and kept in its
# package.json, so that a later install never prunes another.
axe_cache=${XDG_CACHE_HOME:-$HOME/.cache}/vexmoor-npm
if [ ! -f "$axe_cache/node_modules/axe-core/axe.min.js" ] || [ ! -f "$axe_cache/node_modules/ajv/package.json" ] ||
    [ ! -f "$axe_cache/node_modules/ajv-formats/package.json" ]; then
    mkdir -p "$axe_cache"
    npm install --prefix "$axe_cache" --no-audit --no-fund --loglevel=error axe-core@4.14.1 ajv@8 ajv-formats@3
fi
export VEXMOOR_AXE=$axe_cache/node_modules/axe-core/axe.min.js

jobs=$(nproc)

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j "$jobs"
(cd build-test && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs")

# The tests of folders that may not be written and files that may not be
# read skip themselves as root, which may do both. Run as root (as in CI),
# they run once more as the unprivileged user nobody, from a throwaway copy
# that user can read and write, so those paths are tested too.
if [ "$(id -u)" = 0 ]; then
    unprivileged=$(mktemp -d)
    trap 'rm -rf "$unprivileged"' EXIT
    cp build-test/tests/tst_atomicfile build-test/tests/tst_settings build-test/tests/tst_session \
        build-test/tests/tst_store "$unprivileged/"
    chown -R nobody:nogroup "$unprivileged"
    for test in tst_atomicfile tst_settings tst_session tst_store; do
        (cd "$unprivileged" && env HOME="$unprivileged" TMPDIR="$unprivileged" QT_QPA_PLATFORM=offscreen \
            setpriv --reuid=nobody --regid=nogroup --clear-groups "./$test" -silent)
    done
fi

# The Debian package from the same build, checked with lintian and
# installed in a throwaway root (tests/package).
bash packaging/build-deb.sh build-test
bash tests/package/test-package.sh build-test/vexmoor_*.deb

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXMOOR_SANITIZE=ON -DVEXMOOR_BENCH=OFF
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs")

# The tests that run threads once more under ThreadSanitizer (build-tsan),
# only their targets. Any report ends its test (halt_on_error, set by
# tests/CMakeLists.txt); tests/tsan.supp names what of Qt and the C library
# is let pass. With address-space randomisation off (setarch -R), as this
# compiler's ThreadSanitizer needs where the kernel randomises more bits.
tsan_tests=(tst_session tst_poller tst_store tst_masters tst_masterport tst_notify tst_pagebuilder tst_metrics
    tst_mainform tst_resultsform tst_resultsmodel)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMOOR_TSAN=ON -DVEXMOOR_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
(cd build-tsan && QT_QPA_PLATFORM=offscreen setarch "$(uname -m)" -R \
    ctest --output-on-failure --no-tests=error -j "$jobs" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$")

# The fuzz targets (tests/fuzz): their seeds and a short run of each, with
# clang's libFuzzer under AddressSanitizer and UBSan.
bash scripts/fuzz.sh
