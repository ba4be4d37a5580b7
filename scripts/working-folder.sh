#!/usr/bin/env bash
# Lays out a working folder for the starter templates (scripts/run.sh does
# this for run/; the tests for a folder of their own):
#
#   FOLDER/templates/   item.html, main.html, page.html, README.txt
#   FOLDER/pages/       the published folder: style.css, servers.js,
#                       players.html (the players page), flags/,
#                       maps/
#   FOLDER/Vexmoor.ini  starter settings that match, when there are none
#
# A file already there is never replaced.
#
#   bash scripts/working-folder.sh run
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 FOLDER" >&2
    exit 2
fi
work=$1
examples="$(dirname "$0")/../examples"

# Copies a file unless its target exists.
CopyNew() {
    if [ ! -e "$2" ]; then cp "$1" "$2"; fi
}

mkdir -p "$work/templates" "$work/pages/flags" "$work/pages/maps"
for name in item.html main.html page.html README.txt; do
    CopyNew "$examples/$name" "$work/templates/$name"
done
CopyNew "$examples/style.css" "$work/pages/style.css"
CopyNew "$examples/servers.js" "$work/pages/servers.js"
CopyNew "$examples/players.html" "$work/pages/players.html"
CopyNew "$examples/flags/unknown.png" "$work/pages/flags/unknown.png"
CopyNew "$examples/maps/unknown.png" "$work/pages/maps/unknown.png"

if [ ! -e "$work/Vexmoor.ini" ]; then
    perl "$(dirname "$0")/starter-settings.pl" "$work/Vexmoor.ini"
    echo "Wrote the starter settings $work/Vexmoor.ini."
fi
