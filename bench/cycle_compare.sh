#!/usr/bin/env bash
# RTSP cycles per second side by side: the sample camera (apps/camera, the library) and
# GStreamer's RTSP server (bench/gst_rtsp_server.py) serve the same H.264 clip on /video, on
# loopback, one after the other in the same run, each loaded by tools/zmr_load in loop mode
# with the same clients: every client repeats connect, DESCRIBE, SETUP (UDP), PLAY, TEARDOWN,
# close (no OPTIONS, no media held) for the whole window.
#
# Each case runs twice: with one more client that plays throughout ("watched"), as on a
# camera somebody watches, and without ("idle"). GStreamer's server builds one pipeline for
# the clients of a mount and takes it down when the last one leaves; unwatched, each of its
# cycles waits for a new pipeline and the next key frame of the live source. The library
# has no such start-up, so its two rows differ little.
#
# What is divided by what: cycles/s = the cycles the load client completed / its elapsed
# seconds, as zmr_load's summary prints it; the ratio is ours / GStreamer's, the median of
# the runs' ratios (ours and GStreamer's alternate, and each run's pair is divided).
#
# The server runs pinned to one core and the load client to another (taskset). A camera built
# from another tree can run alongside as a third row (ZMR_CYCLE_OTHER_CAMERA), for example the
# library as it was before a change, so that "N times faster" is measured in the same run.
#
# Usage: bench/cycle_compare.sh [build-dir]   (default: build-bench in the source tree, as
#                                              bench/run.sh; Release, tests off)
# Environment knobs:
#   ZMR_CYCLE_CLIENTS       concurrent clients per case (default "1 8")
#   ZMR_CYCLE_SECONDS       seconds each load client cycles (default 5)
#   ZMR_CYCLE_WATCHED       which cases: "yes no" (default), "yes" or "no"
#   ZMR_COMPARE_RUNS        runs per case (default 3)
#   ZMR_COMPARE_CPUS        two CPU numbers, "server load" (default: the first two this script
#                           may run on)
#   ZMR_CYCLE_OTHER_CAMERA  another zmr_camera to measure the same way, labelled "other"
#   ZMR_CYCLE_OTHER_ARGS    options for it (default "--http-port 0"; empty for a camera without
#                           that option)
# Prints the table, then one line per client count that bench/run.sh reads:
#   cycles <watched|idle> <clients> <ours cycles/s> <GStreamer cycles/s or -> <ratio or ->
# Exits non-zero when the build fails, a server does not start, or a load client reports
# protocol errors in more than 1% of its cycles.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
counts="${ZMR_CYCLE_CLIENTS:-1 8}"
seconds="${ZMR_CYCLE_SECONDS:-5}"
watched_cases="${ZMR_CYCLE_WATCHED:-yes no}"
runs="${ZMR_COMPARE_RUNS:-3}"
other="${ZMR_CYCLE_OTHER_CAMERA:-}"
clip="$root/samples/clip.h264"

tmp="$(mktemp -d)"
# shellcheck source=bench/compare_common.sh
. "$root/bench/compare_common.sh"
compare_prepare "$build"
pick_cpus
check_gstreamer
[ -n "$gst_skip" ] && echo "cycle_compare: comparison with GStreamer skipped: $gst_skip" >&2
servers="ours"
[ -n "$other" ] && servers="$servers other"
[ -z "$gst_skip" ] && servers="$servers gst"

