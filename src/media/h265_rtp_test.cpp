// H.265 packetizer through the real RTP send path: each frame is cut by zm_send_h265, sent by
// the RTP fan-out to a hand-made session over a real UDP socket, and the datagrams are compared
// one by one with golden payloads (single NAL unit, aggregation and fragmentation packets),
// markers and the IRAP gate; the SPS reader on the clip's real SPS and on hostile ones; and the
// parameter sets kept from the frames.
#include "media/h265_rtp.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtp_test_util.h"
#include "support/packetizer_fixture.h"

namespace {

using namespace zmr_rtp_test;
using namespace zmr_test;

constexpr uint32_t test_ssrc = 0x0BADCAFE;
constexpr uint16_t first_seq = 2000;
constexpr uint32_t frame_time = 0x01020304;

// NAL unit header (H.265 7.3.1.2): | F | type (6) | layer id (6) | temporal id + 1 (3) |
bytes header(unsigned type, unsigned layer = 0, unsigned tid = 1) {
    return {static_cast<uint8_t>((type << 1) | (layer >> 5)), static_cast<uint8_t>(((layer & 31) << 3) | tid)};
}

// A unit of `size` bytes from its header on; the body is a pattern without zero bytes, so
// that no start code can appear in it.
bytes unit(unsigned type, size_t size, unsigned layer = 0, unsigned tid = 1, unsigned seed = 3) {
    bytes u = header(type, layer, tid);
    bytes body = pattern(size - 2, seed);
    for (uint8_t &b : body) b = static_cast<uint8_t>(b | 0x10);
    u.insert(u.end(), body.begin(), body.end());
    return u;
}

const bytes four = {0, 0, 0, 1};
const bytes three = {0, 0, 1};

// Units behind 4-byte start codes.
bytes frame_of(std::initializer_list<bytes> units) {
    bytes f;
    for (const bytes &u : units) f = cat({f, four, u});
    return f;
}

// Aggregation packet (RFC 7798 4.4.2): header type 48 with the lowest layer id and temporal
// id of the units, then per unit a 16-bit size and the unit.
expected_packet ap(std::initializer_list<bytes> units, bool marker) {
    unsigned layer = 63, tid = 7;
    for (const bytes &u : units) {
        layer = std::min<unsigned>(layer, ((u[0] & 1u) << 5) | (u[1] >> 3));
        tid = std::min<unsigned>(tid, u[1] & 7u);
    }
    bytes p = header(48, layer, tid);
    for (const bytes &u : units) p = cat({p, {static_cast<uint8_t>(u.size() >> 8), static_cast<uint8_t>(u.size())}, u});
    return {marker, p};
}

// Fragmentation units (4.4.3) of `u` with fragments of the given sizes: payload header type
// 49 with the unit's F, layer id and temporal id; FU header S, E and the unit's type.
std::vector<expected_packet> fu(const bytes &u, std::initializer_list<size_t> sizes, bool marker_on_last) {
    return fragments(u, 2, sizes, marker_on_last, [&u](bool first, bool last) {
        return bytes{static_cast<uint8_t>((u[0] & 0x81) | (49 << 1)), u[1],
                     static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | ((u[0] >> 1) & 0x3F))};
    });
}

// An H.265 video track with one playing UDP session on it.
class H265Packetizer : public packetizer_fixture {
protected:
    H265Packetizer() : packetizer_fixture("/h265", first_seq, test_ssrc, frame_time) {}

    void SetUp() override {
        packetizer_fixture::SetUp();
        // Most frames here hold no IRAP picture; the gate has a test of its own.
        session.session().need_key_frame = 0;
    }

    int send(const bytes &frame) {
        return zm_send_h265(&url, &data, reinterpret_cast<const char *>(frame.data()),
                            static_cast<unsigned int>(frame.size()), frame_time, 512, 0);
    }
};

