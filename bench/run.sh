#!/usr/bin/env bash
# Builds the benchmarks (Release, tests off) and prints one table: the cost per delivered RTP
# packet of the library's ingest, packetization and fan-out next to plain socket loops, RTSP
# cycles per second next to a plain connect and round trip and next to GStreamer's server
# (bench/cycle_compare.sh), memory per playing client and the stripped size of the shared
# library. Every ratio is taken against a baseline measured in
# the same run; each figure is the median of several repetitions.
# Usage: bench/run.sh [build-dir]   (default: build-bench in the source tree)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
reps="${ZMR_BENCH_REPETITIONS:-7}"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMR_BUILD_TESTS=OFF -DZMR_BUILD_BENCH=ON &&
       ninja -C "$build" zmr_rtsp zmr_bench zmr_bench_host zmr_memory_bench zmr_load; } >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    exit 1
fi

# The library traces every request and reply on standard error; that goes to a file.
log="$build/bench-stderr.log"
if ! "$build/bench/zmr_bench" --benchmark_format=csv \
        --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true >"$tmp/bench.csv" 2>"$log"; then
    grep -E 'failed|error' "$log" | tail -20 >&2
    exit 1
fi
# Memory with glibc's default malloc arenas, and again with a single arena, which shows how
# much of the address space per client is arena reservation rather than thread stack. The
# first run also loads GStreamer's RTSP server (bench/gst_rtsp_server.py, as
# bench/serve_compare.sh runs it) with the same clients, when its Python bindings are there.
peer=()
if [ -x /usr/bin/python3 ] && /usr/bin/python3 "$root/bench/gst_rtsp_server.py" --check 2>/dev/null; then
    peer=(/usr/bin/python3 "$root/bench/gst_rtsp_server.py" --clip "$root/samples/clip.h264")
else
    echo "run.sh: GStreamer's RTSP server cannot run here; its memory rows are left out" >&2
fi
for arenas in default 1; do
    out="$tmp/memory.txt"
    env=()
    args=("${peer[@]}")
    if [ "$arenas" != default ]; then out="$tmp/memory-arena$arenas.txt"; env=(MALLOC_ARENA_MAX="$arenas"); args=(); fi
    if ! env "${env[@]}" "$build/bench/zmr_memory_bench" "$build/bench/zmr_bench_host" \
            "$build/tools/zmr_load/zmr_load" "${args[@]}" >"$out" 2>>"$log"; then
        grep -E 'failed|error' "$log" | tail -20 >&2
        exit 1
    fi
done
# RTSP cycles per second in the load client's loop mode, the sample camera next to GStreamer's
# server (bench/cycle_compare.sh, pinned to the first two CPUs this script may run on).
cycles="$tmp/cycles.txt"
: >"$cycles"
if [ "${#peer[@]}" -gt 0 ]; then
    ZMR_COMPARE_RUNS="${ZMR_CYCLE_RUNS:-3}" ZMR_CYCLE_CLIENTS="1 8" "$root/bench/cycle_compare.sh" "$build" \
        >"$cycles" 2>>"$log" || echo "run.sh: bench/cycle_compare.sh failed; see $log" >&2
fi
so="$(readlink -f "$build/libzmr_rtsp.so")"
cp "$so" "$tmp/lib.so"
objcopy --strip-all "$tmp/lib.so"
so_size="$(stat -c %s "$tmp/lib.so")"
so_full="$(stat -c %s "$so")"

