#!/usr/bin/env bash
# Builds the Debian package vexmoor_<version>_<arch>.deb from a build folder
# (default build-deb/, configured and built here as a release build when it
# does not exist yet; the test command passes its own build-test/):
#
#   bash packaging/build-deb.sh [BUILD_FOLDER]
#
# The package is written into the build folder. Beside the program it holds
# the country database and the flags, made the way the run command makes
# them from Debian's tor-geoipdb and famfamfam-flag-png (downloaded with apt,
# never installed). Without a network the package is built without them and
# says so; the program then shows no countries and the unknown flag.
set -euo pipefail
cd "$(dirname "$0")/.."

# Beside the build's own: dpkg-shlibdeps, which CPack runs with file for
# the package's dependencies.
bash scripts/deps.sh dpkg-dev file

build=${1:-build-deb}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXMOOR_TESTS=OFF -DVEXMOOR_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)" --target vexmoor-headless

data=$build/package-data
rm -rf "$data"
mkdir -p "$data/flags"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
maintainer=$(sed -n 's/^VEXMOOR_DEB_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
# The date of the last commit, so the same sources give the same changelog.
when=$(git log -1 --format=%ct 2>/dev/null || date +%s)

perl packaging/conffile.pl "$data/Vexmoor.ini"

sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" \
    -e "s/@DATE@/$(LC_ALL=C date -u -R -d "@$when")/" packaging/changelog.in | gzip -9n >"$data/changelog.gz"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u +%Y-%m-%d -d "@$when")/" \
    packaging/vexmoor-headless.1 | gzip -9n >"$data/vexmoor-headless.1.gz"

missing=()
if geoipdb=$(bash scripts/unpack-deb.sh tor-geoipdb) &&
   perl scripts/geoip-to-mmdb.pl "$geoipdb/usr/share/tor/geoip" "$data/GeoLite2-Country.mmdb"; then
    :
else
    rm -f "$data/GeoLite2-Country.mmdb"
    missing+=("the country database (servers show no country)")
fi
if flagdeb=$(bash scripts/unpack-deb.sh famfamfam-flag-png) &&
   compgen -G "$flagdeb/usr/share/flags/countries/16x11/[a-z][a-z].png" >/dev/null; then
    cp "$flagdeb"/usr/share/flags/countries/16x11/[a-z][a-z].png "$data/flags/"
    chmod 0644 "$data"/flags/*.png
else
    missing+=("the country flags (every server shows flags/unknown.png)")
fi

rm -f "$build"/vexmoor_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake)
debs=("$build"/vexmoor_*.deb)
echo "Built ${debs[0]}"
for what in "${missing[@]}"; do
    echo "Warning: the package was built without $what: Debian's packages could not be fetched." >&2
done
