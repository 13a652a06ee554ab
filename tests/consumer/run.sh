#!/usr/bin/env bash
# Installs the library into temporary prefixes and builds and runs tests/consumer/consumer.c
# the ways a firmware build links it:
#   1. the build tree's own (shared) library installed with "cmake --install --prefix";
#      a C project finds it with find_package(zmr_rtsp), and a plain compiler line takes
#      its flags from pkg-config;
#   2. a C project that embeds the sources with add_subdirectory() as a static library; its
#      install step installs libzmr_rtsp.a, which find_package(zmr_rtsp) and a plain
#      compiler line with "pkg-config --static" link into programs that need no
#      libzmr_rtsp.so.
#
#   run.sh <source dir> <build tree> <C compiler> <C++ compiler> <generator> <-Werror ON|OFF>
#
# ZMR_CONSUMER_JOBS sets the compile jobs of the embedded build (default 2).
set -uo pipefail

if [ $# -ne 6 ]; then
    echo "usage: $0 <source dir> <build tree> <cc> <c++> <generator> <werror>" >&2
    exit 2
fi
src=$1 tree=$2 cc=$3 cxx=$4 generator=$5 werror=$6
jobs=${ZMR_CONSUMER_JOBS:-2}
here=$src/tests/consumer

work=$(mktemp -d "${TMPDIR:-/tmp}/zmr_consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "consumer: $*" >&2
    exit 1
}
# run <log name> <command...>: runs quietly, shows the log when the command fails.
run() {
    local name=$1
    shift
    if ! "$@" >"$work/$name.log" 2>&1; then
        tail -n 40 "$work/$name.log" >&2
        fail "$name failed: $*"
    fi
}
pc_dir_of() {
    local pc
    pc=$(find "$1" -name zmr_rtsp.pc -print -quit)
    [ -n "$pc" ] || fail "no zmr_rtsp.pc under $1"
    dirname "$pc"
}
needs_shared_lib() {
    readelf -d "$1" | grep -q 'NEEDED.*libzmr_rtsp\.so'
}

cflags=(-std=c11 -Wall -Wextra -Werror -pedantic)

# --- 1. The tree's shared library, installed -------------------------------------------
shared=$work/shared
run install-shared cmake --install "$tree" --prefix "$shared"
for f in include/zmr_rtsp_srv.h share/doc/zmr_rtsp/LICENSE; do
    [ -f "$shared/$f" ] || fail "the install lacks $f"
done
so=$(find "$shared" -name 'libzmr_rtsp.so.*.*.*' -print -quit)
[ -n "$so" ] || fail "the install lacks libzmr_rtsp.so.<version>"
soname=$(readelf -d "$so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ -L "$(dirname "$so")/$soname" ] && [ -L "$(dirname "$so")/libzmr_rtsp.so" ] ||
    fail "the install lacks the links $soname and libzmr_rtsp.so next to $so"
[ -n "$(find "$shared" -name zmr_rtsp-config.cmake -print -quit)" ] || fail "no CMake package"

run configure-find-package cmake -S "$here/find_package" -B "$work/find_package" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$shared"
run build-find-package cmake --build "$work/find_package"
needs_shared_lib "$work/find_package/consumer" || fail "the find_package consumer does not use libzmr_rtsp.so"
"$work/find_package/consumer" || fail "the find_package consumer failed"

pc=$(pc_dir_of "$shared")
# shellcheck disable=SC2046
run build-pkg-config-shared "$cc" "${cflags[@]}" "$here/consumer.c" -o "$work/consumer_pc_shared" \
    $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs zmr_rtsp)
LD_LIBRARY_PATH=$(dirname "$so") "$work/consumer_pc_shared" ||
    fail "the pkg-config consumer of the shared library failed"

# --- 2. Embedded with add_subdirectory as a static library, then installed -------------
static=$work/static
run configure-subdir cmake -S "$here/subdir" -B "$work/subdir" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DZMR_SOURCE_DIR="$src" -DZMR_WERROR="$werror" -DCMAKE_INSTALL_PREFIX="$static"
run build-subdir cmake --build "$work/subdir" -j "$jobs"
[ -f "$work/subdir/zmr_rtsp/libzmr_rtsp.a" ] || fail "add_subdirectory did not build libzmr_rtsp.a"
[ ! -d "$work/subdir/zmr_rtsp/tests" ] && [ ! -d "$work/subdir/zmr_rtsp/tools" ] ||
    fail "an embedded build built the tests or the load client"
"$work/subdir/consumer" || fail "the add_subdirectory consumer failed"
run install-static cmake --install "$work/subdir"
[ -n "$(find "$static" -name libzmr_rtsp.a -print -quit)" ] || fail "the install lacks libzmr_rtsp.a"
[ -z "$(find "$static" -name 'libzmr_rtsp.so*' -print -quit)" ] || fail "a static install has libzmr_rtsp.so"

run configure-find-package-static cmake -S "$here/find_package" -B "$work/find_package_static" \
    -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$static"
run build-find-package-static cmake --build "$work/find_package_static"
needs_shared_lib "$work/find_package_static/consumer" && fail "the static find_package consumer needs libzmr_rtsp.so"
"$work/find_package_static/consumer" || fail "the find_package consumer of the static library failed"

pc=$(pc_dir_of "$static")
# shellcheck disable=SC2046
run build-pkg-config-static "$cc" "${cflags[@]}" "$here/consumer.c" -o "$work/consumer_pc_static" \
    $(PKG_CONFIG_PATH=$pc pkg-config --static --cflags --libs zmr_rtsp)
needs_shared_lib "$work/consumer_pc_static" && fail "the static consumer needs libzmr_rtsp.so"
"$work/consumer_pc_static" || fail "the pkg-config consumer of the static library failed"

echo "consumer: find_package and pkg-config consumers of the shared and the static library, and the add_subdirectory consumer, ran"
