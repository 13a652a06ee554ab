#!/usr/bin/env bash
# Serve cost side by side: the sample camera (apps/camera, the library) and GStreamer's RTSP
# server (bench/gst_rtsp_server.py) serve the same H.264 clip live at 25 fps on /video, on
# loopback, one after the other in the same run, each loaded by tools/zmr_load with the same
# clients. For every transport (udp, tcp) and client count (50, 200) it prints the server's
# CPU time per RTP packet delivered, and the ratio ours / GStreamer.
#
# What is divided by what: after a warm-up (every client connected, set up and playing), the
# script reads the server's utime+stime from /proc/<pid>/stat and signals the load client
# (SIGUSR1), which prints the packets its clients have received so far; at the end of the
# window it does both again. CPU µs per packet = (CPU time at the second mark - at the first)
# / (packets received at the second mark - at the first), over all clients. The server's
# CPU includes its feeding thread (the camera's encoder thread, the Python feeder).
#
# The server runs pinned to one core and the load client to another (taskset), so that the
# two do not share a core and the server's time is its own. Every case runs several times,
# ours and GStreamer's alternating; the table gives the medians, and the ratio is the median
# of the runs' ratios.
#
# Usage: bench/serve_compare.sh [build-dir]   (default: build-bench in the source tree, as
#                                              bench/run.sh; Release, tests off)
# Environment knobs:
#   ZMR_COMPARE_CLIENTS   client counts (default "50 200")
#   ZMR_COMPARE_TRANSPORTS  transports (default "udp tcp")
#   ZMR_COMPARE_WARMUP    seconds from the load client's start to the first mark (default 3)
#   ZMR_COMPARE_WINDOW    seconds between the marks (default 10)
#   ZMR_COMPARE_RUNS      runs per case (default 3)
#   ZMR_COMPARE_CLIP      the clip both serve: a file, or "720p" for a 1280x720 2 Mbit/s clip
#                         that bench/make_720p_clip.sh makes for the run (default: the bundled
#                         samples/clip.h264)
#   ZMR_COMPARE_CPUS      two CPU numbers, "server load" (default: the first two this script
#                         may run on)
# Exits non-zero when the build fails, a server does not start or dies, or a load client
# reports protocol errors or gives no marks. Without GStreamer's RTSP server and its Python
# bindings (and no way to install them) only the camera's rows are measured.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
counts="${ZMR_COMPARE_CLIENTS:-50 200}"
transports="${ZMR_COMPARE_TRANSPORTS:-udp tcp}"
warmup="${ZMR_COMPARE_WARMUP:-3}"
window="${ZMR_COMPARE_WINDOW:-10}"
runs="${ZMR_COMPARE_RUNS:-3}"
clip="${ZMR_COMPARE_CLIP:-$root/samples/clip.h264}"

tmp="$(mktemp -d)"
# shellcheck source=bench/compare_common.sh
. "$root/bench/compare_common.sh"
compare_prepare "$build"

if [ "$clip" = 720p ]; then
    clip="$tmp/clip-720p.h264"
    "$root/bench/make_720p_clip.sh" "$clip" || exit 1
fi
[ -r "$clip" ] || { echo "serve_compare: cannot read the clip $clip" >&2; exit 1; }

# The two cores: the server's and the load client's.
pick_cpus
pin_load=(taskset -c "$load_cpu")

check_gstreamer
if [ -n "$gst_skip" ]; then
    echo "serve_compare: comparison with GStreamer skipped: $gst_skip; measuring the camera alone" >&2
fi

# utime + stime of a process, in clock ticks.
cpu_ticks() {
    local stat rest f
    stat="$(<"/proc/$1/stat")" || return 1
    rest="${stat##*) }"  # the command name may hold spaces and parentheses
    read -r -a f <<<"$rest"
    echo $(( f[11] + f[12] ))
}
ticks="$(getconf CLK_TCK)"

failed=0
results="$tmp/results.txt"
: >"$results"

# run <server: ours|gst> <transport> <clients> <run>: one measurement, one line in $results:
#   server transport clients packets bytes cpu_ticks window_s status run
run() {
    local server="$1" transport="$2" clients="$3" rep="$4" port spid log="$tmp/$1-$2-$3-$4"
    port="$(free_port)"
    max_clients=$(( clients + 64 ))
    if ! start_server "$server" "$camera" "$port" "$clip" "$log"; then
        echo "$server $transport $clients - - - - server-failed $rep" >>"$results"
        return 1
    fi
    spid=$server_pid

    # Each client receives for the warm-up, the window and 3 s more, so that no TEARDOWN
    # falls inside the window.
    local duration=$(( warmup + window + 3 ))
    "${pin_load[@]}" "$load" -n "$clients" -t "$transport" -d "$duration" "rtsp://127.0.0.1:$port/video" \
        >"$log.load.out" 2>"$log.load.err" &
    load_pid=$!
    local cpu0=0 cpu1=0 rc=0 status=ok
    pause "$warmup"
    cpu0="$(cpu_ticks "$spid")" || status="server-died"
    kill -USR1 "$load_pid" 2>/dev/null || status="load-died"
    pause "$window"
    cpu1="$(cpu_ticks "$spid")" || status="server-died"
    kill -USR1 "$load_pid" 2>/dev/null || status="load-died"
    wait "$load_pid" || rc=$?
    load_pid=""
    kill -0 "$spid" 2>/dev/null || status="server-died"
    stop_server

    local marks
    marks="$(grep -c '^mark:' "$log.load.out" || true)"
    if [ "$status" = ok ] && [ "$rc" -ne 0 ]; then status="load-exit-$rc"; fi
    if [ "$status" = ok ] && [ "$marks" -ne 2 ]; then status=no-marks; fi
    if [ "$status" != ok ]; then
        echo "serve_compare: $server $transport $clients clients: $status" >&2
        grep -E 'zmr_load:|protocol errors|^    ' "$log.load.out" "$log.load.err" | head -12 >&2 || true
        tail -3 "$log.server.err" >&2 || true
        echo "$server $transport $clients - - - - $status $rep" >>"$results"
        return 1
    fi
    # mark: S s, packets N, bytes B
    awk -v server="$server" -v tr="$transport" -v n="$clients" -v cpu=$(( cpu1 - cpu0 )) -v rep="$rep" '
        /^mark:/ { t[++k] = $2; p[k] = $5; sub(/,/, "", p[k]); b[k] = $7 }
        END { printf "%s %s %s %.0f %.0f %d %.3f ok %s\n", server, tr, n, p[2] - p[1], b[2] - b[1], cpu, t[2] - t[1], rep }
    ' "$log.load.out" >>"$results"
    # Stream faults do not fail the run, but they are noted under the table.
    awk -v who="$server $transport $clients (run $rep)" -v warmup="$warmup" '
        /^  setup time:/ && $10 + 0 > warmup * 1000 {
            printf "note: %s: the slowest client took %s ms to play, longer than the warm-up\n", who, $10 }
        /^  lost:/ && $2 > 0 { printf "note: %s: %s packets lost\n", who, $2 }
        /^  gaps:/ && $2 > 0 { printf "note: %s: %s sequence gaps\n", who, $2 }
        /^  longest stall:/ && $3 + 0 > 500 { printf "note: %s: longest stall %s ms\n", who, $3 }
    ' "$log.load.out" >>"$tmp/notes.txt"
}

