// System calls that hand bytes to sockets, counted in the benchmark process: the packets per
// send and the writes per packet of the fan-out figures.
#ifndef ZMR_BENCH_SEND_COUNTS_H
#define ZMR_BENCH_SEND_COUNTS_H

#include <stdint.h>

namespace zmr_bench {

// Totals since the process started, over all threads (the library's frame and connection
// threads and the benchmark's own loops alike; take differences around what is measured).
struct send_counts {
    uint64_t calls = 0;     // sendmsg, sendmmsg, send, sendto, write and writev on sockets
    uint64_t messages = 0;  // messages the calls handed over (a sendmmsg hands several)
};
send_counts sends_so_far();

}  // namespace zmr_bench

#endif
