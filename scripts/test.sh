#!/usr/bin/env bash
# Builds Vexmoor with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=${VEXMOOR_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)"
