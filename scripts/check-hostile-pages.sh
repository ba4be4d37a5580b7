#!/usr/bin/env bash
# Renders the pages that tst_hostilepages builds from hostile server replies
# in headless Chromium and fails when any script ran in them. Every payload
# in those replies sets the page title to "1337", so a dumped DOM whose title
# reads "1337" means a reply ran script in the operator's page.
#
# The same pages are searched with the list's script (servers.js), and the
# JSON feed of each cycle lies beside them (servers.json).
#
# Usage: scripts/check-hostile-pages.sh [build folder]   (default: build-test)
# Chromium runs without a network (unshare --net) when that is possible.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-test}
test_binary=$build/tests/tst_hostilepages
# shellcheck source=chromium-offline.sh
source "$root/scripts/chromium-offline.sh"

[[ -x $test_binary ]] || { echo "no $test_binary: build the target tst_hostilepages first" >&2; exit 2; }
[[ -n $browser ]] || { echo "no Chromium found" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

offline_isolation || { echo "cannot run Chromium without a network here (unshare failed)" >&2; exit 2; }

render() { # prints the DOM of a page after its scripts and events had time to run
    local page=$1
    local command=("$browser" --headless --disable-gpu --no-sandbox --virtual-time-budget=3000
                   --user-data-dir="$work/profile" --dump-dom "file://$page")
    run_offline "${command[@]}" 2>/dev/null
}

ran_script() { render "$1" | grep -q '<title>1337</title>'; }

# The check must see a script that does run: a page with the payload in an
# event attribute of its own.
mkdir -p "$work/control"
printf '<!DOCTYPE html><html><head><title>t</title></head><body><img src="none.png" onerror="document.title=1337"><input autofocus onfocus="document.title=1337"></body></html>' \
    > "$work/control/control.html"
if ! ran_script "$work/control/control.html"; then
    echo "Chromium ran no script in the control page: this check proves nothing here" >&2
    exit 2
fi

# The test writes the pages of every row before it checks them, so a page it
# finds broken is rendered too.
failed=0
VEXMOOR_EXAMPLES=${VEXMOOR_EXAMPLES:-$root/examples} VEXMOOR_HOSTILE_OUT=$work/pages QT_QPA_PLATFORM=offscreen \
    "$test_binary" hostileReplies >/dev/null || { echo "tst_hostilepages found broken pages" >&2; failed=1; }

pages=0
while IFS= read -r -d '' page; do
    pages=$((pages + 1))
    if ran_script "$page"; then
        echo "SCRIPT RAN: ${page#"$work/pages/"}"
        failed=1
    fi
    # The list's search (servers.js) over the hostile names, by the payload
    # itself and by a part that every payload holds.
    if [[ ${page##*/} == servers.html ]]; then
        for query in '%3Cscript%3E' 'title%3D1337' '%7Bsite%7D' '%22%3E%3Cimg'; do
            if ran_script "$page#q=$query&sort=server"; then
                echo "SCRIPT RAN: ${page#"$work/pages/"} searched for $query"
                failed=1
            fi
        done
    fi
done < <(find "$work/pages" -name '*.html' -print0 | sort -z)

[[ $pages -gt 0 ]] || { echo "no pages were written" >&2; exit 1; }
if [[ $failed -ne 0 ]]; then
    exit 1
fi
echo "$pages pages rendered, no script ran"
