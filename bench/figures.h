// The figures every benchmark reports, as Google Benchmark counters. The CSV output needs the
// same counters in every benchmark, so each sets all of them (0 where one does not apply).
#ifndef ZMR_BENCH_FIGURES_H
#define ZMR_BENCH_FIGURES_H

#include <stdint.h>

#include <benchmark/benchmark.h>

namespace zmr_bench {

// Seconds spent on a number of units (packets or cycles).
struct cost {
    double seconds = 0;
    uint64_t units = 0;
    void add(double s, uint64_t u) {
        seconds += s;
        units += u;
    }
    double ns() const { return units ? seconds * 1e9 / static_cast<double>(units) : 0; }
};

struct figures {
    cost library;  // the library (direct mode over TCP)
    cost copy;     // the library in copy mode (TCP only)
    cost plain;    // the baseline
    cost mmsg;     // a second baseline: plain sendmmsg batches (UDP only)
    double delivered = 1;  // share of the offered packets that arrived (copy mode over TCP)
    double duplicates = 0, gaps = 0;
    // The stalled-viewer runs: the viewers' largest gap between packets, the slowest push of a
    // frame (both in ms) and the packets the viewers lost.
    double gap_ms = 0, push_ms = 0, lost = 0;

    // Ratios are taken per repetition, so the median ratio compares measurements that ran
    // interleaved.
    void report(benchmark::State &state) const {
        const double p = plain.ns();
        state.counters["library_ns"] = library.ns();
        state.counters["copy_ns"] = copy.ns();
        state.counters["plain_ns"] = p;
        state.counters["ratio"] = p > 0 ? library.ns() / p : 0;
        state.counters["copy_ratio"] = p > 0 ? copy.ns() / p : 0;
        state.counters["mmsg_ns"] = mmsg.ns();
        state.counters["mmsg_ratio"] = mmsg.ns() > 0 ? library.ns() / mmsg.ns() : 0;
        state.counters["delivered"] = delivered;
        state.counters["duplicates"] = duplicates;
        state.counters["gaps"] = gaps;
        state.counters["gap_ms"] = gap_ms;
        state.counters["push_ms"] = push_ms;
        state.counters["lost"] = lost;
    }
};

}  // namespace zmr_bench

#endif
