#!/usr/bin/env bash
# Checks that a shared object exports exactly the symbols of the public API.
#
#   check_exports.sh <libzmr_rtsp.so> <exported_symbols.txt> [more lists...]
#
# The lists together name the API (a build with TLS adds the TLS list). Each holds one symbol per line; blank lines and lines starting with '#' are ignored.
# Symbols every shared object defines (_init, _fini, the section bounds, symbol versions) and
# those that sanitizer instrumentation adds are not part of the API and are left out.
# Prints the differences and exits 1 when the sets differ.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 <shared object> <symbol list>..." >&2
    exit 2
fi
lib=$1
shift
lists=("$@")
list=$1

for f in "$lib" "${lists[@]}"; do
    if [ ! -r "$f" ]; then
        echo "check_exports: cannot read '$f'" >&2
        exit 2
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/check_exports.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# "nm -D --defined-only" prints "<value> <type> <name>"; type A marks absolute symbols such as
# version nodes. Names carry "@VERSION" when the object is versioned.
"${NM:-nm}" -D --defined-only "$lib" >"$tmp/nm"
awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' "$tmp/nm" |
    awk '!/^(_init|_fini|_edata|_end|__bss_start|__end__|_ITM_.*|__gmon_start__)$/ &&
         !/^(__odr_asan|__asan_|__ubsan_|__tsan_|__sanitizer_)/' |
    LC_ALL=C sort -u >"$tmp/actual"

awk '!/^[[:space:]]*(#|$)/ { gsub(/[[:blank:]]/, ""); print }' "${lists[@]}" |
    LC_ALL=C sort -u >"$tmp/expected"

unexpected=$(LC_ALL=C comm -13 "$tmp/expected" "$tmp/actual")
missing=$(LC_ALL=C comm -23 "$tmp/expected" "$tmp/actual")

if [ -z "$unexpected" ] && [ -z "$missing" ]; then
    echo "check_exports: $(wc -l <"$tmp/expected") symbols, as listed"
    exit 0
fi

if [ -n "$missing" ]; then
    echo "check_exports: listed but not exported by $lib:"
    printf '%s\n' "$missing" | sed 's/^/  /'
fi
if [ -n "$unexpected" ]; then
    echo "check_exports: exported by $lib but not listed in $list:"
    printf '%s\n' "$unexpected" | while read -r sym; do
        pretty=$(printf '%s\n' "$sym" | c++filt 2>/dev/null || printf '%s\n' "$sym")
        if [ "$pretty" != "$sym" ]; then
            echo "  $sym ($pretty)"
        else
            echo "  $sym"
        fi
    done
fi
exit 1
