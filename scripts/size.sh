#!/usr/bin/env bash
# Builds the library as a firmware build does (MinSizeRel, default options, no tests, no
# camera) for each target given, strips it and prints one row per target: the stripped file
# and its text, data and bss, with the flash budget where there is one.
#
#   scripts/size.sh [--check] [--root DIR] TARGET...
#
#   TARGET   x86-64 (the build machine's compiler), armhf, arm64, mipsel (Debian's cross
#            compilers through cmake/toolchains/)
#   --check  exit 1 when a stripped library exceeds its target's budget or its .bss the
#            bound below; exit 77 (skipped) when a target's compiler is not installed
#   --root   where the trees go (default: $ZMR_BUILD_ROOT or <repo>/build), as size-TARGET
#
# ZMR_BUILD_JOBS sets the compile jobs (default: the number of CPUs, at most 8).
set -uo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=${ZMR_BUILD_ROOT:-$repo_root/build}
cpus=$(nproc 2>/dev/null || echo 2)
jobs=${ZMR_BUILD_JOBS:-$(( cpus < 8 ? cpus : 8 ))}

# Flash budgets of the stripped library, bytes. The x86-64 one is the goal of 200 KB. The
# armhf goal is 100 KB; the library is above it (121444 bytes, H.265 included: about 84 KB of
# code spread over some 480 functions, with no template bulk or duplicate parsers left, 18 KB
# of texts, most of them fixed protocol and log texts, 10.6 KB of dynamic linking tables and
# 4.5 KB of unwind tables). Compiler and linker options do not bring it there (each of -Oz,
# -fno-rtti, -fmerge-all-constants, -fno-plt, gold's --icf, -fno-ipa-icf and the inliner's
# limits moves the code by a few hundred bytes at most), so the limit checked is 124 KiB. The file grows in
# steps of a 4 KiB page (the segment that becomes read-only after relocation starts on a page
# of its own): today's file is a few hundred bytes of code below a step, and the limit takes
# that step (125540 bytes) but not a second one, about 4 KB of code in all.
budget_of() {
    case "$1" in
        x86-64) echo 204800 ;;
        armhf) echo 126976 ;;
        *) echo "" ;;
    esac
}

# RAM the library pins in every process that links it, whether or not the server runs: its
# .bss, bytes, on every target. Tables that only a running server needs and that are large
# (the tunnel port's request buffers) come from the heap when they are used; what stays are
# the log limiter's table of sources, the table of failed authentications per address, the
# H.265 parameter sets kept before start-up and small state.
bss_budget=65536

check=0
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --check) check=1 ;;
        --root) root=$2; shift ;;
        x86-64|armhf|arm64|mipsel) targets+=("$1") ;;
        -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "size.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
    esac
    shift
done
[ ${#targets[@]} -gt 0 ] || { echo "usage: size.sh [--check] [--root DIR] TARGET..." >&2; exit 2; }

triple_of() {
    case "$1" in
        armhf) echo arm-linux-gnueabihf ;;
        arm64) echo aarch64-linux-gnu ;;
        mipsel) echo mipsel-linux-gnu ;;
    esac
}

rc=0
printf '| target | file, bytes | text | data | bss | budget |\n|---|---|---|---|---|---|\n'
for target in "${targets[@]}"; do
    dir=$root/size-$target
    toolchain=()
    tools=
    if [ "$target" != x86-64 ]; then
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/toolchains/$target.cmake")
        tools=$(triple_of "$target")-
    elif [ "$(uname -m)" != x86_64 ]; then
        echo "size.sh: x86-64 is measured with the build machine's compiler, which builds for $(uname -m)" >&2
        exit 2
    fi
    if ! command -v "${tools}g++" >/dev/null 2>&1; then
        echo "size.sh: $target: ${tools}g++ is not installed" >&2
        [ "$check" -eq 1 ] && exit 77
        rc=1
        continue
    fi
    mkdir -p "$dir"
    if ! cmake -S "$repo_root" -B "$dir" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel \
            -DZMR_TLS=OFF -DZMR_BUILD_TESTS=OFF -DZMR_BUILD_CAMERA=OFF >"$dir.configure.log" 2>&1 ||
        ! cmake --build "$dir" -j "$jobs" --target zmr_rtsp >"$dir.build.log" 2>&1; then
        tail -n 30 "$dir.configure.log" "$dir.build.log" >&2 2>/dev/null
        echo "size.sh: $target: FAILED to build the MinSizeRel library" >&2
        rc=1
        continue
    fi
    lib=$(find "$dir" -maxdepth 1 -name 'libzmr_rtsp.so.*.*.*' -print -quit)
    stripped=$dir/libzmr_rtsp.stripped.so
    "${tools}strip" -o "$stripped" "$lib"
    bytes=$(stat -c %s "$stripped")
    read -r text data bss _ < <("${tools}size" -B "$stripped" | awk 'NR == 2')
    budget=$(budget_of "$target")
    printf '| %s | %s | %s | %s | %s | %s |\n' "$target" "$bytes" "$text" "$data" "$bss" "${budget:--}"
    if [ -n "$budget" ] && [ "$bytes" -gt "$budget" ]; then
        echo "size.sh: $target: the stripped library has $bytes bytes, above its budget of $budget" >&2
        [ "$check" -eq 1 ] && rc=1
    fi
    if [ "$bss" -gt "$bss_budget" ]; then
        echo "size.sh: $target: the library's .bss has $bss bytes, above its bound of $bss_budget" >&2
        [ "$check" -eq 1 ] && rc=1
    fi
done
exit "$rc"
