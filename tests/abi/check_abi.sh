#!/usr/bin/env bash
# The binary interface against the committed lists: the layout of the public records (sizes
# and field offsets, abi_layout.c), the interface version and the version major, in
# tests/abi/layout_<model>.txt of the target's data model; and that the shared library's
# SONAME carries that major. A difference means an incompatible change (see docs/abi.md):
# bump the SONAME and the interface version together, then update the list.
#
#   check_abi.sh <abi_layout program> <list dir> [<libzmr_rtsp.so> [<readelf>]] [-- emulator...]
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 <abi_layout> <list dir> [<libzmr_rtsp.so> [<readelf>]] [-- emulator...]" >&2
    exit 2
fi
prog=$1 lists=$2
shift 2
lib=''
readelf_tool=readelf
if [ $# -gt 0 ] && [ "$1" != -- ]; then lib=$1; shift; fi
if [ $# -gt 0 ] && [ "$1" != -- ]; then readelf_tool=$1; shift; fi
[ $# -gt 0 ] && [ "$1" = -- ] && shift

tmp=$(mktemp -d "${TMPDIR:-/tmp}/check_abi.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

"$@" "$prog" >"$tmp/actual"
model=$(sed -n 's/^model //p' "$tmp/actual")
list=$lists/layout_$model.txt
if [ ! -f "$list" ]; then
    echo "check_abi: no committed list for data model $model ($list); the layout is:" >&2
    cat "$tmp/actual" >&2
    exit 1
fi
if ! diff -u "$list" "$tmp/actual"; then
    echo "check_abi: the layout differs from $list (lines with + are this build's)" >&2
    exit 1
fi

if [ -n "$lib" ]; then
    major=$(sed -n 's/^soname_major //p' "$tmp/actual")
    soname=$("$readelf_tool" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ "$soname" != "libzmr_rtsp.so.$major" ]; then
        echo "check_abi: SONAME '$soname', the header's major is $major" >&2
        exit 1
    fi
fi
echo "check_abi: layout of data model $model as listed$([ -n "$lib" ] && echo ", SONAME $soname")"
