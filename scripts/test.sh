#!/usr/bin/env bash
# Builds Vexmoor with its tests and runs every test: once in an optimised
# build, once in a build with AddressSanitizer and UBSan. The optimised
# build also becomes the Debian package, which is checked once.
set -euo pipefail
cd "$(dirname "$0")/.."

# Beside the build's own: what the package test needs (tests/package):
# lintian, systemd for its sysusers and systemd-analyze, ip for the
# loopback device of a network namespace, strace for the system calls.
bash scripts/deps.sh lintian systemd iproute2 strace
# Node and npm for the feed's schema check with Ajv (starter_feed_schema).
bash scripts/deps.sh nodejs npm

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
    cp build-test/tests/tst_atomicfile build-test/tests/tst_settings build-test/tests/tst_session "$unprivileged/"
    chown -R nobody:nogroup "$unprivileged"
    for test in tst_atomicfile tst_settings tst_session; do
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