const bytes vps = unit(32, 24, 0, 1, 1);
const bytes sps = unit(33, 42, 0, 1, 2);
const bytes pps = unit(34, 7, 0, 1, 4);

TEST_F(H265Packetizer, FramesBecomeGoldenPackets) {
    const bytes trail = unit(1, 100);
    const bytes idr = unit(19, 3000);
    const bytes exactly = unit(1, 1400);
    const bytes one_more = unit(1, 1401);
    const bytes high_layer = unit(1, 2000, 33, 5);
    const bytes slice_a = unit(19, 2000, 0, 1, 5), slice_b = unit(19, 1500, 0, 1, 6);
    const bytes ap_half = unit(39, 697), ap_half_more = unit(39, 698);
    std::vector<bytes> tiny;
    bytes sixteen;
    for (unsigned i = 0; i < 16; ++i) {
        tiny.push_back(unit(1, 3, 0, 1, i));
        sixteen = cat({sixteen, four, tiny.back()});
    }
    const struct {
        const char *name;
        bytes frame;
        std::vector<expected_packet> packets;
    } cases[] = {
        {"SingleNalUnitPacketIsTheUnitWithItsTwoByteHeader", frame_of({trail}), {{true, trail}}},
        {"ParameterSetsAggregateInFrontOfAFragmentedIrapPicture", frame_of({vps, sps, pps, idr}),
         join({{ap({vps, sps, pps}, false)}, fu(idr, {1000, 1000, 998}, true)})},
        {"UnitOfExactlyThePayloadSizeIsOnePacket", frame_of({exactly}), {{true, exactly}}},
        {"OneByteMoreIsTwoFragments", frame_of({one_more}), fu(one_more, {700, 699}, true)},
        {"FragmentsKeepLayerAndTemporalId", frame_of({high_layer}), fu(high_layer, {999, 999}, true)},
        {"AggregateTakesTheLowestLayerAndTemporalId", frame_of({unit(35, 10, 4, 3), unit(39, 10, 2, 6)}),
         {ap({unit(35, 10, 4, 3), unit(39, 10, 2, 6)}, true)}},
        {"AccessUnitOfSeveralSlicesHasOneMarker", frame_of({vps, sps, pps, slice_a, slice_b}),
         join({{ap({vps, sps, pps}, false)}, fu(slice_a, {999, 999}, false), fu(slice_b, {749, 749}, true)})},
        {"AggregateOfExactlyThePayloadSize", frame_of({ap_half, ap_half}), {ap({ap_half, ap_half}, true)}},
        {"AggregateOneByteTooLargeGoesAsSingles", frame_of({ap_half_more, ap_half_more}),
         {{false, ap_half_more}, {true, ap_half_more}}},
        {"AggregatesCloseAtFourteenUnits", sixteen,
         {ap({tiny[0], tiny[1], tiny[2], tiny[3], tiny[4], tiny[5], tiny[6], tiny[7], tiny[8], tiny[9], tiny[10],
              tiny[11], tiny[12], tiny[13]},
             false),
          ap({tiny[14], tiny[15]}, true)}},
        {"ThreeAndFourByteStartCodesMixed", cat({three, vps, four, sps, three, pps, {0xAA, 0, 0}, three, trail}),
         {ap({vps, sps, cat({pps, {0xAA, 0}}), trail}, true)}},
        {"GarbageInFrontAndAStartCodeAtTheEndAreNoUnits", cat({{0x55, 0x66}, three, trail, four}), {{true, trail}}},
    };
    uint16_t seq = first_seq;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(send(c.frame), 0);
        expect_packets(c.packets, seq);
        seq = static_cast<uint16_t>(seq + c.packets.size());
    }
}