: >"$tmp/notes.txt"
for transport in $transports; do
    for n in $counts; do
        for rep in $(seq "$runs"); do
            run ours "$transport" "$n" "$rep" || failed=1
            if [ -z "$gst_skip" ]; then run gst "$transport" "$n" "$rep" || failed=1; fi
        done
    done
done

awk -v ticks="$ticks" -v warmup="$warmup" -v clip="$(basename "$clip")" -v cpus="$server_cpu $load_cpu" '
    # Median of the values v[1..n] (sorted in place).
    function median(v, n,   i, j, t) {
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    {
        key = $2 " " $3
        if (!(key in seen)) { seen[key] = 1; order[++nk] = key }
        if ($8 != "ok") { bad[$1, key] = $8; next }
        k = ++nrun[$1, key]
        pk[$1, key, k] = $4; by[$1, key, k] = $5; cpu[$1, key, k] = $6 / ticks; win = $7
        us[$1, key, k] = $4 > 0 ? cpu[$1, key, k] * 1e6 / $4 : 0
        byrep[$1, key, $9] = us[$1, key, k]
    }
    function row(s, name, key,   f, n, i, a, ratio, list, r, m) {
        split(key, f, " ")
        n = nrun[s, key]
        if (n == 0) {
            if ((s, key) in bad)
                printf "| %-9s | %-9s | %7s | %9s | %8s | %8s | %13s | %14s | %-20s |\n", name, f[1], f[2], bad[s, key], "-", "-", "-", "-", "-"
            return
        }
        delete a; for (i = 1; i <= n; ++i) a[i] = pk[s, key, i]; mp = median(a, n)
        delete a; for (i = 1; i <= n; ++i) a[i] = by[s, key, i] / (pk[s, key, i] > 0 ? pk[s, key, i] : 1); mb = median(a, n)
        delete a; for (i = 1; i <= n; ++i) a[i] = cpu[s, key, i]; mc = median(a, n)
        delete a; for (i = 1; i <= n; ++i) a[i] = us[s, key, i]; mu = median(a, n)
        ratio = "-"; list = "-"
        if (s == "ours") {
            m = 0; list = ""
            for (r = 1; r <= 99; ++r)
                if ((("ours", key, r) in byrep) && (("gst", key, r) in byrep) && byrep["gst", key, r] > 0) {
                    a[++m] = byrep["ours", key, r] / byrep["gst", key, r]
                    list = list (list == "" ? "" : " ") sprintf("%.2f", a[m])
                }
            if (m > 0) ratio = sprintf("%.2f", median(a, m)); else list = "-"
        }
        printf "| %-9s | %-9s | %7s | %9.0f | %8.0f | %8.0f | %13.2f | %14s | %-20s |\n", name, f[1], f[2], mp, mb, mc * 1000, mu, ratio, list
    }
    END {
        printf "| %-9s | %-9s | %7s | %9s | %8s | %8s | %13s | %14s | %-20s |\n", "server", "transport", "clients",
               "packets", "B/packet", "CPU ms", "CPU us/packet", "ours/GStreamer", "ratio of each run"
        printf "|-----------|-----------|---------|-----------|----------|----------|---------------|----------------|----------------------|\n"
        for (i = 1; i <= nk; ++i) {
            row("ours", "ours", order[i])
            row("gst", "GStreamer", order[i])
        }
        printf "clip: %s; server on CPU %s, load client on CPU %s; medians of the runs.\n", clip, substr(cpus, 1, index(cpus, " ") - 1), substr(cpus, index(cpus, " ") + 1)
        printf "packets: RTP packets all clients received between two marks %.1f s apart (after a %s s warm-up);\n", win, warmup
        printf "CPU: the server process'"'"'s utime+stime over the same window (%d ticks/s).\n", ticks
    }' "$results"
cat "$tmp/notes.txt"
[ -n "$gst_skip" ] && echo "note: GStreamer rows skipped: $gst_skip"
exit "$failed"
