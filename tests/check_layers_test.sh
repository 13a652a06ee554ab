#!/usr/bin/env bash
# Test of scripts/check_layers.sh: the real tree passes, and each kind of wrong include, added
# to a copy of the tree, makes it fail and name the file.
#
#   tests/check_layers_test.sh REPO_ROOT
set -uo pipefail

root=$1
check=$root/scripts/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

if ! out=$("$check" "$root" 2>&1); then
    fail "the real tree does not pass:"
    echo "$out"
fi

# case name | file to add (relative to the copy) | its include | expected in the report
cases=(
    "upward|src/runtime/layer_case.cpp|api/zmr_rtsp_adapters.h|is above runtime/"
    "sideways|src/auth/layer_case.cpp|net/socket.h|on the same level as auth/"
    "outside the map|src/core/layer_case.h|support/net.h|not a folder of the layer map"
    "downward is fine|src/api/layer_case.cpp|runtime/errlog.h|"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name file include expected <<<"$entry"
    copy=$work/$(echo "$name" | tr ' ' _)
    mkdir -p "$copy/docs"
    cp "$root/docs/architecture.md" "$copy/docs/"
    cp -r "$root/src" "$copy/"
    printf '#include "%s"\n' "$include" >"$copy/$file"
    out=$("$check" "$copy" 2>&1)
    rc=$?
    if [ -z "$expected" ]; then
        [ "$rc" -eq 0 ] || fail "$name: an include down the map was refused: $out"
        continue
    fi
    if [ "$rc" -ne 1 ]; then
        fail "$name: exit status $rc, expected 1"
    elif ! grep -q "$file:1: includes \"$include\"" <<<"$out" || ! grep -q "$expected" <<<"$out"; then
        fail "$name: report does not name $file and '$expected': $out"
    fi
done

# A folder of src/ that the map does not list.
copy=$work/new_folder
mkdir -p "$copy/docs"
cp "$root/docs/architecture.md" "$copy/docs/"
cp -r "$root/src" "$copy/"
mkdir -p "$copy/src/unmapped"
echo '// nothing' >"$copy/src/unmapped/x.cpp"
out=$("$check" "$copy" 2>&1) && fail "new folder: an unmapped folder passed"
grep -q "src/unmapped/: folder not in the layer map" <<<"$out" || fail "new folder: not named: $out"

# Without a map the check cannot judge and says so.
copy=$work/no_map
mkdir -p "$copy/docs"
echo "# no map here" >"$copy/docs/architecture.md"
cp -r "$root/src" "$copy/"
"$check" "$copy" >/dev/null 2>&1
rc=$?
[ "$rc" -eq 2 ] || fail "no map: exit status $rc, expected 2"

[ "$failures" -eq 0 ] && echo "check_layers: all cases passed"
exit $((failures > 0))
