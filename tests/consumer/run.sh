#!/usr/bin/env bash
# Installs the library into temporary prefixes and builds and runs tests/consumer/consumer.c
# the ways a firmware build links it:
#   1. the build tree's own (shared) library installed with "cmake --install --prefix";
#      a C project finds it with find_package(zmr_rtsp), and a plain compiler line takes
#      its flags from pkg-config;
#   2. a C project that embeds the sources with add_subdirectory() as a static library; its
#      install step installs libzmr_rtsp.a, which find_package(zmr_rtsp) and a plain
#      compiler line with "pkg-config --static" link into programs that need no
#      libzmr_rtsp.so; the archive defines no global name beyond the API;
#   3. the self-contained shared library (ZMR_SELF_CONTAINED, as the firmware preset builds
#      it) staged into a root file system with DESTDIR and a /usr prefix: it needs only the
#      C library, and pkg-config with PKG_CONFIG_SYSROOT_DIR and find_package link from the
#      staging root.
# consumer.c defines Random, Sleep, CreateThread and __log_print itself; cxx_host.cpp links
# the static library into a C++ program that has its own copies of inline functions. The example
# examples/minimal_host.c is built against the installs too (find_package through its own
# CMakeLists.txt, and pkg-config) and serves its clip to ffprobe with a Digest account, then
# stops on SIGINT.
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
ffprobe=$(command -v ffprobe || true)

# run_example <binary> [LD_LIBRARY_PATH]: the example serves the bundled clip on a free
# port; ffprobe with the account sees H.264, with a wrong password is refused; SIGINT stops
# the example, which then exits 0.
run_example() {
    local bin=$1 libs=${2:-} port out pid rc
    # The free port is found before the example binds it: another process may take it in
    # between, and the example then stops at once with EADDRINUSE; it gets another port.
    for _ in 1 2 3 4 5; do
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        out=$work/example.$port.log
        LD_LIBRARY_PATH=$libs "$bin" "$src/samples/clip.h264" "$port" viewer s3cret >"$out" 2>&1 &
        pid=$!
        for _ in $(seq 300); do
            grep -q '^serving rtsp://' "$out" && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        grep -q '^serving rtsp://' "$out" && break
        grep -q 'Address already in use' "$out" || break
        wait "$pid" 2>/dev/null
    done
    grep -q '^serving rtsp://' "$out" || { cat "$out" >&2; kill "$pid" 2>/dev/null; fail "$bin did not start"; }
    if [ -n "$ffprobe" ]; then
        local codec
        codec=$(timeout 60 "$ffprobe" -v error -rw_timeout 20000000 -select_streams v:0 \
            -show_entries stream=codec_name -of csv=p=0 "rtsp://viewer:s3cret@127.0.0.1:$port/live" 2>&1)
        [ "$codec" = h264 ] || { kill "$pid"; fail "ffprobe of $bin with the account: '$codec'"; }
        if timeout 60 "$ffprobe" -v error -rw_timeout 20000000 "rtsp://viewer:wrong@127.0.0.1:$port/live" \
                >"$work/refused.log" 2>&1; then
            kill "$pid"
            fail "$bin served a client with a wrong password"
        fi
        grep -q 401 "$work/refused.log" || { kill "$pid"; fail "a wrong password got no 401 from $bin"; }
    fi
    kill -INT "$pid"
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "$bin did not stop within 30 s of SIGINT"
    fi
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || { cat "$out" >&2; fail "$bin exited with $rc after SIGINT"; }
}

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

run configure-example-shared cmake -S "$src/examples" -B "$work/example_shared" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$shared"
run build-example-shared cmake --build "$work/example_shared"
needs_shared_lib "$work/example_shared/minimal_host" || fail "the example does not use libzmr_rtsp.so"
run_example "$work/example_shared/minimal_host"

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

# The archive's global definitions are the API, as the shared library's exports are.
archive=$(find "$static" -name libzmr_rtsp.a -print -quit)
nm -g --defined-only "$archive" | awk 'NF == 3 { print $3 }' | LC_ALL=C sort -u >"$work/archive.syms"
awk '!/^[[:space:]]*(#|$)/ { gsub(/[[:blank:]]/, ""); print }' "$src/tests/exported_symbols.txt" |
    LC_ALL=C sort -u >"$work/api.syms"
if ! LC_ALL=C diff "$work/api.syms" "$work/archive.syms" >"$work/archive.diff"; then
    cat "$work/archive.diff" >&2
    fail "libzmr_rtsp.a defines global names beyond the API (> lines) or lacks some (< lines)"
fi

# shellcheck disable=SC2046
run build-cxx-host-static "$cxx" -std=c++17 -O0 -Wall -Wextra -Werror "$here/cxx_host.cpp" -o "$work/cxx_host_static" \
    $(PKG_CONFIG_PATH=$pc pkg-config --static --cflags --libs zmr_rtsp)
"$work/cxx_host_static" || fail "the C++ host of the static library failed"

# shellcheck disable=SC2046
run build-example-pc-static "$cc" "${cflags[@]}" "$src/examples/minimal_host.c" -o "$work/example_static" \
    $(PKG_CONFIG_PATH=$pc pkg-config --static --cflags --libs zmr_rtsp)
run_example "$work/example_static"

# --- 3. The self-contained shared library, staged into a root file system ---------------
self=$work/self_contained
stage=$work/stage
run configure-self-contained cmake -S "$src" -B "$self" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=MinSizeRel -DZMR_SELF_CONTAINED=ON \
    -DZMR_BUILD_TESTS=OFF -DZMR_BUILD_CAMERA=OFF -DZMR_WERROR="$werror" -DCMAKE_INSTALL_PREFIX=/usr
run build-self-contained cmake --build "$self" -j "$jobs"
DESTDIR=$stage run install-self-contained cmake --install "$self"
so=$(find "$stage/usr" -name 'libzmr_rtsp.so.*.*.*' -print -quit)
[ -n "$so" ] || fail "the staged install lacks libzmr_rtsp.so.<version>"
# Only the C library: libc, libm and libpthread where they are separate, and the dynamic
# loader (which provides the thread-local storage calls).
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
for lib in $needed; do
    case "$lib" in
        libc.so.*|libm.so.*|libpthread.so.*|ld-linux*.so.*|ld.so.*|ld-musl-*.so.*) ;;
        *) fail "the self-contained library needs $lib (it needs: $needed)" ;;
    esac
done
echo "consumer: the self-contained library needs: $needed"
NM="nm" run exports-self-contained "$src/tests/check_exports.sh" "$so" "$src/tests/exported_symbols.txt"

pc=$(pc_dir_of "$stage")
# shellcheck disable=SC2046
run build-pkg-config-staged "$cc" "${cflags[@]}" "$here/consumer.c" -o "$work/consumer_staged" \
    $(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$pc pkg-config --cflags --libs zmr_rtsp)
LD_LIBRARY_PATH=$(dirname "$so") "$work/consumer_staged" || fail "the consumer of the staged library failed"
run configure-example-staged cmake -S "$src/examples" -B "$work/example_staged" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$stage/usr"
run build-example-staged cmake --build "$work/example_staged"
run_example "$work/example_staged/minimal_host" "$(dirname "$so")"

echo "consumer: find_package and pkg-config consumers and the example, of the shared, the static and the staged self-contained library, and the add_subdirectory consumer, ran"
