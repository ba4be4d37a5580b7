#!/usr/bin/env bash
# Runs scripts/check-page-script.js: headless Chromium, without a network,
# sorts, searches, filters and updates the visitor pages that tst_starter
# writes, and runs axe-core over them.
#
# Usage: scripts/check-page-script.sh PAGES_FOLDER
# axe-core is read from VEXMOOR_AXE (its axe.min.js), else from the cache
# folder that scripts/test.sh fills:
#   npm install --prefix ~/.cache/vexmoor-npm axe-core@4.14.1
# Exit 77 (a skipped test) when Chromium, Node, axe-core or a network
# namespace is not at hand.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:?usage: $0 PAGES_FOLDER}
# shellcheck source=chromium-offline.sh
source "$root/scripts/chromium-offline.sh"
node=$(command -v node || command -v nodejs || true)
[[ -n $browser ]] || { echo "no Chromium found: skipped" >&2; exit 77; }
[[ -n $node ]] || { echo "no Node found: skipped" >&2; exit 77; }
axe=${VEXMOOR_AXE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexmoor-npm/node_modules/axe-core/axe.min.js}
[[ -f $axe ]] || { echo "no axe-core at $axe (scripts/test.sh installs it): skipped" >&2; exit 77; }
[[ -f $folder/visitors.html ]] || { echo "no $folder/visitors.html: run tst_starter first" >&2; exit 2; }

offline_isolation || { echo "cannot run Chromium without a network here (unshare failed): skipped" >&2; exit 77; }
run_offline "$node" "$root/scripts/check-page-script.js" "$browser" "$folder" "$axe"
