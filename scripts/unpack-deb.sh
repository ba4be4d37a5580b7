#!/usr/bin/env bash
# Unpacks one Debian package into .cache/deb/PACKAGE/ without installing it:
# nothing lands outside that folder, no maintainer script runs and the
# package's dependencies are not pulled in. apt checks the download against
# the signed package lists. Prints the folder; a package unpacked before is
# not fetched again.
#
#   bash scripts/unpack-deb.sh famfamfam-flag-png
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ]; then
    echo "usage: $0 PACKAGE" >&2
    exit 2
fi
package=$1
# A Debian package name, so it can name neither another folder nor an option.
if [[ ! $package =~ ^[a-z0-9][a-z0-9+.-]+$ ]]; then
    echo "not a package name: $package" >&2
    exit 2
fi
cache=.cache/deb
target=$cache/$package

if [ ! -d "$target" ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

    # apt-get download needs the package lists, which a fresh machine may
    # not have yet.
    policy=$(apt-cache policy "$package" 2>/dev/null || true)
    if ! grep -q 'Candidate: [^(]' <<<"$policy"; then
        $sudo apt-get update -q >&2
    fi

    mkdir -p "$cache"
    work=$(mktemp -d "$cache/.$package.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # apt-get download writes into the current folder. Run as root, apt
    # hands the download to its own user, who may not write here, and falls
    # back with a warning; say so from the start.
    options=()
    if [ "$(id -u)" -eq 0 ]; then options=(-o APT::Sandbox::User=root); fi
    (cd "$work" && apt-get download -q "${options[@]}" "$package" >&2)
    debs=("$work"/*.deb)
    dpkg-deb -x "${debs[0]}" "$work/root"
    mv "$work/root" "$target"
fi

echo "$PWD/$target"
