// Sender reports: the interval rule, the compound SR + SDES (+ BYE) as it arrives on real
// loopback sockets, suppression while no media flows, and the RTCP state reset.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "rtcp/rtcp_test_util.h"
#include "rtcp/rtcp_tools.h"
#include "support/log_capture.h"

namespace {

using namespace zmr_rtcp_test;

constexpr time_t unix_t0 = 1700000000;  // the test's "now", Unix seconds
constexpr uint32_t our_ssrc = 0x11223344;

// ---- Interval ----

TEST(RtcpInterval, FreshSessionWaitsOneSecondUntilFirstTimestamp) {
    fake_clock clock(unix_t0);
    session_fixture f(our_ssrc);
    for (int i = 0; i < 3; ++i) {
        time_t interval = -1;
        EXPECT_EQ(rtcp_calc_next_time(&f.session(), &interval), 0);
        EXPECT_EQ(interval, 1);
        EXPECT_EQ(f.session().tn, 0);
        clock.advance(1);
    }
}

TEST(RtcpInterval, FirstReportIsDueAtOnceThenEveryInterval) {
    fake_clock clock(unix_t0);
    session_fixture f(our_ssrc);
    rtp_session_t &s = f.session();
    s.t_rtp = 1000;  // the first timestamped packet went out
    s.rtcp_bw = 1 << 20;  // large bandwidth: base 0, the minimum decides

    time_t interval = 0;
    ASSERT_EQ(rtcp_calc_next_time(&s, &interval), 1);
    EXPECT_GE(interval, 1);  // initial: C = 2.5 gives 1 to 3 seconds
    EXPECT_LE(interval, 3);
    EXPECT_EQ(s.tn, unix_t0 + ntp_offset + interval);
    EXPECT_EQ(s.T, static_cast<double>(interval));

    // Not due yet: the remaining seconds, nothing rescheduled.
    const int64_t tn = s.tn;
    time_t remaining = 0;
    EXPECT_EQ(rtcp_calc_next_time(&s, &remaining), 0);
    EXPECT_EQ(remaining, interval);
    EXPECT_EQ(s.tn, tn);

    // Once a report was built (initial cleared) intervals are 2 to 6 seconds.
    s.initial = 0;
    for (int i = 0; i < 50; ++i) {
        clock.set(s.tn - ntp_offset);
        ASSERT_EQ(rtcp_calc_next_time(&s, &interval), 1);
        EXPECT_GE(interval, 2);
        EXPECT_LE(interval, 6);
    }
}

// The deterministic core: C from the bandwidth and the senders, T from C and the random value.
TEST(RtcpInterval, RuleValues) {
    struct Case {
        const char *name;
        int initial, avg_rtcp_size, rtcp_bw, we_sent, extra_members;
        long random;
        time_t expected;
    };
    const Case cases[] = {
        // C = Tmin = 2.5 (initial) or 5.0: T from (C/2 .. 3C/2) / 1.218.
        {"initial, lowest", 1, 96, 1 << 20, 1, 0, 0, 1},
        {"initial, highest", 1, 96, 1 << 20, 1, 0, random_max, 3},
        {"later, lowest", 0, 96, 1 << 20, 1, 0, 0, 2},
        {"later, highest", 0, 96, 1 << 20, 1, 0, random_max, 6},
        // avg 96, bw 100: base 3, Td 3 x 1 below Tmin: C = 5.
        {"base 3 below minimum", 0, 96, 100, 1, 0, 0, 2},
        // avg 96, bw 10: base 38, C = 38: 19 / 1.218 and 57 / 1.218.
        {"base 38, lowest", 0, 96, 10, 1, 0, 0, 15},
        {"base 38, highest", 0, 96, 10, 1, 0, random_max, 46},
        // Not a sender: n = 3 x (members - senders) with four members in the table.
        {"not sending, four members", 0, 96, 10, 0, 4, 0, 187},
        {"not sending, alone", 0, 96, 10, 0, 0, 0, 2},
        {"no bandwidth", 0, 96, 0, 1, 0, 0, 2},
    };
    fake_clock clock(unix_t0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixed_random rnd(c.random);
        session_fixture f(our_ssrc);
        rtp_session_t &s = f.session();
        s.t_rtp = 1;
        s.initial = c.initial;
        s.avg_rtcp_size = c.avg_rtcp_size;
        s.rtcp_bw = c.rtcp_bw;
        s.we_sent = c.we_sent;
        for (int i = 0; i < c.extra_members; ++i)
            ASSERT_NE(find_member(&s, htonl(0xA000 + i), 1), nullptr);
        time_t interval = 0;
        ASSERT_EQ(rtcp_calc_next_time(&s, &interval), 1);
        EXPECT_EQ(interval, c.expected);
        EXPECT_EQ(s.members, 1 + c.extra_members);
        EXPECT_EQ(s.pmembers, 1 + c.extra_members);
    }
}

// ---- Reports on the wire ----

// A session sending RTCP from a real UDP socket to a receiver socket owned by the test.
class RtcpReport : public ::testing::Test {
protected:
    void SetUp() override {
        receiver_ = udp_socket(&receiver_port_);
        ASSERT_GE(receiver_, 0);
        uint16_t unused = 0;
        s().socket_rtcp_out = udp_socket(&unused);
        ASSERT_GE(s().socket_rtcp_out, 0);
        const sockaddr_in to = loopback(receiver_port_);
        memcpy(&s().rtcp_endpoint4, &to, sizeof to);
        media_.timescale = 90000;
        f_.item()->media = &media_;
    }
    void TearDown() override { close(receiver_); }

