// Rate adaptation: the straight-line helper, the increase and decrease decisions through a fake
// video track whose bit-rate hooks record every call, the worst receiver across members and
// sessions of one media, and reports analysed on several threads at once.
#include <arpa/inet.h>

#include <atomic>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtcp/rtcp_send_stat.h"
#include "rtcp/rtcp_test_util.h"
#include "rtcp/rtcp_tools.h"
#include "runtime/guards.h"
#include "support/log_capture.h"

namespace {

using namespace zmr_rtcp_test;

constexpr uint32_t our_ssrc = 0x11223344;
// Beyond 2^31: the NTP-epoch seconds of today do not fit a 32-bit time_t or long.
const rtcp_ntp_time_t now_ntp = {3913000000LL, 0};

TEST(RtcpCalcLinearValue, LineThroughTwoPoints) {
    struct Case {
        int arg, arg_min, arg_max, val_min, val_max, expected;
    };
    const Case cases[] = {
        {50, 100, 0, 500, 2000, 1250},   // half way between the loss limit and no loss
        {200, 100, 0, 500, 2000, -1000}, // beyond the limit: below the minimum, not clamped
        {100, 100, 0, 500, 2000, 500},
        {0, 100, 0, 500, 2000, 2000},
        {2, 4, 0, 122, 488, 305},        // 122 + 91.5 x 2
        {1, 3, 0, 0, 10, 6},             // 6.67 truncated toward zero
        {1, 3, 0, 0, -10, -6},           // -6.67 truncated toward zero
        {7, 5, 5, 42, 99, 42},           // a vertical line: the first value
        // Extreme arguments neither overflow nor leave the range of int.
        {-65535, 1, 0, 500, 2000000, INT_MAX},
        {INT_MIN, INT_MAX, INT_MIN, 0, INT_MAX, INT_MAX},  // at arg_max: val_max
        {INT_MAX, 0, 1, 0, INT_MIN, INT_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.arg << " on (" << c.arg_min << "," << c.val_min << ")-("
                                        << c.arg_max << "," << c.val_max << ")");
        EXPECT_EQ(CalcLinearValue(c.arg, c.arg_min, c.arg_max, c.val_min, c.val_max), c.expected);
    }
}

// A video track whose bit-rate hooks record what rate adaptation asks of the encoder.
struct fake_encoder {
    int current = 0;
    int current_calls = 0;
    std::vector<int> requests;
};
int current_hook(void *ctx) {
    auto *e = static_cast<fake_encoder *>(ctx);
    ++e->current_calls;
    return e->current;
}
int change_hook(int bit_rate, void *ctx) {
    static_cast<fake_encoder *>(ctx)->requests.push_back(bit_rate);
    return 0;
}

rtp_media_t video_track(fake_encoder *e, uint32_t min_rate, uint32_t max_rate) {
    rtp_media_t m{};
    m.track_name = "trackID=0";
    m.timescale = 90000;
    m.min_bit_rate = min_rate;
    m.max_bit_rate = max_rate;
    m.current_bit_rate = current_hook;
    m.change_bit_rate = change_hook;
    m.bit_rate_ctx = e;
    return m;
}

struct report {
    uint16_t curr_seq;
    uint32_t last_seq;
    unsigned char fraction = 0;
    timeval rtt = {0, 0};
    int avg_delay = 0;
};

TEST(RtcpRateAdaptation, DecisionsThroughTheBitRateHooks) {
    constexpr bool none = false;
    struct Case {
        const char *name;
        uint32_t min_rate, max_rate;
        int current;
        uint32_t media_delay;
        long since_change;  // seconds since the last change; -1: never changed
        bool have_previous;
        report previous;
        report now;
        std::vector<int> requests;
        uint32_t delay_after;
        int avg_after;
    };
    const timeval rtt_03 = {0, 300000};
    const Case cases[] = {
        // No loss, no backlog, 100 packets without growth, never changed: + max / 8.
        {"increase from a clear path", 512000, 4000000, 2000000, 0, -1, true, {100, 100},
         {200, 200}, {2500000}, 0, 0},
        {"increase with a backlog, no average yet", 512000, 4000000, 2000000, 2, -1, true,
         {100, 98}, {200, 198}, {2125000}, 2, 0},
        {"increase with a backlog above the average", 512000, 4000000, 2000000, 2, -1, true,
         {100, 98, 0, {0, 0}, 1}, {200, 198}, {2125000}, 2, 1},
        // Backlog 2 at average 4: step 122 + 91.5 x 2 = 305 units of 1024 bit/s.
        {"increase along the line below the average", 512000, 4000000, 2000000, 2, -1, true,
         {100, 98, 0, {0, 0}, 4}, {200, 198}, {2000000 + 305 * 1024}, 2, 3},
        {"increase at the far end of the line", 512000, 4000000, 2000000, 0, -1, true,
         {100, 100, 0, {0, 0}, 4}, {200, 200}, {2000000 + 488 * 1024}, 0, 3},
        // RTT 0.3 s: an increase needs more than 2 whole seconds since the last change.
        {"too soon after a change", 512000, 4000000, 2000000, 0, 2, true, {100, 100},
         {200, 200, 0, rtt_03}, {}, 0, 0},
        {"long enough after a change", 512000, 4000000, 2000000, 0, 3, true, {100, 100},
         {200, 200, 0, rtt_03}, {2500000}, 0, 0},
        {"already at the maximum", 512000, 4000000, 4000000, 0, -1, true, {100, 100},
         {200, 200}, {}, 0, 0},
        {"a first report never raises", 512000, 4000000, 2000000, 0, -1, none, {}, {200, 200},
         {}, 0, 0},
        // The receiver's backlog grew by half the packets sent, but the media already had
        // that backlog: neither raised nor lowered.
        {"known backlog holds the rate", 512000, 4000000, 2000000, 50, -1, true, {100, 100},
         {200, 150}, {}, 50, 12},
        // Loss 50/256 at 2048 kbit/s with minimum 500 units: k = 1250.
        {"decrease by loss", 512000, 4000000, 2048000, 0, -1, true, {100, 90},
         {200, 190, 50}, {1280000}, 10, 2},
        {"heavy loss goes below the minimum", 512000, 4000000, 2048000, 0, -1, true, {100, 90},
         {200, 190, 200}, {-1000 * 1024}, 10, 2},
        // The backlog grew by 10 of 40 packets sent: a quarter of the way past half of them.
        {"decrease by backlog growth", 512000, 4000000, 2048000, 0, -1, true, {100, 100},
         {140, 130}, {1250 * 1024}, 10, 2},
        {"backlog grew by half the packets sent", 512000, 4000000, 2048000, 0, -1, true,
         {100, 100}, {140, 120}, {500 * 1024}, 20, 5},
        {"decrease without a previous report", 512000, 4096000, 2048000, 0, -1, none, {},
         {200, 190}, {(2048000 - 256000) / 1024 * 1024}, 10, 2},
        {"backlog rise of five is tolerated", 512000, 4096000, 2048000, 0, -1, none, {},
         {200, 195}, {}, 5, 1},
        {"decrease waits rtt + 1 seconds", 512000, 4096000, 2048000, 0, 3, none, {},
         {200, 190, 0, {2, 0}}, {}, 10, 2},
        {"decrease after rtt + 1 seconds", 512000, 4096000, 2048000, 0, 4, none, {},
         {200, 190, 0, {2, 0}}, {1792000}, 10, 2},
        {"at the minimum nothing decreases", 512000, 4096000, 512000, 0, -1, none, {},
         {200, 190, 50}, {}, 10, 2},
        // Server at 4, receiver at 65530: a backlog of 10 across the wrap.
        {"backlog across the sequence wrap", 512000, 4096000, 2048000, 0, -1, none, {},
         {4, 65530}, {1792000}, 10, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_encoder enc;
        enc.current = c.current;
        rtp_media_t media = video_track(&enc, c.min_rate, c.max_rate);
        media.delay = c.media_delay;
        if (c.since_change >= 0) media.last_br_change = {now_ntp.tv_sec - c.since_change, 0};
        session_fixture f(our_ssrc, "trackID=0 for 10.0.0.2:5000", rtcp_analyze_rr);
        f.item()->media = &media;
        source_item_t *member = find_member(&f.session(), htonl(0xC1), 1);
        ASSERT_NE(member, nullptr);
        if (c.have_previous) {
            member->rr.curr_seq = c.previous.curr_seq;
            member->rr.last_seq = c.previous.last_seq;
            member->rr.avg_delay = c.previous.avg_delay;
        }
        rtcp_cnv_rr_t rr{};
        rr.curr_seq = c.now.curr_seq;
        rr.last_seq = c.now.last_seq;
        rr.fraction = c.now.fraction;
        rr.rtt = c.now.rtt;

        rtcp_analyze_rr(f.item(), member, &rr, now_ntp, nullptr);

        EXPECT_EQ(enc.requests, c.requests);
        EXPECT_EQ(enc.current_calls, 1);
        EXPECT_EQ(media.delay, c.delay_after);
        EXPECT_EQ(rr.avg_delay, c.avg_after);
        const bool changed = !c.requests.empty();
        EXPECT_EQ(media.last_br_change.tv_sec,
                  changed ? now_ntp.tv_sec : (c.since_change >= 0 ? now_ntp.tv_sec - c.since_change : 0));
        EXPECT_EQ(media.rtt.tv_sec, c.now.rtt.tv_sec);
        EXPECT_EQ(media.rtt.tv_usec, c.now.rtt.tv_usec);
    }
}

TEST(RtcpRateAdaptation, TrackWithoutHooksOnlyKeepsItsState) {
    zmr_test::log_capture log;
    rtp_media_t media{};
    media.track_name = "trackID=1";
    media.max_bit_rate = 64000;
    session_fixture f(our_ssrc, "trackID=1 for 10.0.0.2:5000", rtcp_analyze_rr);
    f.item()->media = &media;
    source_item_t *member = find_member(&f.session(), htonl(0xC1), 1);
    member->rr.curr_seq = 10;
    member->rr.avg_delay = 8;
    rtcp_cnv_rr_t rr{};
    rr.curr_seq = 50;
    rr.last_seq = 30;
    rr.rtt = {1, 250000};
    rtcp_analyze_rr(f.item(), member, &rr, now_ntp, nullptr);
    EXPECT_EQ(media.delay, 20u);
    EXPECT_EQ(media.rtt.tv_sec, 1);
    EXPECT_EQ(media.rtt.tv_usec, 250000);
    EXPECT_EQ(rr.avg_delay, (3 * 8 + 20) / 4);
    EXPECT_EQ(media.last_br_change.tv_sec, 0);
    EXPECT_FALSE(log.contains("frac ")) << log.text();
}

// The worst receiver of the media decides: other members of the session measured against the
// new report, and the members of every other session of the same media at their own reports.
TEST(RtcpRateAdaptation, WorstReceiverOfTheMediaDecides) {
    fake_encoder enc;
    enc.current = 2048000;
    rtp_media_t media = video_track(&enc, 512000, 4000000);
    rtp_media_t other_media = video_track(&enc, 512000, 4000000);

    session_fixture multicast(our_ssrc, "trackID=0 to 239.0.0.1:5004", rtcp_analyze_rr);
    multicast.item()->media = &media;
    multicast.register_item();
    source_item_t *a = find_member(&multicast.session(), htonl(0xA), 1);
    source_item_t *b = find_member(&multicast.session(), htonl(0xB), 1);
    // B last reported 30 packets behind (measured against A's new report) with loss and a long
    // round trip; C has only described itself and has no backlog to count.
    b->rr.curr_seq = 100;
    b->rr.last_seq = 80;
    b->rr.fraction = 30;
    b->rr.rtt = {2, 0};
    ASSERT_NE(find_member(&multicast.session(), htonl(0xC), 1), nullptr);

    rtcp_cnv_rr_t rr{};
    rr.curr_seq = 110;
    rr.last_seq = 110;
    rr.rtt = {0, 100000};
    rtcp_analyze_rr(multicast.item(), a, &rr, now_ntp, nullptr);
    // Loss 30 of 256: k = 500 + 15 x 70 = 1550.
    EXPECT_EQ(enc.requests, std::vector<int>{1550 * 1024});
    EXPECT_EQ(media.delay, 30u);
    EXPECT_EQ(media.rtt.tv_sec, 2);

    // A second session of the same media whose receiver is 50 packets behind at its own last
    // report; a session of another media with a far worse receiver does not count.
    session_fixture unicast(0x55667788, "trackID=0 for 10.0.0.3:6000", rtcp_analyze_rr);
    unicast.item()->media = &media;
    unicast.register_item();
    source_item_t *u = find_member(&unicast.session(), htonl(0xD), 1);
    u->rr.curr_seq = 500;
    u->rr.last_seq = 450;
    session_fixture elsewhere(0x99AABBCC, "trackID=0 for 10.0.0.4:7000", rtcp_analyze_rr);
    elsewhere.item()->media = &other_media;
    elsewhere.register_item();
    source_item_t *e = find_member(&elsewhere.session(), htonl(0xE), 1);
    e->rr.curr_seq = 5000;
    e->rr.last_seq = 1000;
    e->rr.fraction = 255;

    b->rr = rtcp_cnv_rr_t{};  // B recovered: only the other session's receiver lags
    enc.requests.clear();
    media.delay = 0;
    media.last_br_change = {0, 0};
    rtcp_analyze_rr(multicast.item(), a, &rr, now_ntp, nullptr);
    EXPECT_EQ(media.delay, 50u);
    EXPECT_EQ(media.rtt.tv_usec, 100000);
    // No loss, no previous report of A: (bit rate - max / 16) / 1024 units.
    EXPECT_EQ(enc.requests, std::vector<int>{(2048000 - 250000) / 1024 * 1024});
}

// Reports that arrive through the reception path: each session keeps the worst of its own
// receivers, and a report to one session is weighed against those of the others, field by
// field (the backlog of one receiver, the loss of another). A receiver that expired no longer
// counts.
TEST(RtcpRateAdaptation, WorstReceiversOfOtherSessionsThroughReception) {
    fake_clock clock(1700000000);
    fake_encoder enc;
    enc.current = 2048000;
    rtp_media_t media = video_track(&enc, 512000, 4000000);
    struct member_report {
        uint32_t session_ssrc, sender;
        uint16_t server_seq;
        uint32_t last_seq;
        uint8_t fraction;
    };
    session_fixture a(0xA0, "trackID=0 for 10.0.0.2:5000", rtcp_analyze_rr);
    session_fixture b(0xB0, "trackID=0 for 10.0.0.3:5000", rtcp_analyze_rr);
    session_fixture c(0xC0, "trackID=0 for 10.0.0.4:5000", rtcp_analyze_rr);
    for (session_fixture *f : {&a, &b, &c}) {
        f->item()->media = &media;
        f->register_item();
    }
    const auto deliver = [](session_fixture &f, const member_report &r) {
        f.session().seq = r.server_seq;
        block k{r.session_ssrc};
        k.last_seq = r.last_seq;
        k.fraction = r.fraction;
        const bytes pkt = rr(r.sender, {k});
        ASSERT_EQ(rtcp_parse(f.item(), nullptr, pkt.data(), static_cast<unsigned int>(pkt.size())), 0);
    };
    // B's receiver is 40 packets behind with a little loss, C's 5 behind with more loss.
    deliver(b, {0xB0, 0xB1, 1000, 960, 10});
    deliver(c, {0xC0, 0xC1, 1000, 995, 60});
    const auto report_to_a = [&](uint16_t seq) {
        enc.requests.clear();
        media.delay = 0;
        media.last_br_change = {0, 0};
        deliver(a, {0xA0, 0xA1, seq, seq, 0});
    };
    report_to_a(1000);
    EXPECT_EQ(media.delay, 40u);
    // Loss 60 of 256 decides the decrease: k = 500 + 15 x 40 = 1100.
    EXPECT_EQ(enc.requests, std::vector<int>{1100 * 1024});

    // B's receiver catches up: C's loss and backlog are what is left.
    deliver(b, {0xB0, 0xB1, 1100, 1100, 0});
    report_to_a(1100);
    EXPECT_EQ(media.delay, 5u);
    EXPECT_TRUE(enc.requests.empty());

    // C's receiver goes silent and expires (15 s after its report): nobody lags any more.
    clock.advance(16);
    clean_member_list(&c.session());
    ASSERT_TRUE(c.members().empty());
    report_to_a(1200);
    EXPECT_EQ(media.delay, 0u);
    // No backlog below A's average of 8: the full step of 488 units.
    EXPECT_EQ(enc.requests, std::vector<int>{2048000 + 488 * 1024});
}

// Several connection threads analyse reports of one media while frame threads update the
// counters and the owners build reports: locks and shared fields stay race-free.
TEST(RtcpRateAdaptation, ConcurrentReportsOfOneMedia) {
    std::atomic<int> changes{0};
    struct counter {
        std::atomic<int> *changes;
    } ctx{&changes};
    rtp_media_t media{};
    media.track_name = "trackID=0";
    media.timescale = 90000;
    media.min_bit_rate = 100000;
    media.max_bit_rate = 8000000;
    media.bit_rate_ctx = &ctx;
    media.current_bit_rate = [](void *) { return 1000000; };
    media.change_bit_rate = [](int, void *c) {
        static_cast<counter *>(c)->changes->fetch_add(1);
        return 0;
    };

    constexpr int n_sessions = 3;
    constexpr int rounds = 300;
    std::vector<std::unique_ptr<session_fixture>> sessions;
    for (int i = 0; i < n_sessions; ++i) {
        sessions.push_back(std::make_unique<session_fixture>(0x1000 + i, "trackID=0 for 10.0.0.9:1",
                                                             rtcp_analyze_rr));
        sessions.back()->item()->media = &media;
        uint16_t unused = 0;
        sessions.back()->session().socket_rtcp_out = udp_socket(&unused);
        const sockaddr_in to = loopback(9);  // discard port; nobody needs to read them
        memcpy(&sessions.back()->session().rtcp_endpoint4, &to, sizeof to);
        sessions.back()->register_item();
    }

    std::atomic<bool> stop{false};
    // The frame thread: the fan-out's counters and sequence numbers under the registry lock.
    std::thread frames([&] {
        uint16_t seq = 0;
        while (!stop.load()) {
            zmr::sm4_guard lock(&rtp_sessions_sm4);
            ++seq;
            for (auto &s : sessions) {
                s->session().seq = seq;
                rtcp_update_stat_after_send(&s->session(), 1000, 1400, seq);
            }
        }
    });
    std::vector<std::thread> owners;
    for (int i = 0; i < n_sessions; ++i) {
        owners.emplace_back([&, i] {
            session_fixture &f = *sessions[static_cast<size_t>(i)];
            for (int r = 0; r < rounds; ++r) {
                block k{0x1000u + static_cast<uint32_t>(i)};
                k.last_seq = static_cast<uint32_t>(r * 3);
                k.fraction = static_cast<uint8_t>(r % 7 == 0 ? 20 : 0);
                const bytes pkt = cat({rr(0xC000u + static_cast<uint32_t>(r % 4), {k}),
                                       sdes({{0xC000u + static_cast<uint32_t>(r % 4), "x"}})});
                rtcp_parse(f.item(), nullptr, pkt.data(), static_cast<unsigned int>(pkt.size()));
                time_t interval = 0;
                f.session().tn = 0;
                if (rtcp_calc_next_time(&f.session(), &interval)) rtcp_send_sr_pkt(f.item(), 0);
                clean_member_list(&f.session());
            }
        });
    }
    for (auto &t : owners) t.join();
    stop.store(true);
    frames.join();
    for (auto &s : sessions) EXPECT_EQ(s->members().size(), 4u);
    EXPECT_GT(changes.load(), 0);
}

}  // namespace
