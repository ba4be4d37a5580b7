#!/usr/bin/env bash
# Checks the JSON feed and the series files that tst_starter writes against
# examples/servers.schema.json and examples/servers.series.schema.json with
# Ajv, a standard JSON Schema validator from npm, installed once into a
# cache folder (VEXMOOR_NPM_CACHE, by default ~/.cache/vexmoor-npm).
#
# Usage: scripts/check-feed-schema.sh PAGES_FOLDER
# Exit 77 (a skipped test) when Node, npm or the packages cannot be had.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:?usage: $0 PAGES_FOLDER}
node=$(command -v node || command -v nodejs || true)
[[ -n $node ]] || { echo "no Node found: skipped" >&2; exit 77; }
[[ -f $folder/visitors.json ]] || { echo "no $folder/visitors.json: run tst_starter first" >&2; exit 2; }

cache=${VEXMOOR_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexmoor-npm}
if [[ ! -f $cache/node_modules/ajv/package.json || ! -f $cache/node_modules/ajv-formats/package.json ]]; then
    command -v npm >/dev/null || { echo "no npm found: skipped" >&2; exit 77; }
    mkdir -p "$cache"
    npm install --prefix "$cache" --no-audit --no-fund --loglevel=error ajv@8 ajv-formats@3 >&2 ||
        { echo "cannot install ajv from npm: skipped" >&2; exit 77; }
fi
NODE_PATH="$cache/node_modules" "$node" "$root/scripts/check-feed-schema.js" "$root/examples" "$folder"