    rtp_session_t &s() { return f_.session(); }

    // State as after packets were sent: the last timestamped packet `ago_usec` before now.
    void sent_packets(uint32_t count, uint32_t octets, uint32_t rtp_ts, long ago_usec) {
        s().n_rtp_pkt = count;
        s().rtp_size = octets;
        s().t_rtp = rtp_ts;
        rtcp_ntp_time_t now{unix_t0 + ntp_offset, 250000};
        rtcp_ntp_time_t ago{ago_usec / 1000000, static_cast<int32_t>(ago_usec % 1000000)}, sent{};
        timeval_subtract(&sent, &now, &ago);
        s().tv_rtp = sent;
        s().T = 3;
    }

    fake_clock clock_{unix_t0, 250000};
    session_fixture f_{our_ssrc};
    rtp_media_t media_{};
    int receiver_ = -1;
    uint16_t receiver_port_ = 0;
};

TEST_F(RtcpReport, SenderReportAndCnameOnTheWire) {
    sent_packets(7, 9000, 1000, 250000);  // 250 ms ago at 90 kHz: 1000 + 22500
    rtcp_send_sr_pkt(f_.item(), 0);

    const bytes got = receive(receiver_);
    bytes want;
    // SR: V=2, RC=0, PT=200, length 6, SSRC, NTP (now on the NTP epoch, .25 s), RTP, counts.
    want = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44};
    put32(want, static_cast<uint32_t>(unix_t0 + ntp_offset));
    put32(want, 0x40000000);
    put32(want, 23500);
    put32(want, 7);
    put32(want, 9000);
    // SDES: one chunk, CNAME "10.0.0.2:5000" (the part behind "for "), 13 bytes, 1 zero byte.
    const bytes sdes_part = {0x81, 202, 0, 5, 0x11, 0x22, 0x33, 0x44, 1, 13};
    want.insert(want.end(), sdes_part.begin(), sdes_part.end());
    const std::string cname = "10.0.0.2:5000";
    want.insert(want.end(), cname.begin(), cname.end());
    want.push_back(0);
    EXPECT_EQ(got, want);

    EXPECT_EQ(s().initial, 0);
    EXPECT_EQ(s().tp_rtp, 23500u);
    EXPECT_EQ(s().last_n_rtp_pkt, 7u);
    EXPECT_EQ(s().tp.tv_sec, unix_t0 + ntp_offset);
    EXPECT_EQ(s().tp.tv_usec, 250000);
}

