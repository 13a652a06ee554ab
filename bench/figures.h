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
    cost floor;    // the floor: the same datagrams with the fewest sends the kernel allows (UDP)
    cost floor_own;  // the floor with a socket of its own per destination (UDP)
    // Socket send calls and the messages they carried while the library (direct mode), copy
    // mode and the floor sent their packets: packets per call and per message.
    uint64_t library_calls = 0, library_messages = 0;
    uint64_t copy_calls = 0;
    uint64_t floor_calls = 0, floor_messages = 0;
    uint64_t floor_own_calls = 0;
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
        const auto per = [](uint64_t units, uint64_t calls) {
            return calls ? static_cast<double>(units) / static_cast<double>(calls) : 0;
        };
        state.counters["floor_ns"] = floor.ns();
        state.counters["floor_ratio"] = floor.ns() > 0 ? library.ns() / floor.ns() : 0;
        state.counters["pkts_per_call"] = per(library.units, library_calls);
        state.counters["pkts_per_msg"] = per(library.units, library_messages);
        state.counters["copy_pkts_per_call"] = per(copy.units, copy_calls);
        state.counters["floor_pkts_per_call"] = per(floor.units, floor_calls);
        state.counters["floor_pkts_per_msg"] = per(floor.units, floor_messages);
        state.counters["floor_own_ns"] = floor_own.ns();
        state.counters["floor_own_ratio"] = floor_own.ns() > 0 ? library.ns() / floor_own.ns() : 0;
        state.counters["floor_own_pkts_per_call"] = per(floor_own.units, floor_own_calls);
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
