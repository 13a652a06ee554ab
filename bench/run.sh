#!/usr/bin/env bash
# Builds the benchmarks (Release, tests off) and prints the cost per delivered RTP packet of the
# library's send path next to a plain loop of the same socket calls, measured in the same run.
# Usage: bench/run.sh [build-dir]   (default: build-bench next to this script's parent)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"

csv="$(mktemp)"
log="$(mktemp)"
trap 'rm -f "$csv" "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMR_BUILD_TESTS=OFF -DZMR_BUILD_BENCH=ON &&
       ninja -C "$build" zmr_fanout_bench; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
"$build/bench/zmr_fanout_bench" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null >"$csv"

# Rows: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,...
awk -F, '
    NR > 1 && $7 != "" {
        name = $1; gsub(/"/, "", name)
        ns[name] = 1e9 / $7
    }
    function row(label, lib, plain) {
        if (!(lib in ns) || !(plain in ns)) return
        printf "| %-30s | %12.0f | %12.0f | %6.2f |\n", label, ns[lib], ns[plain], ns[lib] / ns[plain]
    }
    END {
        printf "| %-30s | %12s | %12s | %6s |\n", "case (ns per delivered packet)", "library", "plain", "ratio"
        printf "|%s|%s|%s|%s|\n", "--------------------------------", "--------------", "--------------", "--------"
        row("UDP, 1 session", "BM_FanoutUdp/1", "BM_PlainUdp/1")
        row("UDP, 10 sessions", "BM_FanoutUdp/10", "BM_PlainUdp/10")
        row("UDP, 100 sessions", "BM_FanoutUdp/100", "BM_PlainUdp/100")
        row("interleaved TCP, direct", "BM_InterleavedDirect", "BM_PlainTcp")
        row("interleaved TCP, copy mode", "BM_InterleavedCopy", "BM_PlainTcp")
    }' "$csv"
