#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer, the
# "fuzz" preset) and runs each one for a bounded time from its seeds. Fails when a target
# crashes (or breaks one of its own checks); the input that did it is kept under
# <build>/fuzz/crashes/<target>/.
#
#   scripts/fuzz.sh                   every target
#   scripts/fuzz.sh rtcp_parse ...    only the named targets
#
# Environment knobs:
#   ZMR_BUILD_ROOT     where the build tree goes (default: <repo>/build; the tree is <root>/fuzz)
#   ZMR_FUZZ_SECONDS   run time per target (default: 8)
#   ZMR_BUILD_JOBS     parallel compile jobs (default: the number of CPUs, at most 8)
#
# Exit status: 0 all targets ran clean, 1 a crash or a failed build, 77 clang-14 or its
# libFuzzer runtime is not installed (nothing was run).
set -uo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${ZMR_BUILD_ROOT:-$repo_root/build}
dir=$build_root/fuzz
seconds=${ZMR_FUZZ_SECONDS:-8}
cpus=$(nproc 2>/dev/null || echo 2)
build_jobs=${ZMR_BUILD_JOBS:-$(( cpus < 8 ? cpus : 8 ))}

# target:max_len. The lengths follow what each parser gets in practice: a receive buffer or a
# little more for the byte stream, one request, one RTCP datagram, one H.264 frame.
all_targets="rtsp_receive:16384 rtsp_request:8192 rtsp_connection:16384 rtcp_parse:1500 rtsp_setup:2048
    url_lookup:1024 h264_rtp:20000 h265_rtp:20000 h265_sps:512 mjpeg:8192 aac_rtp:2048 base64:4096 rtsp_auth:8192 backchannel_sdp:4200
    rtp_header:1500 http_request:2048 http_stream:4096"
# The text targets get the RTSP token dictionary.
dict_targets="rtsp_receive rtsp_request rtsp_connection rtsp_setup url_lookup rtsp_auth"

log() { printf '== %s\n' "$*"; }

case "${1:-}" in
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac

if ! command -v clang-14 >/dev/null 2>&1 || ! command -v clang++-14 >/dev/null 2>&1; then
    echo "fuzz.sh: clang-14 is not installed; the fuzz targets need it (apt-get install clang-14)" >&2
    exit 77
fi
if ! ls /usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
    echo "fuzz.sh: the libFuzzer runtime of clang 14 is missing (libclang-common-14-dev)" >&2
    exit 77
fi

selected=()
if [ "$#" -gt 0 ]; then
    for name in "$@"; do
        found=""
        for entry in $all_targets; do
            [ "${entry%%:*}" = "$name" ] && found=$entry
        done
        if [ -z "$found" ]; then
            echo "fuzz.sh: unknown target '$name' (targets: $(for e in $all_targets; do printf '%s ' "${e%%:*}"; done))" >&2
            exit 2
        fi
        selected+=("$found")
    done
else
    for entry in $all_targets; do selected+=("$entry"); done
fi

mkdir -p "$dir"
log "[fuzz] configure ($dir)"
if ! cmake --preset fuzz -S "$repo_root" -B "$dir" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    echo "fuzz.sh: FAILED to configure" >&2
    exit 1
fi
targets=()
for entry in "${selected[@]}"; do targets+=("fuzz_${entry%%:*}"); done
log "[fuzz] build (-j$build_jobs)"
if ! cmake --build "$dir" -j "$build_jobs" --target "${targets[@]}"; then
    echo "fuzz.sh: FAILED to build" >&2
    exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=0
summaries=()
for entry in "${selected[@]}"; do
    name=${entry%%:*}
    max_len=${entry##*:}
    corpus=$dir/corpus/$name
    crashes=$dir/crashes/$name
    run_log=$dir/logs/$name.log
    mkdir -p "$corpus" "$crashes" "$dir/logs"
    dict=()
    case " $dict_targets " in *" $name "*) dict=(-dict="$repo_root/fuzz/rtsp.dict") ;; esac
    log "[fuzz] $name (${seconds}s, max_len $max_len)"
    # New inputs go to the tree's corpus (first directory); the seeds are only read. Standard
    # output and error of the target are closed: the library traces every request there.
    # libFuzzer still prints its own lines and the sanitizers' reports.
    rc=0
    "$dir/fuzz/fuzz_$name" "$corpus" "$repo_root/fuzz/seeds/$name" \
        -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$crashes/" "${dict[@]}" \
        >"$run_log" 2>&1 || rc=$?
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$run_log" | grep -Eo '[0-9]+$' | tail -n 1)
    cov=$(grep -Eo 'cov: [0-9]+' "$run_log" | tail -n 1)
    if [ "$rc" -ne 0 ]; then
        failed=1
        grep -E 'ERROR|WARNING|runtime error|invariant failed|SUMMARY|Test unit written' "$run_log" | head -n 20
        summaries+=("$name: FAILED (exit $rc; input kept in $crashes; log $run_log)")
    else
        summaries+=("$name: ok (${runs:-?} runs, ${cov:-cov ?})")
    fi
done

echo
log "fuzz summary (${seconds}s per target)"
for line in "${summaries[@]}"; do
    echo "   $line"
done
exit "$failed"
