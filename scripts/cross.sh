#!/usr/bin/env bash
# Cross build for one target with Debian's cross compilers, run under qemu-user: the library,
# the sample camera and the unit tests (with the C API test, the export check and the
# camera's smoke test against ffprobe), all run through the emulator by ctest.
#
#   scripts/cross.sh armhf     32-bit ARM, hard float, 32-bit time_t (the test command runs it)
#   scripts/cross.sh arm64     64-bit ARM
#   scripts/cross.sh mipsel    32-bit MIPS, little endian (64-bit atomics through libatomic)
#   scripts/cross.sh ARCH --size
#                              also builds the library alone as MinSizeRel and prints its
#                              stripped size (scripts/size.sh, tree <root>/size-<arch>)
#   scripts/cross.sh --size    only the size table: the MinSizeRel library for x86-64,
#                              armhf, arm64 and mipsel, stripped (text, data, bss, budget)
#
# Installs what it needs with apt-get (crossbuild-essential-ARCH, qemu-user, googletest,
# ffmpeg). The tree is <root>/<arch>, built with -Werror and without sanitizers.
#
# Environment knobs:
#   ZMR_BUILD_ROOT   where the build trees go (default: <repo>/build)
#   ZMR_BUILD_JOBS   parallel compile jobs (default: the number of CPUs, at most 8)
#   ZMR_TEST_JOBS    parallel test processes (default: 8)
#   ZMR_CTEST_ARGS   extra arguments for ctest, e.g. "-R Rtcp"
#
# Exits non-zero when an install, configure, build or test step fails.
set -uo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${ZMR_BUILD_ROOT:-$repo_root/build}
cpus=$(nproc 2>/dev/null || echo 2)
build_jobs=${ZMR_BUILD_JOBS:-$(( cpus < 8 ? cpus : 8 ))}
test_jobs=${ZMR_TEST_JOBS:-8}

usage() { sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

arch=
size=0
for arg in "$@"; do
    case "$arg" in
        armhf|arm64|mipsel) arch=$arg ;;
        --size) size=1 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "cross.sh: unknown argument '$arg' (try --help)" >&2; exit 2 ;;
    esac
done
if [ -z "$arch" ] && [ "$size" -eq 1 ]; then
    # shellcheck source=scripts/packages.sh
    . "$repo_root/scripts/packages.sh"
    if ! zmr_install_packages cross.sh cmake ninja-build g++ binutils crossbuild-essential-armhf \
            crossbuild-essential-arm64 crossbuild-essential-mipsel; then
        echo "cross.sh: FAILED to install the cross compilers" >&2
        exit 1
    fi
    ZMR_BUILD_ROOT=$build_root ZMR_BUILD_JOBS=$build_jobs \
        exec "$repo_root/scripts/size.sh" x86-64 armhf arm64 mipsel
fi
if [ -z "$arch" ]; then
    usage >&2
    exit 2
fi

log() { printf '== [%s] %s\n' "$arch" "$*"; }

# shellcheck source=scripts/packages.sh
. "$repo_root/scripts/packages.sh"
if ! zmr_install_packages cross.sh cmake ninja-build binutils "crossbuild-essential-$arch" qemu-user \
        googletest ffmpeg; then
    echo "cross.sh: FAILED to install the packages the $arch build needs" >&2
    exit 1
fi

toolchain=$repo_root/cmake/toolchains/$arch.cmake
dir=$build_root/$arch
mkdir -p "$dir"
start=$SECONDS

log "configure ($dir)"
if ! cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMR_BUILD_TESTS=ON -DZMR_UNIT_TESTS_ONLY=ON \
        -DZMR_WERROR=ON -DZMR_TLS=OFF >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    echo "cross.sh: $arch: FAILED to configure" >&2
    exit 1
fi
log "build (-j$build_jobs)"
if ! cmake --build "$dir" -j "$build_jobs"; then
    echo "cross.sh: $arch: FAILED to build" >&2
    exit 1
fi
built=$SECONDS

log "test under $(sed -n 's/^ZMR_QEMU:FILEPATH=//p' "$dir/CMakeCache.txt") (ctest -j$test_jobs)"
rc=0
# shellcheck disable=SC2086
(cd "$dir" && ctest --output-on-failure --no-tests=error -j "$test_jobs" ${ZMR_CTEST_ARGS:-}) 2>&1 |
    tee "$dir/ctest.log" || rc=$?
result=$(grep -E '^[0-9]+% tests passed' "$dir/ctest.log" | tail -n 1)
[ -n "$result" ] || result="ctest exited with $rc"

if [ "$size" -eq 1 ]; then
    log "library size: MinSizeRel, stripped"
    ZMR_BUILD_ROOT=$build_root ZMR_BUILD_JOBS=$build_jobs "$repo_root/scripts/size.sh" "$arch" || rc=1
fi

fmt_secs() { printf '%dm%02ds' $(( $1 / 60 )) $(( $1 % 60 )); }
if [ "$rc" -ne 0 ]; then
    echo "cross.sh: $arch: FAILED: $result (build $(fmt_secs $(( built - start ))), tests $(fmt_secs $(( SECONDS - built ))))"
    exit 1
fi
echo "cross.sh: $arch: ok: $result (build $(fmt_secs $(( built - start ))), tests $(fmt_secs $(( SECONDS - built ))))"
