// Stream checks of the load client: sequence continuity with loss, reordering, duplicates and
// wrap-around; timestamps within a video access unit; the H.264 key frame a stream must
// start with; the numbers that go into a receiver report.
#include "rtp_check.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace zmr::load {
namespace {

using bytes = std::vector<uint8_t>;

bytes rtp(uint16_t seq, uint32_t ts = 0, bool marker = false, bytes payload = {0x41}, uint32_t ssrc = 0x11223344) {
    bytes p = {0x80,
               static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
               static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq),
               static_cast<uint8_t>(ts >> 24),
               static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8),
               static_cast<uint8_t>(ts),
               static_cast<uint8_t>(ssrc >> 24),
               static_cast<uint8_t>(ssrc >> 16),
               static_cast<uint8_t>(ssrc >> 8),
               static_cast<uint8_t>(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

rtp_check::verdict feed(rtp_check &c, const bytes &p, int64_t at = 0) { return c.on_packet(p.data(), p.size(), at); }

struct sequence_case {
    const char *name;
    std::vector<uint16_t> seqs;
    uint64_t gaps;
    int64_t lost;
    uint64_t reordered, duplicates;
};

class RtpSequence : public ::testing::TestWithParam<sequence_case> {};

TEST_P(RtpSequence, CountsGapsLossReorderingAndDuplicates) {
    const sequence_case &tc = GetParam();
    rtp_check c;
    c.reset(codec_kind::other, false, 8000, 0);
    for (uint16_t s : tc.seqs) EXPECT_EQ(feed(c, rtp(s)), rtp_check::verdict::ok);
    const rtp_counters &n = c.counters();
    EXPECT_EQ(n.packets, tc.seqs.size());
    EXPECT_EQ(n.gaps, tc.gaps);
    EXPECT_EQ(n.lost, tc.lost);
    EXPECT_EQ(n.reordered, tc.reordered);
    EXPECT_EQ(n.duplicates, tc.duplicates);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpSequence,
    ::testing::Values(sequence_case{"in_order", {1, 2, 3, 4, 5}, 0, 0, 0, 0},
                      sequence_case{"one_lost", {1, 2, 4, 5}, 1, 1, 0, 0},
                      sequence_case{"three_lost_in_one_hole", {1, 5, 6}, 1, 3, 0, 0},
                      sequence_case{"two_holes", {1, 3, 5}, 2, 2, 0, 0},
                      // A swapped pair opens a hole that the late packet closes again.
                      sequence_case{"swapped_pair", {1, 2, 4, 3, 5}, 0, 0, 1, 0},
                      sequence_case{"late_packet_shrinks_hole", {1, 2, 5, 3, 6}, 1, 1, 1, 0},
                      sequence_case{"late_packet_splits_hole", {1, 5, 3}, 2, 2, 1, 0},
                      sequence_case{"late_packets_fill_hole", {1, 5, 3, 2, 4}, 0, 0, 3, 0},
                      sequence_case{"duplicates", {1, 2, 2, 3, 2}, 0, 0, 0, 2},
                      sequence_case{"wrap_around", {65533, 65534, 65535, 0, 1}, 0, 0, 0, 0},
                      sequence_case{"hole_across_wrap", {65534, 65535, 1, 2}, 1, 1, 0, 0},
                      sequence_case{"late_across_wrap", {65535, 1, 0}, 0, 0, 1, 0},
                      // A jump far beyond any plausible loss: a gap, and the count follows
                      // the new numbers instead of counting thousands of packets as lost.
                      sequence_case{"jump", {1, 2, 20000, 20001}, 1, 0, 0, 0}),
    [](const ::testing::TestParamInfo<sequence_case> &info) { return std::string(info.param.name); });

TEST(RtpCheck, RefusesOtherVersionsAndTruncatedHeaders) {
    rtp_check c;
    c.reset(codec_kind::h264, true, 90000, 0);
    bytes v1 = rtp(1);
    v1[0] = 0x40;
    EXPECT_EQ(feed(c, v1), rtp_check::verdict::bad_version);
    EXPECT_EQ(feed(c, bytes(11, 0x80)), rtp_check::verdict::malformed);
    bytes csrc = rtp(2);
    csrc[0] = 0x83;  // three CSRCs announced, none there
    EXPECT_EQ(feed(c, csrc), rtp_check::verdict::malformed);
    bytes ext = rtp(3, 0, false, {0xBE, 0xDE, 0x00, 0x04});  // extension of 16 bytes, none there
    ext[0] = 0x90;
    EXPECT_EQ(feed(c, ext), rtp_check::verdict::malformed);
    bytes pad = rtp(4, 0, false, {0x41, 0x09});  // 9 bytes of padding in a 2-byte payload
    pad[0] = 0xA0;
    EXPECT_EQ(feed(c, pad), rtp_check::verdict::malformed);
    EXPECT_EQ(c.counters().bad_version, 1u);
    EXPECT_EQ(c.counters().malformed, 4u);
    EXPECT_FALSE(c.started());
    // Header extension and padding that fit are skipped to reach the payload.
    bytes good = rtp(5, 0, true, {0xBE, 0xDE, 0x00, 0x01, 0, 0, 0, 0, 0x65, 0x88, 0x00, 0x02});
    good[0] = 0xB0;
    EXPECT_EQ(feed(c, good), rtp_check::verdict::ok);
    EXPECT_FALSE(c.counters().bad_start);
    EXPECT_EQ(c.counters().key_frames, 1u);
}

struct ts_case {
    const char *name;
    bool video;
    std::vector<std::tuple<uint16_t, uint32_t, bool>> packets;  // seq, timestamp, marker
    uint64_t ts_errors, marker_splits;
};

class RtpTimestamps : public ::testing::TestWithParam<ts_case> {};

TEST_P(RtpTimestamps, AccessUnitsKeepOneTimestampUpToTheMarker) {
    const ts_case &tc = GetParam();
    rtp_check c;
    c.reset(codec_kind::other, tc.video, 90000, 0);
    for (auto [seq, ts, marker] : tc.packets) feed(c, rtp(seq, ts, marker));
    EXPECT_EQ(c.counters().ts_errors, tc.ts_errors);
    EXPECT_EQ(c.counters().marker_splits, tc.marker_splits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpTimestamps,
    ::testing::Values(
        ts_case{"consistent", true, {{1, 100, false}, {2, 100, true}, {3, 3700, false}, {4, 3700, true}}, 0, 0},
        ts_case{"changed_before_marker", true, {{1, 100, false}, {2, 3700, true}}, 1, 0},
        ts_case{"same_timestamp_after_marker", true, {{1, 100, true}, {2, 100, true}}, 0, 1},
        // After a lost packet nothing is known about the access unit boundary.
        ts_case{"not_judged_across_a_gap", true, {{1, 100, false}, {3, 3700, true}}, 0, 0},
        // Audio packets each carry their own time and usually no marker.
        ts_case{"audio_not_checked", false, {{1, 160, false}, {2, 320, false}}, 0, 0}),
    [](const ::testing::TestParamInfo<ts_case> &info) { return std::string(info.param.name); });

struct start_case {
    const char *name;
    std::vector<bytes> payloads;  // consecutive packets
    bool bad_start;
    int key_packet;  // index of the packet that carries the first IDR start, -1 for none
};

class H264Start : public ::testing::TestWithParam<start_case> {};

TEST_P(H264Start, StreamMustBeginWithAKeyFrame) {
    const start_case &tc = GetParam();
    rtp_check c;
    c.reset(codec_kind::h264, true, 90000, 1000);
    for (size_t i = 0; i < tc.payloads.size(); ++i)
        feed(c, rtp(static_cast<uint16_t>(i + 7), 9000, i + 1 == tc.payloads.size(), tc.payloads[i]),
             2000 + 10 * static_cast<int64_t>(i));
    EXPECT_EQ(c.counters().bad_start, tc.bad_start);
    EXPECT_EQ(c.first_key_us(), tc.key_packet < 0 ? -1 : 1000 + 10 * tc.key_packet);
    EXPECT_EQ(c.counters().key_frames, tc.key_packet < 0 ? 0u : 1u);
}

const bytes sps = {0x67, 0x42, 0xC0, 0x1E};
const bytes pps = {0x68, 0xCE, 0x3C, 0x80};

bytes stap_a(std::initializer_list<bytes> units) {
    bytes p = {0x78};
    for (const bytes &u : units) {
        p.push_back(static_cast<uint8_t>(u.size() >> 8));
        p.push_back(static_cast<uint8_t>(u.size()));
        p.insert(p.end(), u.begin(), u.end());
    }
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H264Start,
    ::testing::Values(
        start_case{"single_idr", {{0x65, 0x88, 0x84}}, false, 0},
        start_case{"stap_a_with_idr", {stap_a({sps, pps, {0x65, 0x88}})}, false, 0},
        start_case{"parameter_sets_then_fu_a_idr", {stap_a({sps, pps}), {0x7C, 0x85, 0x88}, {0x7C, 0x45, 0x00}}, false, 1},
        start_case{"fu_a_idr_start", {{0x7C, 0x85, 0x88}}, false, 0},
        start_case{"delimiter_sei_then_idr", {{0x09, 0xF0}, {0x06, 0x05}, {0x65, 0x88}}, false, 2},
        start_case{"fu_a_continuation", {{0x7C, 0x05, 0x88}, {0x7C, 0x45, 0x88}}, true, -1},
        start_case{"non_idr_slice", {{0x41, 0x9A}}, true, -1},
        start_case{"parameter_sets_then_non_idr", {stap_a({sps, pps}), {0x41, 0x9A}}, true, -1},
        // The stream started wrong; the key frame that comes later is still timed.
        start_case{"late_key_frame", {{0x41, 0x9A}, {0x65, 0x88}}, true, 1}),
    [](const ::testing::TestParamInfo<start_case> &info) { return std::string(info.param.name); });

TEST(RtpCheck, CountsOneKeyFrameForAllSlicesOfAnAccessUnit) {
    rtp_check c;
    c.reset(codec_kind::h264, true, 90000, 0);
    feed(c, rtp(1, 100, false, {0x65, 0x88}));
    feed(c, rtp(2, 100, true, {0x65, 0x01}));
    feed(c, rtp(3, 3700, true, {0x41, 0x9A}));
    feed(c, rtp(4, 7300, true, stap_a({sps, pps, {0x65, 0x88}})));
    EXPECT_EQ(c.counters().key_frames, 2u);
}

TEST(RtpCheck, NewSourceStartsTheSequenceOver) {
    rtp_check c;
    c.reset(codec_kind::other, false, 8000, 0);
    c.expect_ssrc(0x11223344);
    feed(c, rtp(1));
    feed(c, rtp(2));
    feed(c, rtp(900, 0, false, {0x41}, 0x55667788));
    feed(c, rtp(901, 0, false, {0x41}, 0x55667788));
    EXPECT_EQ(c.counters().ssrc_changes, 1u);
    EXPECT_EQ(c.counters().gaps, 0u);
    EXPECT_FALSE(c.counters().ssrc_differs);
    EXPECT_EQ(c.ssrc(), 0x55667788u);

    rtp_check d;
    d.reset(codec_kind::other, false, 8000, 0);
    d.expect_ssrc(0x01020304);
    feed(d, rtp(1));
    EXPECT_TRUE(d.counters().ssrc_differs);
}

TEST(RtpCheck, ReportBlockCarriesLossAndJitter) {
    rtp_check c;
    c.reset(codec_kind::other, false, 8000, 0);
    // 20 ms packets of 160 samples; packet 3 is lost and packet 5 comes 10 ms late.
    feed(c, rtp(1, 0), 0);
    feed(c, rtp(2, 160), 20000);
    feed(c, rtp(4, 480), 60000);
    rr_block b;
    c.report(b);
    EXPECT_EQ(b.ssrc, 0x11223344u);
    EXPECT_EQ(b.extended_max_seq, 4u);
    EXPECT_EQ(b.cumulative_lost, 1);
    EXPECT_EQ(b.fraction_lost, 256 / 4);
    EXPECT_EQ(b.jitter, 0u);
    feed(c, rtp(5, 640), 90000);
    c.report(b);
    EXPECT_EQ(b.fraction_lost, 0);
    EXPECT_EQ(b.cumulative_lost, 1);
    EXPECT_EQ(b.jitter, 80u / 16);  // |D| = 80 timestamp units, J += (|D| - J) / 16
    // Across the wrap the extended number counts the cycle.
    rtp_check w;
    w.reset(codec_kind::other, false, 8000, 0);
    feed(w, rtp(65535));
    feed(w, rtp(0));
    feed(w, rtp(1));
    w.report(b);
    EXPECT_EQ(b.extended_max_seq, 65536u + 1);
    EXPECT_EQ(b.cumulative_lost, 0);
}

TEST(RtpCheck, LongestStallIsTheLongestSilenceAfterTheFirstPacket) {
    rtp_check c;
    // The wait for the first packet is no stall (that is the time to the first key frame).
    c.reset(codec_kind::other, false, 8000, 0);
    c.end_receiving(5000000);
    EXPECT_EQ(c.counters().longest_stall_us, 0);
    feed(c, rtp(1, 0), 3000000);
    feed(c, rtp(2, 160), 3020000);
    feed(c, rtp(3, 320), 3720000);  // 700 ms without a packet
    feed(c, rtp(3, 320), 3730000);  // a duplicate still shows that packets flow
    feed(c, rtp(4, 480), 4230000);
    EXPECT_EQ(c.counters().longest_stall_us, 700000);
    // Silence up to the end of receiving counts as well, once it is the longest.
    c.end_receiving(4500000);
    EXPECT_EQ(c.counters().longest_stall_us, 700000);
    c.end_receiving(5230000);
    EXPECT_EQ(c.counters().longest_stall_us, 1000000);
    // A new stream starts without a stall.
    c.reset(codec_kind::other, false, 8000, 0);
    EXPECT_EQ(c.counters().longest_stall_us, 0);
    feed(c, rtp(9, 0), 100);
    EXPECT_EQ(c.counters().longest_stall_us, 0);
}

}  // namespace
}  // namespace zmr::load
