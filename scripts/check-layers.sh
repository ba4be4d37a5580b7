#!/usr/bin/env bash
# Checks that the source floors only point down. Every file under src/ sits
# on the floor of its folder: base, poll, pages, session, then ui and
# headless on top. A file may include project headers from its own floor and
# the floors below it, never from a floor above; ui and headless never
# include each other. The core floors (base to session) build the library
# both programs share, so none of their files includes a widget header.
#
# Usage: check-layers.sh [source root] [QtWidgets header folder]
# The source root defaults to this repository's src/. With the header folder
# every header found there counts as a widget header; without it a fixed
# list of the common ones does.
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}
widgets_dir=${2:-}

if [[ ! -d $root ]]; then
    echo "check-layers: no source folder $root" >&2
    exit 2
fi
if [[ -n $widgets_dir && ! -d $widgets_dir ]]; then
    echo "check-layers: no QtWidgets header folder $widgets_dir" >&2
    exit 2
fi

floors=(base poll pages session ui headless)

# The rank of a floor; ui and headless share the top rank.
rank() {
    case $1 in
    base) echo 0 ;;
    poll) echo 1 ;;
    pages) echo 2 ;;
    session) echo 3 ;;
    ui | headless) echo 4 ;;
    *) echo -1 ;;
    esac
}

# Widget headers known without the header folder.
fallback_widgets=" QApplication QWidget QMainWindow QDialog QLabel QPushButton QToolButton QAbstractButton
    QCheckBox QRadioButton QComboBox QLineEdit QTextEdit QPlainTextEdit QMessageBox QFileDialog
    QSystemTrayIcon QStatusBar QScrollBar QScrollArea QLayout QBoxLayout QHBoxLayout QVBoxLayout
    QGridLayout QFormLayout QSpinBox QStyle QProxyStyle QStyleFactory QMenu QMenuBar QToolBar
    QGroupBox QFrame QSplitter QTabWidget QTableWidget QTreeWidget QListWidget QSizePolicy"
# One blank between the names and around them, for the word match below.
fallback_widgets=" $(tr -s ' \n' '  ' <<<"$fallback_widgets") "

is_widget_header() {
    local name=$1
    [[ $name == QtWidgets || $name == QtWidgets/* ]] && return 0
    if [[ -n $widgets_dir ]]; then
        [[ $name != */* && -f $widgets_dir/$name ]]
    else
        [[ $fallback_widgets == *" $name "* ]]
    fi
}

files=0
includes=0
problems=()

while IFS= read -r -d '' file; do
    relative=${file#"$root"/}
    floor=${relative%%/*}
    own=$(rank "$floor")
    if [[ $relative != */* || $own -lt 0 ]]; then
        problems+=("$relative: lies on no floor (${floors[*]})")
        continue
    fi
    files=$((files + 1))
    line_number=0
    while IFS= read -r line; do
        line_number=$((line_number + 1))
        [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
        includes=$((includes + 1))
        kind=${BASH_REMATCH[1]}
        name=${BASH_REMATCH[2]}
        close='"'
        [[ $kind == '<' ]] && close='>'
        where="$relative:$line_number: #include $kind$name$close"
        if [[ $kind == '"' ]]; then
            target=${name%%/*}
            theirs=$(rank "$target")
            if [[ $name != */* || $theirs -lt 0 ]]; then
                problems+=("$where names no floor (${floors[*]})")
            elif ((theirs > own)); then
                problems+=("$where reaches up from $floor to $target")
            elif ((theirs == own)) && [[ $target != "$floor" ]]; then
                problems+=("$where reaches across from $floor to $target")
            fi
        elif ((own < 4)) && is_widget_header "$name"; then
            problems+=("$where is a widget header in the core floor $floor")
        fi
    done <"$file"
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) -print0 | sort -z)

if ((${#problems[@]} > 0)); then
    echo "check-layers: ${#problems[@]} include(s) break the floors:"
    printf '  %s\n' "${problems[@]}"
    exit 1
fi
echo "check-layers: $files files, $includes includes; every include stays on its floor or below, and the core has no widget header"