awk -F, -v so_size="$so_size" -v so_full="$so_full" -v memfile="$tmp/memory.txt" -v arenafile="$tmp/memory-arena1.txt" \
    -v cyclefile="$cycles" '
    function unq(s) { gsub(/"/, "", s); return s }
    FNR == 1 {
        for (i = 1; i <= NF; ++i) col[unq($i)] = i
        next
    }
    {
        name = unq($1)
        if (name !~ /_median$/) next
        sub(/_median$/, "", name)
        sub(/\/manual_time$/, "", name)
        sub(/\/iterations:[0-9]+/, "", name)
        if ($col["error_occurred"] == "true") { err[name] = 1; next }
        seen[name] = 1
        split("library_ns copy_ns plain_ns ratio copy_ratio mmsg_ns mmsg_ratio floor_ns floor_ratio floor_own_ns floor_own_ratio floor_own_pkts_per_call pkts_per_call pkts_per_msg copy_pkts_per_call floor_pkts_per_call floor_pkts_per_msg delivered duplicates gaps gap_ms push_ms lost", keys, " ")
        for (k in keys) v[name, keys[k]] = $col[keys[k]]
    }
    function line(label, a, b, r) { printf "| %-68s | %10s | %10s | %6s |\n", label, a, b, r }
    function row(label, name, lib_key, ratio_key, base_key) {
        if (base_key == "") base_key = "plain_ns"
        if (!(name in seen)) { line(label, "failed", "failed", "-"); return }
        line(label, sprintf("%.0f", v[name, lib_key]), sprintf("%.0f", v[name, base_key]),
             sprintf("%.2f", v[name, ratio_key]))
    }
    # Packets per send call or per message (fmt "per") or its inverse, writes per packet
    # ("inverse"), of the library against a baseline of the same run; no ratio.
    function sends(label, name, lib_key, base_key, how,   a, b) {
        if (!(name in seen)) { line(label, "failed", "failed", "-"); return }
        a = v[name, lib_key]; b = base_key == "" ? 0 : v[name, base_key]
        if (how == "inverse") { a = a > 0 ? 1 / a : 0; b = b > 0 ? 1 / b : 0 }
        line(label, sprintf("%.3f", a), base_key == "" ? "-" : sprintf("%.3f", b), "-")
    }
    # The stalled-viewer runs: with one viewer that stops reading, against none.
    function stalled(key, label, fmt) {
        if (!("stall/1" in seen) || !("stall/0" in seen)) { line(label, "failed", "failed", "-"); return }
        line(label, sprintf(fmt, v["stall/1", key]), sprintf(fmt, v["stall/0", key]),
             v["stall/0", key] > 0 ? sprintf("%.2f", v["stall/1", key] / v["stall/0", key]) : "-")
    }
    function cycles(name, label) {
        if (name in seen)
            line(label, sprintf("%.0f", 1e9 / v[name, "library_ns"]), sprintf("%.0f", 1e9 / v[name, "plain_ns"]),
                 sprintf("%.2f", v[name, "ratio"]))
        else
            line(label, "failed", "failed", "-")
    }
    function memory(file, t, what, title,   m, f, val) {
        delete val
        while ((getline m < file) > 0) {
            split(m, f, " ")
            if (f[1] == "memory" && f[2] == t) val[f[3]] = (what == "rss" ? f[4] : f[5])
            if ((f[1] == "load" || f[1] == "peer-load") && f[2] == t && f[3] f[4] != "00")
                notes = notes sprintf("note: zmr_load (%s, %s) exited with %s and %s\n", f[1], t, f[3], f[4])
        }
        close(file)
        if (!(0 in val) || !(100 in val)) { line(title, "failed", "-", "-"); return }
        fmt = what == "rss" ? "%s (0/50/100: %.1f/%.1f/%.1f MB)" : "%s (0/50/100: %.0f/%.0f/%.0f MB)"
        line(sprintf(fmt, title, val[0] / 1024, val[50] / 1024, val[100] / 1024),
             sprintf("%.0f", (val[100] - val[0]) / 100), "-", "-")
    }
    # Resident memory per playing client from 50 to 100 clients, the library next to the peer
    # server loaded the same way (whose first client also builds its shared pipeline, so the
    # step from 0 would not be per client).
    function per_client(file, key, t,   m, f, val) {
        delete val
        while ((getline m < file) > 0) {
            split(m, f, " ")
            if (f[1] == key && f[2] == t) val[f[3]] = f[4]
        }
        close(file)
        if (!(50 in val) || !(100 in val)) return "-"
        return sprintf("%.1f", (val[100] - val[50]) / 50)
    }
    # cycles <watched|idle> <clients> <ours cycles/s> <GStreamer cycles/s> <ratio>
    function loop_cycles(c, n, title,   m, f, found) {
        while ((getline m < cyclefile) > 0) {
            split(m, f, " ")
            if (f[1] == "cycles" && f[2] == c && f[3] == n) { line(title, f[4], f[5], f[6]); found = 1 }
        }
        close(cyclefile)
        if (!found) line(title, "-", "-", "-")
    }
    function versus(t, title,   a, b) {
        a = per_client(memfile, "memory", t); b = per_client(memfile, "peer-memory", t)
        line(title, a, b, (a != "-" && b != "-" && b + 0 > 0) ? sprintf("%.2f", a / b) : "-")
    }
    END {
        line("measurement (medians)", "library", "baseline", "ratio")
        printf "|%s|%s|%s|%s|\n", "----------------------------------------------------------------------", "------------", "------------", "--------"
        split("1 10 100", counts, " ")
        for (k = 1; k <= 3; ++k)
            row(sprintf("UDP fan-out, %s session%s: ns CPU per packet", counts[k], counts[k] == 1 ? "" : "s"),
                "udp/" counts[k], "library_ns", "ratio")
        for (k = 1; k <= 3; ++k)
            row(sprintf("UDP fan-out, %s session%s, against sendmmsg batches of 32", counts[k], counts[k] == 1 ? "" : "s"),
                "udp/" counts[k], "library_ns", "mmsg_ratio", "mmsg_ns")
        for (k = 1; k <= 3; ++k)
            row(sprintf("UDP fan-out, %s session%s, against the floor (see below)", counts[k], counts[k] == 1 ? "" : "s"),
                "udp/" counts[k], "library_ns", "floor_ratio", "floor_ns")
        for (k = 1; k <= 3; ++k)
            row(sprintf("UDP fan-out, %s session%s, against the floor, a socket per session", counts[k], counts[k] == 1 ? "" : "s"),
                "udp/" counts[k], "library_ns", "floor_own_ratio", "floor_own_ns")
        sends("UDP, 100 sessions: packets per message (baseline: floor)", "udp/100", "pkts_per_msg", "floor_pkts_per_msg", "per")
        sends("UDP, 100 sessions: packets per send call (baseline: floor)", "udp/100", "pkts_per_call", "floor_pkts_per_call", "per")
        sends("UDP, 100 sessions: packets per call (baseline: floor, own sockets)", "udp/100", "pkts_per_call", "floor_own_pkts_per_call", "per")
        row("UDP fan-out, 100 sessions, statistics read at 1 kHz (baseline: none)", "udp_stats/100", "library_ns", "ratio")
        row("UDP fan-out of MJPEG pictures, 10 sessions: ns CPU per packet", "mjpeg_udp/10", "library_ns", "ratio")
        row("UDP fan-out of H.265, 10 sessions (baseline: same frames as H.264)", "h265_udp/10", "library_ns", "ratio")
        sends("UDP fan-out of MJPEG pictures, 10 sessions: packets per message", "mjpeg_udp/10", "pkts_per_msg", "", "per")
        for (k = 1; k <= 3; ++k)
            row(sprintf("TCP interleaved direct, %s session%s: ns CPU per packet", counts[k], counts[k] == 1 ? "" : "s"),
                "tcp/" counts[k], "library_ns", "ratio")
        for (k = 1; k <= 3; ++k)
            row(sprintf("TCP interleaved copy mode, %s session%s: ns CPU per packet", counts[k], counts[k] == 1 ? "" : "s"),
                "tcp/" counts[k], "copy_ns", "copy_ratio")
        sends("TCP direct, 100 sessions: writes per packet (baseline: copy mode)", "tcp/100", "pkts_per_call",
              "copy_pkts_per_call", "inverse")
        stalled("gap_ms", "100 interleaved viewers, 1 stalled: largest gap, ms (baseline: none)", "%.1f")
        stalled("push_ms", "the same: slowest zmr_rtsp_rtp_send, ms (baseline: none stalled)", "%.2f")
        stalled("lost", "the same: RTP packets the 100 viewers lost (baseline: none stalled)", "%.0f")
        cycles("cycle", "RTSP cycles per second (baseline: connect + echo; ratio of times)")
        cycles("cycle_digest", "RTSP cycles per second, Digest credentials (same baseline)")
        loop_cycles("watched", 1, "loop-mode cycles/s, 1 client, watched (baseline: GStreamer; rates)")
        loop_cycles("watched", 8, "loop-mode cycles/s, 8 clients, watched (baseline: GStreamer; rates)")
        loop_cycles("idle", 8, "loop-mode cycles/s, 8 clients, idle (baseline: GStreamer; rates)")
        memory(memfile, "udp", "rss", "VmRSS per playing UDP client, kB")
        memory(memfile, "udp", "size", "VmSize per playing UDP client, kB")
        memory(memfile, "tcp", "rss", "VmRSS per playing TCP client, kB")
        memory(memfile, "tcp", "size", "VmSize per playing TCP client, kB")
        versus("udp", "VmRSS per playing UDP client 50 -> 100, kB (baseline: GStreamer)")
        versus("tcp", "VmRSS per playing TCP client 50 -> 100, kB (baseline: GStreamer)")
        memory(arenafile, "udp", "size", "VmSize per UDP client, 1 malloc arena, kB")
        memory(arenafile, "tcp", "size", "VmSize per TCP client, 1 malloc arena, kB")
        line(sprintf("libzmr_rtsp.so stripped, bytes (unstripped %d)", so_full), so_size, "-", "-")
        printf "%s", notes
        for (n in err) printf "note: %s failed\n", n
        for (n in seen) {
            if (n ~ /^tcp/ && v[n, "delivered"] < 0.99)
                printf "note: %s: copy mode delivered %.0f%% of the packets offered\n", n, 100 * v[n, "delivered"]
            if (v[n, "duplicates"] + v[n, "gaps"] > 0)
                printf "note: %s: %d duplicate and %d missing packets on the interleaved streams\n", n,
                       v[n, "duplicates"], v[n, "gaps"]
        }
    }' "$tmp/bench.csv"
