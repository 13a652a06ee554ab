// H.264 packetizer through the real RTP send path: each frame is cut by zm_send_h264, sent by
// the RTP fan-out to a hand-made session over a real UDP socket, and the datagrams are compared
// one by one with golden payloads (single NAL unit, STAP-A, FU-A), markers, sequence numbers
// and the key-frame gate.
#include "media/h264_rtp.h"

#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtp_test_util.h"
#include "support/packetizer_fixture.h"

namespace {

using namespace zmr_rtp_test;
using namespace zmr_test;
using namespace std::chrono_literals;

constexpr uint32_t test_ssrc = 0x0BADCAFE;
constexpr uint16_t first_seq = 1000;
constexpr uint32_t frame_time = 0x12345678;

// One NAL unit with its 4-byte start code: header byte, then n patterned bytes.
bytes unit(uint8_t header, size_t n, unsigned seed = 3) {
    bytes u = {0, 0, 0, 1, header};
    const bytes data = pattern(n, seed);
    u.insert(u.end(), data.begin(), data.end());
    return u;
}

bytes without_start_code(const bytes &u) { return bytes(u.begin() + 4, u.end()); }

// The STAP-A payload of the units (each given with its start code).
expected_packet stap_a(std::initializer_list<bytes> units, bool marker) {
    uint8_t nri = 0;
    for (const bytes &u : units) nri = std::max<uint8_t>(nri, u[4] & 0x60);
    bytes p = {static_cast<uint8_t>(nri | 24)};
    for (const bytes &u : units) {
        const size_t n = u.size() - 4;
        p.push_back(static_cast<uint8_t>(n >> 8));
        p.push_back(static_cast<uint8_t>(n));
        p.insert(p.end(), u.begin() + 4, u.end());
    }
    return {marker, p};
}

// The FU-A packets of a unit (with start code) cut into fragments of the given data sizes:
// indicator with the unit's NRI and type 28, FU header S, E and the unit's type.
std::vector<expected_packet> fu_a(const bytes &u, std::initializer_list<size_t> sizes, bool marker_on_last) {
    const uint8_t h = u[4];
    return fragments(u, 5, sizes, marker_on_last, [h](bool first, bool last) {
        return bytes{static_cast<uint8_t>((h & 0x60) | 28),
                     static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (h & 0x1F))};
    });
}

// A channel with an H.264 video track and one playing UDP session on it.
class H264Packetizer : public packetizer_fixture {
protected:
    H264Packetizer() : packetizer_fixture("/h264", first_seq, test_ssrc, frame_time) {}

    int send(const bytes &frame, int key_frame = 1) {
        return zm_send_h264(&url, &data, reinterpret_cast<const char *>(frame.data()),
                            static_cast<unsigned int>(frame.size()), frame_time, 512, key_frame);
    }
};

struct frame_case {
    const char *name;
    bytes frame;
    std::vector<expected_packet> packets;
};

const bytes sps = unit(0x67, 20, 1);
const bytes pps = unit(0x68, 8, 2);
const bytes sei = unit(0x06, 30, 4);

