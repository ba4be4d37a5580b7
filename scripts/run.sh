#!/usr/bin/env bash
# Builds Vexmoor and starts it in the working folder run/, which holds the
# starter templates. The settings file and the country database lie beside
# the program in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh tor-geoipdb

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXMOOR_TESTS=OFF -DVEXMOOR_BENCH=OFF
cmake --build build -j "$(nproc)"

# Countries out of the box: an operator's own database is never replaced.
if [ ! -f build/GeoLite2-Country.mmdb ]; then
    echo "Building build/GeoLite2-Country.mmdb from /usr/share/tor/geoip ..."
    perl scripts/geoip-to-mmdb.pl /usr/share/tor/geoip build/GeoLite2-Country.mmdb.tmp
    mv build/GeoLite2-Country.mmdb.tmp build/GeoLite2-Country.mmdb
fi

# The starter templates; templates the operator has edited are kept.
mkdir -p run
cp -rn examples/. run/

cd run
exec ../build/vexmoor
