// NTP-epoch time arithmetic and the NTP forms used by sender reports and the round-trip time.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "rtcp/rtcp_tools.h"

namespace {

TEST(RtcpTime, TimevalSubtractNormalisesAndOrders) {
    struct Case {
        const char *name;
        rtcp_ntp_time_t x, y;
        int64_t sec;
        int32_t usec;
        int result;
    };
    const Case cases[] = {
        {"later", {10, 500000}, {8, 250000}, 2, 250000, 1},
        {"borrow", {10, 100000}, {8, 900000}, 1, 200000, 1},
        {"equal", {7, 42}, {7, 42}, 0, 0, 0},
        {"earlier", {8, 250000}, {10, 500000}, -3, 750000, -1},
        {"earlier by microseconds", {5, 1}, {5, 2}, -1, 999999, -1},
        {"y not normalised", {5, 0}, {3, 1500000}, 0, 500000, 1},
        {"x not normalised", {5, 2500000}, {5, 0}, 2, 500000, 1},
        // NTP-epoch seconds of today are beyond 2^31 (and a 32-bit time_t).
        {"from zero", {3913000000LL, 1}, {0, 0}, 3913000000LL, 1, 1},
        {"both beyond 2^31", {3913000005LL, 0}, {3913000000LL, 500000}, 4, 500000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rtcp_ntp_time_t x = c.x, y = c.y, r{};
        EXPECT_EQ(timeval_subtract(&r, &x, &y), c.result);
        EXPECT_EQ(r.tv_sec, c.sec);
        EXPECT_EQ(r.tv_usec, c.usec);
        EXPECT_EQ(y.tv_sec, c.y.tv_sec);  // the caller's y is left alone
        EXPECT_EQ(y.tv_usec, c.y.tv_usec);
    }
}

TEST(RtcpTime, NtpFormsAtFullResolution) {
    struct Case {
        int64_t sec;
        int32_t usec;
        uint32_t frac, middle;
    };
    const Case cases[] = {
        {3913000000LL, 500000, 0x80000000u, ((3913000000u & 0xFFFF) << 16) | 0x8000},
        // The next era (from 2036): the wire carries the seconds modulo 2^32.
        {0x100000005LL, 0, 0, 0x00050000},
        {0x00010003, 250000, 0x40000000u, 0x00034000},
        {5, 0, 0, 0x00050000},
        // 999999 us: 2^32 - 4294.97..., truncated.
        {5, 999999, 0xFFFFEF39u, 0x0005FFFF},
        // One microsecond is 4294.97 units of 2^-32 s, 0.066 units of the middle word's 2^-16.
        {5, 1, 4294u, 0x00050000},
        {5, 16, 68719u, 0x00050001},
        // 100 us apart stay 100 us apart (6.55 units of 2^-16 s), not 0 or a millisecond.
        {5, 1000, 4294967u, 0x00050041},
        {5, 1100, 4724464u, 0x00050048},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.usec);
        const rtcp_ntp_time_t t{c.sec, c.usec};
        uint32_t s = 0, f = 0, m = 0;
        timeval_2_ntp(&t, &s, &f);
        EXPECT_EQ(ntohl(s), static_cast<uint32_t>(c.sec));
        EXPECT_EQ(ntohl(f), c.frac);
        ntp_2_32bit(&m, s, f);
        EXPECT_EQ(m, c.middle);
    }
}

TEST(RtcpTime, Ntp32SubtractGivesSecondsAndMicroseconds) {
    struct Case {
        uint32_t x, y;
        long sec, usec;
        int result;
    };
    const Case cases[] = {
        {0x00018000, 0x00008000, 1, 0, 1},
        {0x00004000, 0, 0, 250000, 1},
        {0x00028000, 0x00008000, 2, 0, 1},  // the round trip of LSR 0x10000 at A 0x30000
        {0x00000001, 0, 0, 15, 1},         // 1/65536 s through the low six bits
        {0x0000FFFF, 0, 0, 999984, 1},
        {0x1234, 0x1234, 0, 0, 0},
        // x < y: the difference wraps and the result says so.
        {0x00008000, 0x00018000, 0xFFFF, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        timeval d{};
        EXPECT_EQ(ntp32_subtract(&d, c.x, c.y), c.result);
        EXPECT_EQ(d.tv_sec, c.sec);
        EXPECT_EQ(d.tv_usec, c.usec);
    }
}

}  // namespace
