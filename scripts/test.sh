#!/usr/bin/env bash
# The test command: installs what the tests need, then builds and runs the whole suite three
# ways: a normal build, AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer;
# then the unit tests cross-built for 32-bit ARM and run under qemu-user.
#
#   scripts/test.sh           all three trees (build/default, build/asan, build/tsan), the
#                             armhf tree (scripts/cross.sh armhf, build/armhf), then every
#                             fuzz target for a few seconds (scripts/fuzz.sh, build/fuzz)
#   scripts/test.sh --quick   the normal tree only, for a quick check during development
#
# Environment knobs:
#   ZMR_BUILD_ROOT   where the build trees go (default: <repo>/build)
#   ZMR_BUILD_JOBS   parallel compile jobs (default: the number of CPUs, at most 8)
#   ZMR_TEST_JOBS    parallel test processes (default: 8; most tests wait on sockets and
#                    time-outs rather than burn CPU)
#   ZMR_CTEST_ARGS   extra arguments for ctest, e.g. "-R Listener" to run a subset
#
# Exits non-zero when any install, configure, build or test step fails; prints one summary
# line per tree at the end.
set -uo pipefail

# Debian/Ubuntu packages the build and the tests need: the tool chain, GoogleTest and Google
# Benchmark, pkg-config for the install test, the third-party clients that judge
# interoperability, clang 14 with its libFuzzer runtime for the fuzz targets, and for the
# armhf tree the cross compiler, qemu-user and GoogleTest's sources; x264 for the sample
# camera's live mode; OpenSSL's development files for the TLS build (the armhf tree builds
# without TLS: there is no armhf OpenSSL) and testssl.sh, which judges the TLS port.
ZMR_TEST_PACKAGES="cmake ninja-build g++ binutils libgtest-dev libgmock-dev libbenchmark-dev iproute2 clang-14
    pkg-config ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-rtsp python3-gi gir1.2-gstreamer-1.0
    gir1.2-gst-plugins-base-1.0 crossbuild-essential-armhf qemu-user googletest libx264-dev libssl-dev openssl
    testssl.sh"

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${ZMR_BUILD_ROOT:-$repo_root/build}

quick=0
for arg in "$@"; do
    case "$arg" in
        --quick) quick=1 ;;
        -h|--help)
            sed -n '2,19p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
            exit 0 ;;
        *) echo "test.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
    esac
done

cpus=$(nproc 2>/dev/null || echo 2)
build_jobs=${ZMR_BUILD_JOBS:-$(( cpus < 8 ? cpus : 8 ))}
test_jobs=${ZMR_TEST_JOBS:-8}

log() { printf '== %s\n' "$*"; }

# --- (a) packages ------------------------------------------------------------------------

# shellcheck source=scripts/packages.sh
. "$repo_root/scripts/packages.sh"
# shellcheck disable=SC2086
if ! zmr_install_packages test.sh $ZMR_TEST_PACKAGES; then
    echo "test.sh: FAILED to install the packages the tests need" >&2
    exit 1
fi

# --- (b) and (c) build and run each tree -------------------------------------------------

summaries=()
failed=0
# The sanitizers' settings for the test runs of their trees.
asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
tsan_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)

fmt_secs() { printf '%dm%02ds' $(( $1 / 60 )) $(( $1 % 60 )); }

# run_tree <name> <ZMR_SANITIZE value> [environment assignments for ctest...]
run_tree() {
    local name=$1 sanitize=$2
    shift 2
    local dir=$build_root/$name
    local start=$SECONDS
    local ctest_log=$dir/ctest.log

    mkdir -p "$dir"
    log "[$name] configure ($dir)"
    if ! cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DZMR_SANITIZE="$sanitize" -DZMR_BUILD_TESTS=ON -DZMR_WERROR=ON -DZMR_TLS=ON >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        summaries+=("$name: FAILED to configure ($(fmt_secs $(( SECONDS - start ))))")
        failed=1
        return
    fi
    log "[$name] build (-j$build_jobs)"
    if ! cmake --build "$dir" -j "$build_jobs"; then
        summaries+=("$name: FAILED to build ($(fmt_secs $(( SECONDS - start ))))")
        failed=1
        return
    fi
    local built=$SECONDS
    log "[$name] test (ctest -j$test_jobs)"
    local rc=0
    # shellcheck disable=SC2086
    (cd "$dir" && env "$@" ctest --output-on-failure --no-tests=error -j "$test_jobs" \
        ${ZMR_CTEST_ARGS:-}) 2>&1 | tee "$ctest_log" || rc=$?
    local result
    result=$(grep -E '^[0-9]+% tests passed' "$ctest_log" | tail -n 1)
    [ -n "$result" ] || result="ctest exited with $rc"
    if [ "$rc" -ne 0 ]; then
        failed=1
        summaries+=("$name: FAILED: $result (build $(fmt_secs $(( built - start ))), tests $(fmt_secs $(( SECONDS - built ))))")
        local names
        names=$(sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$ctest_log" |
            grep -E '^[[:space:]]+[0-9]+ - ' | sed 's/^[[:space:]]*/      /')
        [ -n "$names" ] && summaries+=("$names")
        failed_trees+=("$name")
    else
        summaries+=("$name: ok: $result (build $(fmt_secs $(( built - start ))), tests $(fmt_secs $(( SECONDS - built ))))")
    fi
}

