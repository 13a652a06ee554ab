// Sender statistics after each RTP packet: counts, the RTCP bandwidth in 32-bit arithmetic, and
// the send time of timestamped packets on the NTP epoch.
#include "rtcp/rtcp_send_stat.h"

#include <sys/time.h>

#include <gtest/gtest.h>

namespace {

TEST(RtcpSendStat, CountsPacketsAndOctetsAndDerivesBandwidth) {
    struct bw_case {
        unsigned long bitrate;
        int rtcp_bw;
    };
    // 1024 bit/s units: 4096 is 4 Mbit/s, 512 KB/s, of which one sixteenth is 32768.
    const bw_case cases[] = {{4096, 32768}, {1, 8}, {0, 0}, {0x02000001UL, 8}, {0x1FFFFFFUL, 0x0FFFFFF8}};
    for (const bw_case &c : cases) {
        SCOPED_TRACE(c.bitrate);
        rtp_session_t s{};
        s.n_rtp_pkt = 0xFFFFFFFF;
        s.rtp_size = 10;
        rtcp_update_stat_after_send(&s, c.bitrate, 1400, 0);
        EXPECT_EQ(s.rtcp_bw, c.rtcp_bw);
        EXPECT_EQ(s.we_sent, 1);
        EXPECT_EQ(s.n_rtp_pkt, 0u);  // the SR's 32-bit counter wraps
        EXPECT_EQ(s.rtp_size, 1410u);
        // Packets without a timestamp to record leave the send time alone.
        EXPECT_EQ(s.t_rtp, 0u);
        EXPECT_EQ(s.tv_rtp.tv_sec, 0);
    }
}

TEST(RtcpSendStat, TimestampedPacketRecordsSendTimeOnNtpEpoch) {
    rtp_session_t s{};
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    rtcp_update_stat_after_send(&s, 512, 100, 90000);
    gettimeofday(&after, nullptr);
    EXPECT_EQ(s.t_rtp, 90000u);
    EXPECT_GE(s.tv_rtp.tv_sec, before.tv_sec + 2208988800L);
    EXPECT_LE(s.tv_rtp.tv_sec, after.tv_sec + 2208988800L);
    EXPECT_LT(s.tv_rtp.tv_usec, 1000000);
    rtcp_update_stat_after_send(&s, 512, 100, 0);
    EXPECT_EQ(s.t_rtp, 90000u);
    EXPECT_EQ(s.n_rtp_pkt, 2u);
}

}  // namespace