std::vector<frame_case> frame_cases() {
    const bytes tiny_idr = {0, 0, 0, 1, 0x65};
    const bytes slice_100 = unit(0x41, 100);
    const bytes idr_3000 = unit(0x65, 2999);
    const bytes unit_1405 = unit(0x41, 1400);  // 1405 bytes with start code
    const bytes unit_1406 = unit(0x41, 1401);
    const bytes small_slice = unit(0x21, 50);  // NRI 1
    const bytes big_b = unit(0x01, 5000);      // NRI 0, 5000 bytes behind the header
    const bytes unit_4201 = unit(0x41, 4201);
    const bytes three_byte_inside = {0, 0, 0, 1, 0x41, 9, 0, 0, 1, 0x41, 8, 7};
    std::vector<frame_case> cases = {
        {"FiveByteFrameIsOneUnitWithOnlyItsHeader", tiny_idr, {{true, {0x65}}}},
        {"SingleNalUnitPacketIsTheUnitWithoutStartCode", slice_100, {{true, without_start_code(slice_100)}}},
        {"SmallUnitsAggregateIntoOneStapAWithHighestNri", cat({sps, pps, small_slice}),
         {stap_a({sps, pps, small_slice}, true)}},
        // SPS and PPS count 36 bytes; the slice would pass 1399, so it goes on its own, in
        // fragments of 1000, 1000 and 999 bytes; only the last packet has the marker.
        {"KeyFrameBecomesStapAThenFuAWithMarkerOnLast", cat({sps, pps, idr_3000}),
         join({{stap_a({sps, pps}, false)}, fu_a(idr_3000, {1000, 1000, 999}, true)})},
        {"UnitOf1405BytesIsOnePacketOf1401", unit_1405, {{true, without_start_code(unit_1405)}}},
        {"UnitOf1406BytesIsTwoFuAFragmentsOf701And700", unit_1406, fu_a(unit_1406, {701, 700}, true)},
        {"FuAFragmentsCarryNriAndTypeOfTheUnit", big_b, fu_a(big_b, {1250, 1250, 1250, 1250}, true)},
        // As few fragments as 1400 bytes allow, all but the last of one size and the last
        // shorter: one segmented send carries the whole unit.
        {"FuAFragmentsAreOfOneSizeButTheLast", unit_4201, fu_a(unit_4201, {1051, 1051, 1051, 1048}, true)},
        // A unit after a fragmented one: the fragments carry no marker, the last unit does.
        {"MarkerOnlyOnLastUnitAfterFragments", cat({unit_1406, slice_100}),
         join({fu_a(unit_1406, {701, 700}, false), {{true, without_start_code(slice_100)}}})},
        {"GarbageBeforeFirstStartCodeIsSkipped", cat({{0xAA, 0xBB, 0x00, 0x00, 0x01}, slice_100}),
         {{true, without_start_code(slice_100)}}},
        // Regression: only 00 00 00 01 used to separate units, so a 3-byte start code inside a
        // frame glued two units into one packet, and a frame that began with one was refused.
        {"ThreeByteStartCodeInsideAFrameSplitsIt", three_byte_inside,
         {stap_a({{0, 0, 0, 1, 0x41, 9}, {0, 0, 0, 1, 0x41, 8, 7}}, true)}},
        {"ThreeAndFourByteStartCodesMixed",
         cat({{0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {0, 0, 0, 1, 0x65, 4}}),
         {stap_a({{0, 0, 0, 1, 0x67, 1, 2}, {0, 0, 0, 1, 0x68, 3}, {0, 0, 0, 1, 0x65, 4}}, true)}},
        // A zero byte in front of 00 00 01 is the fourth byte of its start code, any other
        // zero stays in the unit before it.
        {"ZerosInFrontOfAStartCodeStayInTheUnitBefore", cat({{0, 0, 1, 0x41, 5, 0, 0, 0, 0, 1, 0x41, 6}}),
         {stap_a({{0, 0, 0, 1, 0x41, 5, 0}, {0, 0, 0, 1, 0x41, 6}}, true)}},
        // Regression: a start code right behind another one made an empty unit whose header
        // byte belonged to the next unit.
        {"EmptyUnitBetweenStartCodesIsDropped", cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, slice_100}),
         {stap_a({sps, slice_100}, true)}},
    };
    return cases;
}

TEST_F(H264Packetizer, FramesBecomeGoldenPackets) {
    uint16_t seq = first_seq;
    for (const frame_case &c : frame_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(send(c.frame), 0);
        expect_packets(c.packets, seq);
        seq = static_cast<uint16_t>(seq + c.packets.size());
        ASSERT_EQ(media[0].data.seq, seq);
    }
}