mkdir -p "$build_root"
total_start=$SECONDS
failed_trees=()

run_tree default ""

if [ "$quick" -eq 0 ]; then
    run_tree asan address "${asan_env[@]}"
    # Every test also runs under ThreadSanitizer: the unit tests are quick, and the integration
    # tests (labelled "threaded") are the ones it is for.
    run_tree tsan thread "${tsan_env[@]}"
fi

# --- (d) the armhf tree ------------------------------------------------------------------

# 32-bit ARM with a 32-bit time_t, the hardest common target: the library, the sample camera
# and the unit tests, run under qemu-user (scripts/cross.sh; arm64 and mipsel the same way,
# outside the test command).
run_cross() {
    local name=$1 start=$SECONDS rc=0
    log "[$name] scripts/cross.sh $name"
    ZMR_BUILD_ROOT=$build_root ZMR_BUILD_JOBS=$build_jobs ZMR_TEST_JOBS=$test_jobs \
        "$repo_root/scripts/cross.sh" "$name" || rc=$?
    local result
    result=$(grep -E '^[0-9]+% tests passed' "$build_root/$name/ctest.log" 2>/dev/null | tail -n 1)
    [ -n "$result" ] || result="no test result (see above)"
    if [ "$rc" -eq 0 ]; then
        summaries+=("$name: ok: $result ($(fmt_secs $(( SECONDS - start ))))")
    else
        failed=1
        summaries+=("$name: FAILED: $result ($(fmt_secs $(( SECONDS - start ))))")
        [ -f "$build_root/$name/ctest.log" ] && failed_trees+=("$name")
    fi
}

if [ "$quick" -eq 0 ]; then
    run_cross armhf
fi

# --- (e) fuzz targets --------------------------------------------------------------------

# Builds the libFuzzer targets with clang 14 and runs each for a few seconds from its seeds;
# skipped (not failed) where clang 14 is not installed.
run_fuzz() {
    local start=$SECONDS rc=0
    log "[fuzz] scripts/fuzz.sh"
    ZMR_BUILD_ROOT=$build_root ZMR_BUILD_JOBS=$build_jobs "$repo_root/scripts/fuzz.sh" || rc=$?
    case "$rc" in
        0) summaries+=("fuzz: ok: every target ran clean ($(fmt_secs $(( SECONDS - start ))))") ;;
        77) summaries+=("fuzz: skipped: clang-14 or its libFuzzer runtime is not installed") ;;
        *) failed=1
           summaries+=("fuzz: FAILED: see the crash inputs in $build_root/fuzz/crashes ($(fmt_secs $(( SECONDS - start ))))") ;;
    esac
}

if [ "$quick" -eq 0 ]; then
    run_fuzz
fi

# The failing tests once more, one at a time, so that their output stands at the end of a
# long log next to the summary, and so that a failure that does not come back shows as such.
# The tree stays failed either way.
for name in "${failed_trees[@]}"; do
    dir=$build_root/$name
    echo
    log "[$name] the failed tests again, one at a time (the tree stays failed)"
    env_args=()
    case "$name" in
        asan) env_args=("${asan_env[@]}") ;;
        tsan) env_args=("${tsan_env[@]}") ;;
    esac
    (cd "$dir" && env "${env_args[@]}" ctest --rerun-failed --output-on-failure) >"$dir/rerun.log" 2>&1
    tail -n 60 "$dir/rerun.log"
done

echo
log "summary ($(fmt_secs $(( SECONDS - total_start ))) in all)"
for line in "${summaries[@]}"; do
    echo "   $line"
done
exit "$failed"
