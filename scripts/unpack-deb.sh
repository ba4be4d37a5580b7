#!/usr/bin/env bash
# Unpacks one Debian package into .cache/deb/PACKAGE/ without installing it:
# nothing lands outside that folder, no maintainer script runs and the
# package's dependencies are not pulled in. apt checks the download against
# the signed package lists. Prints the folder; a package unpacked before is
# not fetched again.
#
# With a COMPONENT (contrib, non-free) the package comes from that part of
# the Debian suite the machine's own sources name, through package lists of
# its own in .cache/deb/.apt-COMPONENT, checked with Debian's archive key;
# the machine's sources stay as they are.
#
#   bash scripts/unpack-deb.sh famfamfam-flag-png
#   bash scripts/unpack-deb.sh yamagi-quake2-core contrib
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 PACKAGE [COMPONENT]" >&2
    exit 2
fi
package=$1
component=${2:-}
if [ -n "$component" ] && [[ ! $component =~ ^[a-z][a-z-]*$ ]]; then
    echo "not a component name: $component" >&2
    exit 2
fi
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

    mkdir -p "$cache"
    apt=()
    if [ -n "$component" ]; then
        # The suite itself, not its updates or security entries; the
        # format names apt's own fields, not shell variables.
        # shellcheck disable=SC2016
        read -r uri suite < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' \
            'Identifier: Packages' 'Component: main' | awk '$1 ~ /\/debian\/$/ && $2 !~ /-/' | head -n 1) || true
        if [ -z "${uri:-}" ]; then
            echo "the machine's sources name no Debian suite to take $component from" >&2
            exit 1
        fi
        lists=$PWD/$cache/.apt-$component
        rm -rf "$lists"
        mkdir -p "$lists/lists/partial" "$lists/cache/archives/partial" "$lists/parts"
        echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite $component" >"$lists/sources.list"
        apt=(-o "Dir::Etc::SourceList=$lists/sources.list" -o "Dir::Etc::SourceParts=$lists/parts"
            -o "Dir::State::Lists=$lists/lists" -o "Dir::Cache=$lists/cache")
        apt-get -q "${apt[@]}" update >&2
    else
        # apt-get download needs the package lists, which a fresh machine may
        # not have yet.
        policy=$(apt-cache policy "$package" 2>/dev/null || true)
        if ! grep -q 'Candidate: [^(]' <<<"$policy"; then
            $sudo apt-get update -q >&2
        fi
    fi

    work=$(mktemp -d "$cache/.$package.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # apt-get download writes into the current folder. Run as root, apt
    # hands the download to its own user, who may not write here, and falls
    # back with a warning; say so from the start.
    options=("${apt[@]}")
    if [ "$(id -u)" -eq 0 ]; then options+=(-o APT::Sandbox::User=root); fi
    (cd "$work" && apt-get download -q "${options[@]}" "$package" >&2)
    debs=("$work"/*.deb)
    dpkg-deb -x "${debs[0]}" "$work/root"
    mv "$work/root" "$target"
fi

echo "$PWD/$target"