TEST_F(H265Packetizer, HostileFramesAreRefusedWholeWithErrno) {
    bytes forbidden = unit(1, 50);
    forbidden[0] |= 0x80;
    const struct {
        const char *name;
        bytes frame;
        int err;
    } cases[] = {
        {"empty", {}, EINVAL},
        {"no start code", unit(1, 300), EINVAL},
        {"only start codes", cat({four, three, four, three}), EINVAL},
        {"forbidden bit set", frame_of({vps, forbidden}), EBADMSG},
        {"one-byte unit", cat({four, vps, four, {0x02}}), EBADMSG},
        {"temporal id 0", frame_of({unit(1, 40, 0, 0)}), EBADMSG},
        {"aggregation packet type inside the frame", frame_of({unit(48, 40)}), EBADMSG},
        {"fragmentation unit type inside the frame", frame_of({unit(49, 40)}), EBADMSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(send(c.frame), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(zm_send_h265(&url, &data, nullptr, 100, frame_time, 512, 1), -1);
    EXPECT_EQ(rx.pending(), 0);
    EXPECT_EQ(media[0].data.seq, first_seq) << "a refused frame numbered packets";
}

TEST_F(H265Packetizer, WaitingSessionStartsAtTheFirstPacketOfAnIrapPicture) {
    udp_receiver rx_waiting;
    rtp_session_fixture waiting(&media[0], 0x5EED);
    waiting.use_udp(rx_waiting.endpoint);
    waiting.play();
    // Types 16 to 21 (BLA, IDR, CRA) are IRAP pictures; 15 and 22 are not.
    const struct {
        unsigned type;
        bool opens;
    } cases[] = {{1, false}, {15, false}, {22, false}, {16, true}, {19, true}, {21, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        waiting.session().need_key_frame = 1;
        const uint16_t seq = media[0].data.seq;
        ASSERT_EQ(send(frame_of({vps, sps, pps, unit(c.type, 2000)})), 0);
        EXPECT_EQ(received(3, rx).size(), 3u);
        if (!c.opens) {
            EXPECT_EQ(rx_waiting.pending(), 0);
            continue;
        }
        const std::vector<rtp_packet> got = received(3, rx_waiting);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].seq, static_cast<uint16_t>(seq + 1));
        EXPECT_EQ((got[0].payload[0] >> 1) & 0x3F, 48) << "the first packet is the aggregate of the parameter sets";
    }
}

// A bit writer for made-up SPS units: fields MSB first, Exp-Golomb codes, and emulation
// prevention bytes put in as an encoder would.
class sps_writer {
public:
    // Fields wider than 64 bits are written as leading zeros in front of the value.
    sps_writer &u(unsigned bits, uint64_t value) {
        for (unsigned i = bits; i-- > 0;) bit(i < 64 ? (value >> i) & 1 : 0);
        return *this;
    }
    sps_writer &ue(uint64_t value) {
        const uint64_t v = value + 1;
        unsigned len = 0;
        while ((v >> len) > 1) ++len;
        u(len, 0);
        return u(len + 1, v);
    }
    bytes unit() {
        bytes rbsp = bits_;
        if (count_ % 8 != 0) rbsp.back() = static_cast<uint8_t>(rbsp.back() | (0x80 >> (count_ % 8)));
        else rbsp.push_back(0x80);
        bytes out = header(33);
        unsigned zeros = 0;
        for (uint8_t b : rbsp) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(uint64_t b) {
        if (count_ % 8 == 0) bits_.push_back(0);
        if (b != 0) bits_.back() = static_cast<uint8_t>(bits_.back() | (0x80 >> (count_ % 8)));
        ++count_;
    }
    bytes bits_;
    unsigned count_ = 0;
};

// An SPS up to its picture size: profile, tier and level, `sub_layers` sub-layers (each with
// profile and level present), then the ids and the size.
bytes made_sps(unsigned profile, unsigned tier, unsigned level, uint64_t width, uint64_t height,
               unsigned sub_layers = 1, uint64_t chroma = 1) {
    sps_writer w;
    w.u(4, 0).u(3, sub_layers - 1).u(1, 1);
    w.u(2, 0).u(1, tier).u(5, profile).u(32, 0x60000000u).u(48, 0x900000000000ull).u(8, level);
    for (unsigned i = 0; i + 1 < sub_layers; ++i) w.u(1, 1).u(1, 1);
    if (sub_layers > 1) w.u(2 * (9 - sub_layers), 0);
    for (unsigned i = 0; i + 1 < sub_layers; ++i) w.u(88, 0).u(8, level);
    w.ue(0).ue(chroma);
    if (chroma == 3) w.u(1, 0);
    return w.ue(width).ue(height).unit();
}

// The SPS of samples/clip.h265 (Main) and of the same pattern coded as Main 10.
const bytes clip_sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                        0x00, 0x03, 0x00, 0x3f, 0xa0, 0x05, 0x02, 0x01, 0x69, 0x65, 0x92, 0xa4, 0x93, 0x2b,
                        0xc0, 0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
const bytes main10_sps = {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                          0x00, 0x03, 0x00, 0x3f, 0xa0, 0x05, 0x02, 0x01, 0x69, 0x36, 0x59, 0x2a, 0x49, 0x32,
                          0xbc, 0x05, 0xa0, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x03, 0x03, 0x21};

TEST(H265SpsReader, ReadsProfileTierLevelAndSize) {
    const struct {
        const char *name;
        bytes sps;
        zm_h265_sps_t expected;
    } cases[] = {
        {"the clip's Main SPS", clip_sps, {0, 0, 1, 63, 640, 360}},
        {"Main 10", main10_sps, {0, 0, 2, 63, 640, 360}},
        {"High tier, level 5.1, 4:4:4", made_sps(4, 1, 153, 3840, 2160, 1, 3), {0, 1, 4, 153, 3840, 2160}},
        {"seven sub-layers", made_sps(1, 0, 120, 1920, 1080, 7), {0, 0, 1, 120, 1920, 1080}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zm_h265_sps_t got{};
        const char *why = nullptr;
        ASSERT_EQ(zm_h265_read_sps(c.sps.data(), c.sps.size(), &got, &why), 0) << why;
        EXPECT_EQ(got.profile_space, c.expected.profile_space);
        EXPECT_EQ(got.tier, c.expected.tier);
        EXPECT_EQ(got.profile_idc, c.expected.profile_idc);
        EXPECT_EQ(got.level_idc, c.expected.level_idc);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
    }
}

TEST(H265SpsReader, HostileUnitsAreRefusedWithAReason) {
    bytes eight_layers = clip_sps;
    eight_layers[2] = 0x0F;  // sps_max_sub_layers_minus1 7
    sps_writer long_code;
    long_code.u(4, 0).u(3, 0).u(1, 1).u(2, 0).u(1, 0).u(5, 1).u(32, 0).u(48, 0).u(8, 93).u(40, 0).u(8, 0xFF);
    const struct {
        const char *name;
        bytes sps;
    } cases[] = {
        {"a PPS", pps},
        {"eight sub-layers", eight_layers},
        {"width 0", made_sps(1, 0, 93, 0, 360)},
        {"absurd height", made_sps(1, 0, 93, 640, 1u << 30)},
        {"width just above the limit", made_sps(1, 0, 93, 16385, 360)},
        {"Exp-Golomb code of more than 32 bits", long_code.unit()},
        {"chroma format 4", made_sps(1, 0, 93, 640, 360, 1, 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zm_h265_sps_t got{};
        const char *why = nullptr;
        EXPECT_EQ(zm_h265_read_sps(c.sps.data(), c.sps.size(), &got, &why), -1);
        EXPECT_NE(why, nullptr);
    }
    // Every strict prefix of the real SPS that ends before its picture size is refused.
    for (size_t n = 0; n < 22; ++n) {
        zm_h265_sps_t got{};
        EXPECT_EQ(zm_h265_read_sps(clip_sps.data(), n, &got, nullptr), -1) << n << " bytes";
    }
    zm_h265_sps_t got{};
    EXPECT_EQ(zm_h265_read_sps(made_sps(1, 0, 93, 16384, 16384).data(), made_sps(1, 0, 93, 16384, 16384).size(),
                               &got, nullptr),
              0)
        << "the largest size allowed";
}

// The parameter sets a channel keeps from the frames pushed into it.
class H265ParameterSets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InitializeCriticalSection(&data.h265_lock), 0); }
    void TearDown() override { DeleteCriticalSection(&data.h265_lock); }

    int note(const bytes &frame, int check_only = 0) {
        why = nullptr;
        return zm_h265_note_parameter_sets(&data, frame.data(), frame.size(), check_only, &why);
    }
    bytes kept(int index) const {
        const zm_parameter_set_t &s = data.h265_sets[index];
        return bytes(s.bytes, s.bytes + s.size);
    }

    zm_url_data_t data{};
    const char *why = nullptr;
};

TEST_F(H265ParameterSets, LatestSetsInFrontOfThePicturesAreKept) {
    zm_parameter_set_t out[ZM_H265_PARAMETER_SETS];
    EXPECT_EQ(zm_h265_parameter_sets(&data, out), 0);
    EXPECT_EQ(note(frame_of({unit(1, 500)})), 0) << "a frame without parameter sets";
    EXPECT_EQ(note(frame_of({unit(35, 3), vps, clip_sps, pps, unit(19, 3000)})), 3);
    EXPECT_EQ(kept(ZM_H265_VPS), vps);
    EXPECT_EQ(kept(ZM_H265_SPS), clip_sps);
    EXPECT_EQ(kept(ZM_H265_PPS), pps);
    EXPECT_EQ(zm_h265_parameter_sets(&data, out), 1);

    // A later stream's sets replace them; units behind the first picture are not looked at.
    const bytes pps2 = unit(34, 9, 0, 1, 8);
    EXPECT_EQ(note(frame_of({main10_sps, pps2, unit(19, 100), unit(34, 5)})), 2);
    EXPECT_EQ(kept(ZM_H265_SPS), main10_sps);
    EXPECT_EQ(kept(ZM_H265_PPS), pps2);
    EXPECT_EQ(kept(ZM_H265_VPS), vps);

    zm_h265_forget_parameter_sets(&data);
    EXPECT_EQ(zm_h265_parameter_sets(&data, out), 0);
}

TEST_F(H265ParameterSets, RefusedSetsLeaveTheKeptOnes) {
    ASSERT_EQ(note(frame_of({vps, clip_sps, pps})), 3);
    const bytes big_pps = unit(34, ZM_H265_PARAMETER_SET_MAX + 1);
    const bytes truncated_sps(clip_sps.begin(), clip_sps.begin() + 12);
    const struct {
        const char *name;
        bytes frame;
        int err;
        int index;
    } cases[] = {
        {"a set larger than the SDP takes", frame_of({big_pps, unit(1, 100)}), EMSGSIZE, ZM_H265_PPS},
        {"a truncated SPS", frame_of({truncated_sps, unit(1, 100)}), EBADMSG, ZM_H265_SPS},
        {"an SPS of absurd size", frame_of({made_sps(1, 0, 93, 99999, 360)}), EBADMSG, ZM_H265_SPS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(note(c.frame), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_NE(why, nullptr);
    }
    EXPECT_EQ(kept(ZM_H265_VPS), vps);
    EXPECT_EQ(kept(ZM_H265_SPS), clip_sps);
    EXPECT_EQ(kept(ZM_H265_PPS), pps);
    // The largest set taken.
    const bytes largest = unit(34, ZM_H265_PARAMETER_SET_MAX);
    EXPECT_EQ(note(frame_of({largest}), 1), 1);
    EXPECT_EQ(kept(ZM_H265_PPS), pps) << "a check takes nothing";
    EXPECT_EQ(note(frame_of({largest})), 1);
    EXPECT_EQ(kept(ZM_H265_PPS), largest);
}

}  // namespace
