#!/usr/bin/env bash
# Checks that every include in the library's sources points down the folder map.
#
#   scripts/check_layers.sh [REPO_ROOT]
#
# The map is the block between the "layer map" markers in docs/architecture.md: one line
# per folder of src/, bottom to top, each starting with its level. A file in src/F/ may include
# headers of F itself and of folders on a lower level; folders on the same level do not include
# one another. An upper layer that a lower one must reach is reached through a hook (a function
# pointer that the upper layer installs). The public header "zmr_rtsp_srv.h" may be included
# everywhere. Unit tests and their helpers (*_test.cpp, *_test_util.h) are left out: a test may
# use whatever it needs to set up its case.
#
# Prints one line per include that points up or sideways, or into a folder the map does not
# name, and exits 1 when there is any; exits 2 when the map cannot be read.
set -uo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
map_file=$root/docs/architecture.md

declare -A level=()
in_map=0
while IFS= read -r line; do
    case "$line" in
        *'<!-- layer map begin'*) in_map=1; continue ;;
        *'<!-- layer map end'*) in_map=0; continue ;;
    esac
    [ "$in_map" -eq 1 ] || continue
    # "<level>  src/<folder>/  what it holds"
    if [[ "$line" =~ ^[[:space:]]*([0-9]+)[[:space:]]+src/([a-z_0-9]+)/ ]]; then
        level[${BASH_REMATCH[2]}]=${BASH_REMATCH[1]}
    fi
done <"$map_file"

if [ "${#level[@]}" -eq 0 ]; then
    echo "check_layers: no layer map found in $map_file" >&2
    exit 2
fi

status=0
report() {
    echo "$1"
    status=1
}

for dir in "$root"/src/*/; do
    folder=$(basename "$dir")
    if [ -z "${level[$folder]:-}" ]; then
        report "src/$folder/: folder not in the layer map (docs/architecture.md)"
        continue
    fi
    own=${level[$folder]}
    while IFS= read -r -d '' file; do
        rel=${file#"$root"/}
        case "$rel" in
            *_test.cpp | *_test_util.h) continue ;;
        esac
        while IFS= read -r hit; do
            lineno=${hit%%:*}
            inc=${hit#*:}
            inc=${inc#*\"}
            inc=${inc%%\"*}
            [ "$inc" = "zmr_rtsp_srv.h" ] && continue
            if [[ "$inc" != */* ]]; then
                continue  # a header of the same folder
            fi
            target=${inc%%/*}
            if [ "$target" = "$folder" ]; then
                continue
            fi
            if [ -z "${level[$target]:-}" ]; then
                report "$rel:$lineno: includes \"$inc\": $target/ is not a folder of the layer map"
            elif [ "${level[$target]}" -ge "$own" ]; then
                if [ "${level[$target]}" -eq "$own" ]; then
                    report "$rel:$lineno: includes \"$inc\": $target/ is on the same level as $folder/"
                else
                    report "$rel:$lineno: includes \"$inc\": $target/ (level ${level[$target]}) is above $folder/ (level $own)"
                fi
            fi
        done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
    done < <(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0)
done

if [ "$status" -ne 0 ]; then
    echo "check_layers: includes that point up the layer map (see docs/architecture.md)" >&2
fi
exit "$status"