TEST_F(H264Packetizer, RefusedFramesSendNothing) {
    const struct {
        const char *name;
        bytes frame;
    } cases[] = {
        {"empty", {}},
        {"only a start code", {0, 0, 0, 1}},
        {"four zero bytes", {0, 0, 0, 0}},
        {"no start code", pattern(3000)},
        {"only start codes", {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
        // The search stops 4 bytes before the end: a start code in the last 4 bytes has no unit.
        {"start code at the very end", {0xAA, 0xBB, 0, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(send(c.frame), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(zm_send_h264(&url, &data, nullptr, 100, frame_time, 512, 1), -1);
    EXPECT_EQ(rx.pending(), 0);
    EXPECT_EQ(media[0].data.seq, first_seq) << "a refused frame numbered packets";
}

TEST_F(H264Packetizer, SearchLimits) {
    // Leading search: the first start code at byte 20 is beyond a limit of 16.
    const bytes garbage20 = cat({pattern(20, 9), unit(0x65, 10)});
    for (size_t i = 0; i < 20; ++i) ASSERT_NE(garbage20[i], 1) << "the garbage must hold no start code";
    data.search_max_size = 16;
    EXPECT_EQ(send(garbage20), -1);
    EXPECT_EQ(rx.pending(), 0);
    data.search_max_size = 21;
    EXPECT_EQ(send(garbage20), 0);
    expect_packets({{true, without_start_code(unit(0x65, 10))}}, first_seq);

    // Unit search bounded by size: start codes at or beyond 30 bytes from the first one are
    // not looked at, so the rest of the frame stays in the unit that began before.
    const bytes a = unit(0x67, 25), b = unit(0x68, 10), c = unit(0x65, 10);
    data.search_max_size = 30;  // a at 0, b at 30: b is not found
    uint16_t seq = media[0].data.seq;
    EXPECT_EQ(send(cat({a, b, c})), 0);
    expect_packets({{true, without_start_code(cat({a, b, c}))}}, seq);
    data.search_max_size = 31;  // b at 30 is found, c at 45 is not
    seq = media[0].data.seq;
    EXPECT_EQ(send(cat({a, b, c})), 0);
    expect_packets({stap_a({a, cat({b, c})}, true)}, seq);

    // Unit search bounded by count: SPS, PPS, SEI and slice in three units.
    data.search_max_size = 0;
    data.search_max_frames = 3;
    const bytes slice = unit(0x65, 40);
    seq = media[0].data.seq;
    EXPECT_EQ(send(cat({sps, pps, sei, slice})), 0);
    expect_packets({stap_a({sps, pps, cat({sei, slice})}, true)}, seq);
}

TEST_F(H264Packetizer, AtMost29UnitsAndAtMost14PerStapA) {
    // Thirty 6-byte units: only 29 start codes split, the 29th unit runs to the end. STAP-A
    // aggregates close at 14 units, the most whose pieces the RTP layer takes in one packet.
    std::vector<bytes> units;
    bytes frame;
    for (int i = 0; i < 30; ++i) {
        units.push_back({0, 0, 0, 1, static_cast<uint8_t>(0x41 + (i == 7 ? 0x20 : 0)), static_cast<uint8_t>(i)});
        frame = cat({frame, units.back()});
    }
    const bytes last = cat({units[28], units[29]});
    auto stap_of = [&](size_t from, size_t n, bool marker) {
        bytes p = {static_cast<uint8_t>((from == 0 ? 0x60 : 0x40) | 24)};  // unit 7 has NRI 3
        for (size_t k = from; k < from + n; ++k) {
            p.insert(p.end(), {0, 2});
            p.insert(p.end(), units[k].begin() + 4, units[k].end());
        }
        return expected_packet{marker, p};
    };
    ASSERT_EQ(send(frame), 0);
    expect_packets({stap_of(0, 14, false), stap_of(14, 14, false), {true, without_start_code(last)}}, first_seq);
}

TEST_F(H264Packetizer, WaitingSessionStartsAtFirstPacketOfKeyFrame) {
    udp_receiver rx_waiting;
    rtp_session_fixture waiting(&media[0], 0x5EED);
    waiting.use_udp(rx_waiting.endpoint);
    waiting.play();
    session.session().need_key_frame = 0;

    const bytes idr = cat({sps, pps, unit(0x65, 3000)});
    const bytes p_frame = unit(0x41, 2000);
    // A frame that is not flagged as key frame opens no gate, whatever it holds.
    ASSERT_EQ(send(idr, 0), 0);
    ASSERT_EQ(send(p_frame, 0), 0);
    EXPECT_EQ(received(4 + 2).size(), 6u);
    EXPECT_EQ(rx_waiting.pending(), 0);

    // The key frame reaches the waiting session from its first packet (the STAP-A) on, and so
    // does everything after it.
    const uint16_t seq = media[0].data.seq;
    ASSERT_EQ(send(idr, 1), 0);
    ASSERT_EQ(send(p_frame, 0), 0);
    const std::vector<rtp_packet> got = received(6, rx_waiting);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, static_cast<uint16_t>(seq + 1 + i));
        EXPECT_EQ(got[i].ssrc, 0x5EEDu);
        EXPECT_EQ(got[i].marker, i == 3 || i == 5);
    }
    EXPECT_EQ(got[0].payload[0] & 0x1F, 24) << "the first packet is the STAP-A with SPS and PPS";
    EXPECT_EQ(waiting.session().need_key_frame, 0);
}

TEST_F(H264Packetizer, KeyFrameWhoseFirstPacketIsAFragmentOpensTheGate) {
    session.session().need_key_frame = 1;
    const bytes idr = unit(0x65, 3000);
    ASSERT_EQ(send(idr, 1), 0);
    expect_packets(fu_a(idr, {1000, 1000, 1000}, true), first_seq);
}

// ZMR_H264_DUMMY_FUA sends every frame, whatever it holds, as the FU-A fragments of its bytes
// from the second one on, with indicator and FU header of type 0 and NRI 0.
class H264DummyFuA : public H264Packetizer {
protected:
    void SetUp() override {
        setenv("ZMR_H264_DUMMY_FUA", "1", 1);
        h264_rtp_reset_dummy_fua();
        H264Packetizer::SetUp();
    }
    void TearDown() override {
        unsetenv("ZMR_H264_DUMMY_FUA");
        h264_rtp_reset_dummy_fua();
    }
};

TEST_F(H264DummyFuA, WholeFrameGoesAsFragmentsThatReassembleToIt) {
    const bytes frame = cat({sps, pps, unit(0x65, 3000)});  // 3043 bytes, 3042 sent
    ASSERT_EQ(send(frame), 0);
    const std::vector<rtp_packet> got = received(3);
    const size_t expected_sizes[] = {1014, 1014, 1014};
    ASSERT_EQ(got.size(), 3u);
    bytes rebuilt = {0x00};  // the NAL header a reassembly puts back: NRI 0, type 0
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].payload.size(), expected_sizes[i] + 2);
        EXPECT_EQ(got[i].payload[0], 28);
        EXPECT_EQ(got[i].payload[1], i == 0 ? 0x80 : i == 2 ? 0x40 : 0x00);
        EXPECT_EQ(got[i].marker, i == 2);
        rebuilt.insert(rebuilt.end(), got[i].payload.begin() + 2, got[i].payload.end());
    }
    EXPECT_EQ(rebuilt, frame);

    // Not even a start code is needed; only a frame of 4 bytes or less is refused.
    const bytes garbage = pattern(9, 5);
    ASSERT_EQ(send(garbage), 0);
    const std::vector<rtp_packet> more = received(2);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0].payload, cat({{28, 0x80}, bytes(garbage.begin() + 1, garbage.begin() + 5)}));
    EXPECT_EQ(more[1].payload, cat({{28, 0x40}, bytes(garbage.begin() + 5, garbage.end())}));
    EXPECT_EQ(send({0, 0, 0, 1}), -1);
}

TEST(H264PacketTypes, StapAOfMoreUnitsThanPiecesIsRefusedByTheRtpLayer) {
    // Called directly, an aggregate of 15 units needs 31 pieces: the RTP layer refuses it
    // (the frame walk never builds one).
    rtp_media_t media = make_media(96);
    const bytes u = {0, 0, 0, 1, 0x41, 1};
    const char *buffers[15];
    size_t sizes[15];
    for (int i = 0; i < 15; ++i) {
        buffers[i] = reinterpret_cast<const char *>(u.data());
        sizes[i] = u.size();
    }
    errno = 0;
    EXPECT_EQ(send_stapa_paket(&media, buffers, sizes, 15, 0, 512, 1, 0, 15), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(send_stapa_paket(&media, buffers, sizes, 14, 0, 512, 1, 0, 14), 0);
}

}  // namespace
