// Time helpers of RTCP: timeval arithmetic, the 64-bit and middle-32-bit NTP timestamp forms
// (RFC 3550 4 and 6.4.1), and the replaceable clock and random sources.
#include <arpa/inet.h>
#include <sys/time.h>

#include <atomic>

#include "rtcp/rtcp_tools.h"
#include "runtime/rtsp_misc.h"

namespace {

constexpr int32_t usec_per_sec = 1000000;
// Seconds from the NTP epoch (1900-01-01) to the Unix epoch (RFC 868).
constexpr int64_t ntp_epoch_offset = RTCP_NTP_EPOCH_OFFSET;

using clock_fn = void (*)(struct timeval *);
using random_fn = long (*)(void);

// Installed test sources, or null for the system ones. Read by any thread, set by tests.
std::atomic<clock_fn> clock_source{nullptr};
std::atomic<random_fn> random_source{nullptr};

}  // namespace

extern "C" {

int timeval_subtract(rtcp_ntp_time_t *result, const rtcp_ntp_time_t *x, const rtcp_ntp_time_t *y) {
    // The carry is done on a copy so that the caller's y is left as it was.
    rtcp_ntp_time_t yy = *y;
    if (x->tv_usec < yy.tv_usec) {
        const int32_t nsec = (yy.tv_usec - x->tv_usec) / usec_per_sec + 1;
        yy.tv_usec -= usec_per_sec * nsec;
        yy.tv_sec += nsec;
    }
    if (x->tv_usec - yy.tv_usec >= usec_per_sec) {
        const int32_t nsec = (x->tv_usec - yy.tv_usec) / usec_per_sec;
        yy.tv_usec += usec_per_sec * nsec;
        yy.tv_sec -= nsec;
    }
    result->tv_sec = x->tv_sec - yy.tv_sec;
    result->tv_usec = x->tv_usec - yy.tv_usec;  // now 0 .. 999999
    if (result->tv_sec < 0) return -1;
    if (result->tv_sec == 0 && result->tv_usec == 0) return 0;
    return 1;
}

void timeval_2_ntp(const rtcp_ntp_time_t *from, u_int32 *ntp_sec, u_int32 *ntp_frac) {
    // The fraction in full: microseconds times 2^32 / 10^6 (below 2^52 in 64 bits). A coarser
    // fraction (1/1024 s) would make the round-trip times that receivers' reports give back
    // jump by a millisecond, and a LAN client's come out negative half the time.
    const uint64_t usec = static_cast<uint64_t>(static_cast<u_int32>(from->tv_usec));
    const u_int32 frac = static_cast<u_int32>((usec << 32) / 1000000U);
    // Modulo 2^32 from the unsigned 64-bit value: era 0 until 2036, then the next era's count.
    *ntp_sec = htonl(static_cast<u_int32>(static_cast<uint64_t>(from->tv_sec)));
    *ntp_frac = htonl(frac);
}

void ntp_2_32bit(u_int32 *ntp32, const u_int32 ntp_sec, const u_int32 ntp_frac) {
    *ntp32 = (ntohl(ntp_sec) << 16) | (ntohl(ntp_frac) >> 16);
}

int ntp32_subtract(struct timeval *diff, const u_int32 x, const u_int32 y) {
    const u_int32 d = x - y;
    const u_int32 f = d & 0xFFFFU;
    // Two steps (upper ten and lower six bits of the fraction) keep every product in 32 bits.
    u_int32 usec = ((f >> 6) * 1000000U) >> 10;
    if ((f & 0x3FU) != 0) usec += ((f & 0x3FU) * 1000000U) >> 16;
    diff->tv_sec = static_cast<time_t>(d >> 16);
    diff->tv_usec = static_cast<suseconds_t>(usec);
    if (x < y) return -1;
    return x == y ? 0 : 1;
}

void rtcp_get_time(struct timeval *tv) {
    const clock_fn fn = clock_source.load(std::memory_order_acquire);
    if (fn != nullptr) {
        fn(tv);
        return;
    }
    gettimeofday(tv, nullptr);
}

void rtcp_set_clock(void (*fn)(struct timeval *tv)) {
    clock_source.store(fn, std::memory_order_release);
}

rtcp_ntp_time_t rtcp_ntp_now(void) {
    struct timeval tv;
    rtcp_get_time(&tv);
    // The offset is added in 64 bits: on the NTP epoch the seconds exceed a 32-bit time_t.
    rtcp_ntp_time_t t;
    t.tv_sec = static_cast<int64_t>(tv.tv_sec) + ntp_epoch_offset;
    t.tv_usec = static_cast<int32_t>(tv.tv_usec);
    return t;
}

long rtcp_random(void) {
    const random_fn fn = random_source.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : Random();
}

void rtcp_set_random(long (*fn)(void)) { random_source.store(fn, std::memory_order_release); }

}  // extern "C"