TEST_F(RtcpReport, CnameLengthsAndPadding) {
    struct Case {
        const char *name;
        std::string session_name;
        uint32_t ssrc_host;
        std::string cname;
        size_t sdes_size;
    };
    const Case cases[] = {
        {"13 characters", "trackID=1 for 10.0.0.2:5000", our_ssrc, "10.0.0.2:5000", 24},
        {"14 characters: four zero bytes", "trackID=1 for 10.0.0.22:5000", our_ssrc,
         "10.0.0.22:5000", 28},
        {"no 'for ': the whole name", "events to 239.0.0.1:5004", our_ssrc,
         "events to 239.0.0.1:5004", 36},
        // The SSRC as held (network order) read as a number on this little-endian host.
        {"unnamed", "", 0x00000001, "stream 16777216", 28},
        {"127 characters", std::string(127, 'n'), our_ssrc, std::string(127, 'n'), 140},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        snprintf(s().name, sizeof s().name, "%s", c.session_name.c_str());
        s().ssrc = htonl(c.ssrc_host);
        sent_packets(s().n_rtp_pkt + 1, 100, 1000, 0);
        rtcp_send_sr_pkt(f_.item(), 0);
        const bytes got = receive(receiver_);
        ASSERT_EQ(got.size(), 28 + c.sdes_size);
        EXPECT_EQ(get16(got, 28 + 2), c.sdes_size / 4 - 1);
        EXPECT_EQ(got[28 + 8], RTCP_SDES_CNAME);
        ASSERT_EQ(got[28 + 9], c.cname.size());
        EXPECT_EQ(std::string(got.begin() + 38, got.begin() + 38 + c.cname.size()), c.cname);
        for (size_t i = 38 + c.cname.size(); i < got.size(); ++i) EXPECT_EQ(got[i], 0) << i;
        if (c.session_name.empty()) {
            EXPECT_STREQ(s().name, "stream 16777216");
        }
    }
}

TEST_F(RtcpReport, ByeIsSentEvenWithoutNewPacketsAndEndsTheCompound) {
    sent_packets(5, 500, 1000, 0);
    s().last_n_rtp_pkt = 5;  // nothing sent since the last report
    rtcp_send_sr_pkt(f_.item(), 1);
    const bytes got = receive(receiver_);
    ASSERT_EQ(got.size(), 28u + 24u + 8u);
    const bytes tail(got.end() - 8, got.end());
    EXPECT_EQ(tail, (bytes{0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44}));
}

TEST_F(RtcpReport, SuppressedWhileNoMediaFlows) {
    struct Case {
        const char *name;
        uint32_t n_rtp_pkt, last_n_rtp_pkt, t_rtp;
        long ago_usec;
        const char *text;
        int we_sent_after;
    };
    const Case cases[] = {
        {"no packet since the last report", 9, 9, 1000, 0, "(no RTP packets sent)", 1},
        // T is 3: more than 15 seconds since the last packet.
        {"media silent for five intervals", 9, 8, 1000, 16000000, "(no data sent)", 0},
        {"no timestamp yet", 3, 0, 0, 0, "(no RTP timestamp)", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zmr_test::log_capture log;
        sent_packets(c.n_rtp_pkt, 100, c.t_rtp, c.ago_usec);
        s().last_n_rtp_pkt = c.last_n_rtp_pkt;
        s().we_sent = 1;
        rtcp_send_sr_pkt(f_.item(), 0);
        EXPECT_TRUE(receive(receiver_, 50).empty());
        EXPECT_TRUE(log.contains(std::string("RTP session 'trackID=0 for 10.0.0.2:5000': RTCP "
                                             "packet not sent ") + c.text))
            << log.text();
        EXPECT_EQ(s().we_sent, c.we_sent_after);
    }

    // The silent session's next interval counts it as a receiver: 3 x (members - senders).
    fixed_random rnd(0);
    s().t_rtp = 1000;
    s().tn = 0;
    s().avg_rtcp_size = 96;
    s().rtcp_bw = 10;
    s().we_sent = 0;
    ASSERT_NE(find_member(&s(), htonl(0xBEEF), 1), nullptr);
    time_t interval = 0;
    ASSERT_EQ(rtcp_calc_next_time(&s(), &interval), 1);
    EXPECT_EQ(interval, static_cast<time_t>(38 * 3 / 2 / 1.218));
}

TEST_F(RtcpReport, UnreferencedSessionBuildsButSendsNothing) {
    zmr_test::log_capture log;
    sent_packets(2, 100, 1000, 0);
    f_.item()->ref_count = 0;
    rtcp_send_sr_pkt(f_.item(), 1);
    EXPECT_TRUE(receive(receiver_, 50).empty());
    EXPECT_TRUE(log.contains("send RTCP packet"));
    EXPECT_EQ(s().last_n_rtp_pkt, 2u);  // the statistics moved all the same
}

TEST_F(RtcpReport, SendFailureIsLogged) {
    zmr_test::log_capture log;
    sent_packets(2, 100, 1000, 0);
    close(s().socket_rtcp_out);
    s().socket_rtcp_out = -1;
    rtcp_send_sr_pkt(f_.item(), 0);
    EXPECT_TRUE(log.contains("RTP session 'trackID=0 for 10.0.0.2:5000': Can't send RTCP packet: "))
        << log.text();
}

TEST_F(RtcpReport, InterleavedReportIsOneFrameOnTheConnection) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    rtsp_session_list_item_t owner{};
    owner.session.connection_mode = RTSP_CONN_MODE_INTERLEAVED;
    f_.item()->rtsp_owner = &owner;
    close(s().socket_rtcp_out);
    s().socket_rtcp_out = pair[0];
    s().channel_rtcp = 3;
    sent_packets(4, 400, 1000, 0);

    rtcp_send_sr_pkt(f_.item(), 1);
    const bytes got = receive(pair[1]);
    ASSERT_EQ(got.size(), 4u + 28u + 24u + 8u);
    EXPECT_EQ(got[0], '$');
    EXPECT_EQ(got[1], 3);
    EXPECT_EQ(get16(got, 2), 28u + 24u + 8u);
    EXPECT_EQ(got[4], 0x80);
    EXPECT_EQ(got[5], RTCP_SR);
    EXPECT_EQ(get32(got, 4 + 20), 4u);  // packet count
    EXPECT_TRUE(receive(receiver_, 20).empty());  // nothing went by UDP
    close(pair[1]);
    // socket_rtcp_out (pair[0]) is closed by the fixture.
}

