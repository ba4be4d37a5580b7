#!/usr/bin/env bash
# Times the players page with many players in headless Chromium as a phone
# (bench/players-page.js), without a network.
#
# Usage: bash bench/players-page.sh [PLAYERS]   (default 20000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/chromium-offline.sh
source "$root/scripts/chromium-offline.sh"
[[ -n $browser ]] || { echo "no Chromium found" >&2; exit 77; }
offline_isolation || { echo "cannot run Chromium without a network here" >&2; exit 77; }
run_offline node "$root/bench/players-page.js" "$browser" "$root/examples" "${1:-20000}"