failed=0
results="$tmp/results.txt"
: >"$results"
# run <ours|other|gst> <yes|no> <clients> <run>: one line in $results:
#   server case clients cycles/s failed-cycles status run
run() {
    local server="$1" watched="$2" clients="$3" rep="$4" port log="$tmp/$1-$2-$3-$4" bin="$camera" kind="$1" rc=0
    local case=idle
    [ "$watched" = yes ] && case=watched
    port="$(free_port)"
    [ "$server" = other ] && { bin="$other"; kind=ours; }
    max_clients=$(( clients + 64 ))
    if [ "$server" = other ]; then
        camera_args="${ZMR_CYCLE_OTHER_ARGS---http-port 0}"
    else
        unset camera_args
    fi
    if ! start_server "$kind" "$bin" "$port" "$clip" "$log"; then
        echo "$server $case $clients - - server-failed $rep" >>"$results"
        return 1
    fi
    if [ "$watched" = yes ]; then
        # Plays from 2 s before the cycles start until after they end.
        taskset -c "$load_cpu" "$load" -n 1 -d $(( seconds + 4 )) --no-options "rtsp://127.0.0.1:$port/video" \
            >"$log.watcher.out" 2>&1 &
        watcher_pid=$!
        pause 2
    fi
    taskset -c "$load_cpu" "$load" -n "$clients" --loop -d "$seconds" --no-options "rtsp://127.0.0.1:$port/video" \
        >"$log.load.out" 2>"$log.load.err" &
    load_pid=$!
    wait "$load_pid" || rc=$?
    load_pid=""
    if [ -n "$watcher_pid" ]; then
        wait "$watcher_pid" || true
        watcher_pid=""
    fi
    stop_server
    # cycles:            N completed, M failed (X cycles/s)
    awk -v server="$server" -v case="$case" -v n="$clients" -v rep="$rep" -v rc="$rc" '
        /^  cycles:/ { done = $2; bad = $4; rate = $6; sub(/\(/, "", rate) }
        END {
            status = (done + 0 > 0 && bad * 100 <= done) ? "ok" : "load-exit-" rc
            printf "%s %s %s %s %s %s %s\n", server, case, n, rate == "" ? "-" : rate, bad == "" ? "-" : bad, status, rep
        }' "$log.load.out" >>"$results"
    if ! tail -1 "$results" | grep -q ' ok '; then
        echo "cycle_compare: $server, $case, $clients clients: the load client failed" >&2
        grep -E 'zmr_load:' "$log.load.out" "$log.load.err" | head -5 >&2 || true
        return 1
    fi
}

for w in $watched_cases; do
    for n in $counts; do
        for rep in $(seq "$runs"); do
            for s in $servers; do run "$s" "$w" "$n" "$rep" || failed=1; done
        done
    done
done

awk -v cpus="$server_cpu $load_cpu" -v seconds="$seconds" '
    function median(v, n,   i, j, t) {
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    {
        key = $2 " " $3
        if (!(key in seen)) { seen[key] = 1; order[++nk] = key }
        ran[$1, key] = 1
        if ($6 != "ok") next
        k = ++nrun[$1, key]; rate[$1, key, k] = $4; bad[$1, key] += $5; byrep[$1, key, $7] = $4
    }
    function med(s, key,   a, i) {
        delete a
        for (i = 1; i <= nrun[s, key]; ++i) a[i] = rate[s, key, i]
        return median(a, nrun[s, key])
    }
    function ratio(s, key,   a, m, r) {
        delete a; m = 0
        for (r = 1; r <= 99; ++r)
            if (((s, key, r) in byrep) && (("gst", key, r) in byrep) && byrep["gst", key, r] > 0)
                a[++m] = byrep[s, key, r] / byrep["gst", key, r]
        return m > 0 ? sprintf("%.2f", median(a, m)) : "-"
    }
    function row(s, name, key,   f) {
        if (!((s, key) in ran)) return
        split(key, f, " ")
        if (nrun[s, key] == 0) { printf "| %-12s | %-7s | %7s | %10s | %13s | %14s |\n", name, f[1], f[2], "failed", "-", "-"; return }
        printf "| %-12s | %-7s | %7s | %10.0f | %13d | %14s |\n", name, f[1], f[2], med(s, key), bad[s, key],
               s == "gst" ? "-" : ratio(s, key)
    }
    END {
        printf "| %-12s | %-7s | %7s | %10s | %13s | %14s |\n", "server", "case", "clients", "cycles/s", "failed cycles", "ours/GStreamer"
        printf "|--------------|---------|---------|------------|---------------|----------------|\n"
        for (i = 1; i <= nk; ++i) {
            row("ours", "ours", order[i])
            row("other", "other camera", order[i])
            row("gst", "GStreamer", order[i])
        }
        printf "each client: connect, DESCRIBE, SETUP (UDP), PLAY, TEARDOWN, close, for %s s; watched: one more client plays throughout;\n", seconds
        printf "server on CPU %s, load client on CPU %s; medians of the runs, ratio: median of the runs'"'"' ratios.\n", substr(cpus, 1, index(cpus, " ") - 1), substr(cpus, index(cpus, " ") + 1)
        for (i = 1; i <= nk; ++i) {
            key = order[i]
            printf "cycles %s %s %s %s\n", key, nrun["ours", key] ? sprintf("%.0f", med("ours", key)) : "-",
                   nrun["gst", key] ? sprintf("%.0f", med("gst", key)) : "-", ratio("ours", key)
        }
    }' "$results"
[ -n "$gst_skip" ] && echo "note: GStreamer rows skipped: $gst_skip"
exit "$failed"
