#!/usr/bin/env bash
# Builds Vexmoor and starts it in its working folder run/, the one folder
# that holds everything an operator keeps; a rebuild or a deleted build/
# never touches it:
#
#   run/vexmoor, run/vexmoor-headless   the programs, installed from build/
#   run/Vexmoor.ini                     the settings
#   run/GeoLite2-Country.mmdb           the country database
#   run/templates/                      item.html, main.html, page.html
#   run/pages/                          the published folder: servers.html,
#                                       one page per server, style.css,
#                                       flags/, maps/
#
# Files already there are never replaced, so edited templates, a settings
# file and an operator's own database or flags stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

# The window needs a desktop: without one, say so now rather than after
# minutes of building. A platform named on purpose (QT_QPA_PLATFORM) counts.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "Vexmoor's window needs a desktop (no DISPLAY or WAYLAND_DISPLAY here); without one run vexmoor-headless or the vexmoor package (docs/operating.md, \"Run it unattended\")." >&2
    exit 1
fi

work=run

bash scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXMOOR_TESTS=OFF -DVEXMOOR_BENCH=OFF
cmake --build build -j "$(nproc)"

mkdir -p "$work"
cmake --install build --prefix "$work"
if [ ! -x "$work/vexmoor" ]; then
    echo "The build did not install $work/vexmoor." >&2
    exit 1
fi

# Earlier versions kept the settings file and the database beside the
# program in build/: they move over once, and never over a file here.
for name in Vexmoor.ini GeoLite2-Country.mmdb; do
    if [ -f "build/$name" ]; then
        if [ -e "$work/$name" ]; then
            echo "Note: build/$name is left alone; the program reads $work/$name."
        else
            mv "build/$name" "$work/$name"
            echo "Moved build/$name to $work/$name."
        fi
    fi
done

# The starter templates, the published folder and, when there are none,
# settings that match them.
bash scripts/working-folder.sh "$work"

# Countries without a MaxMind account and without a Tor daemon: the data
# file of Debian's tor-geoipdb, taken from the package unpacked in .cache/
# (installing it would install tor), in the GeoLite2 layout. Without it the
# program runs, with no countries.
if [ ! -e "$work/GeoLite2-Country.mmdb" ]; then
    echo "Building $work/GeoLite2-Country.mmdb from Debian's tor-geoipdb ..."
    if ! { geoipdb=$(bash scripts/unpack-deb.sh tor-geoipdb) &&
           perl scripts/geoip-to-mmdb.pl "$geoipdb/usr/share/tor/geoip" "$work/GeoLite2-Country.mmdb"; }; then
        echo "Warning: no country database; servers show no country." >&2
    fi
fi

# Flags: the 16 x 11 country flags of Debian's famfamfam-flag-png, named by
# the lower-case country code as the templates expect. A flag already there
# is kept. A flags/ folder at the top of run/ is that of earlier versions,
# whose settings look there.
flagDirs=("$work/pages/flags")
if [ -d "$work/flags" ]; then flagDirs+=("$work/flags"); fi
if flagdeb=$(bash scripts/unpack-deb.sh famfamfam-flag-png); then
    for flag in "$flagdeb"/usr/share/flags/countries/16x11/[a-z][a-z].png; do
        [ -e "$flag" ] || continue # a package without flags in that place
        for dir in "${flagDirs[@]}"; do
            if [ ! -e "$dir/${flag##*/}" ]; then cp "$flag" "$dir/"; fi
        done
    done
else
    echo "Warning: no country flags; every server shows flags/unknown.png." >&2
fi

echo "Starting Vexmoor in $work/. After each poll cycle the pages are written to $work/pages/."
cd "$work"
exec ./vexmoor