// ---- State reset ----

TEST(RtcpCleanStat, ResetsRecordKeepsMutexAndFreesMembers) {
    session_fixture f(our_ssrc);
    rtp_session_t &s = f.session();
    ASSERT_NE(find_member(&s, htonl(1), 1), nullptr);
    ASSERT_NE(find_member(&s, htonl(2), 1), nullptr);
    s.n_rtp_pkt = 5;
    s.tn = 99;
    s.socket_rtcp = 7;
    const rtp_rr_callback_t cb = rtcp_analyze_rr;

    rtcp_clean_stat(&s, s.name, cb);  // the name may come from the record itself
    EXPECT_EQ(s.sources, nullptr);
    EXPECT_STREQ(s.name, "trackID=0 for 10.0.0.2:5000");
    EXPECT_EQ(s.rr_callback, cb);
    EXPECT_EQ(s.ssrc, 0u);
    EXPECT_EQ(s.socket_rtcp, 0);  // sockets are wiped too: the reset comes first at set-up
    s.socket_rtcp = s.socket_rtcp_out = -1;
    EXPECT_EQ(s.n_rtp_pkt, 0u);
    EXPECT_EQ(s.tn, 0);
    EXPECT_EQ(s.initial, 1);
    EXPECT_EQ(s.senders, 1);
    EXPECT_EQ(s.we_sent, 1);
    EXPECT_EQ(s.members, 1);
    EXPECT_EQ(s.pmembers, 1);
    EXPECT_EQ(s.avg_rtcp_size, 96);
    EXPECT_EQ(s.rtcp_bw, 8192);

    // The mutex is usable and unlocked.
    EXPECT_EQ(pthread_mutex_trylock(&s.src_mutex), 0);
    pthread_mutex_unlock(&s.src_mutex);

    rtcp_clean_stat(&s, std::string(200, 'x').c_str(), nullptr);
    EXPECT_EQ(strlen(s.name), 127u);
    EXPECT_EQ(s.rr_callback, nullptr);
    rtcp_clean_stat(&s, nullptr, nullptr);
    EXPECT_EQ(s.name[0], '\0');
    s.socket_rtcp = s.socket_rtcp_out = -1;
}

TEST(RtcpWriteSdes, ItemsLengthsClampedAndPadded) {
    char buf[600];
    memset(buf, 0x55, sizeof buf);
    rtcp_sdes_type_t types[] = {RTCP_SDES_CNAME, RTCP_SDES_TOOL};
    std::string long_text(300, 't');
    char cname[] = "ab";
    char *values[] = {cname, &long_text[0]};
    int lengths[] = {2, 300};
    char *end = rtcp_write_sdes(buf, htonl(0x01020304), 2, types, values, lengths);
    // SSRC 4, CNAME 2 + 2, TOOL 2 + 255 = 265 bytes, then three zero bytes up to 268.
    ASSERT_EQ(end - buf, 268);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[3], 4);
    EXPECT_EQ(buf[4], RTCP_SDES_CNAME);
    EXPECT_EQ(buf[5], 2);
    EXPECT_EQ(static_cast<unsigned char>(buf[9]), 255u);
    for (int i = 265; i < 268; ++i) EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(buf[268], 0x55);  // nothing written behind the chunk
}

}  // namespace
