// AAC packetizer through the real RTP send path: one ADTS frame, one packet with the AU header
// section of RFC 3640 AAC-hbr and the frame behind its ADTS header (7 bytes, or 9 with its CRC);
// frames whose header is wrong are refused; access units longer than a packet are refused.
#include "media/aac_rtp.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <vector>

#include "rtp/rtp_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace zmr_rtp_test;

// An ADTS header for a frame of `length` bytes: AAC LC (profile 1), 48 kHz (index 3), with
// `channels`, and the CRC field when `crc` (then 9 header bytes).
bytes adts(size_t length, unsigned channels = 2, bool crc = false) {
    bytes h(crc ? 9 : 7, 0);
    h[0] = 0xFF;
    h[1] = static_cast<uint8_t>(crc ? 0xF0 : 0xF1);
    h[2] = static_cast<uint8_t>(1 << 6 | 3 << 2 | channels >> 2);
    h[3] = static_cast<uint8_t>((channels & 3) << 6 | ((length >> 11) & 3));
    h[4] = static_cast<uint8_t>(length >> 3);
    h[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);
    h[6] = 0xFC;
    if (crc) {
        h[7] = 0x12;
        h[8] = 0x34;
    }
    return h;
}

bytes frame_of(size_t length, bool crc = false) {
    bytes f = adts(length, 2, crc);
    const bytes data = pattern(length - f.size(), 4);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

class AacPacketizer : public ::testing::Test {
protected:
    void SetUp() override {
        media[1] = make_media(97, 48000);
        url.media = media;
        url.media_count = 3;
        session.use_udp(rx.endpoint);
        session.play();
    }
    int send(const bytes &f) {
        return zm_send_aac(&url, &data, reinterpret_cast<const char *>(f.data()), static_cast<unsigned int>(f.size()),
                           4800, 64, 1);
    }

    rtp_media_t media[3] = {};
    rtsp_url_t url{};
    zm_url_data_t data{};
    udp_receiver rx;
    rtp_session_fixture session{&media[1], 0xA0C};
};

TEST_F(AacPacketizer, OneFrameIsOnePacketWithOneAuHeader) {
    const struct {
        size_t length;
        bool crc;
        bytes au_header;
    } cases[] = {
        {207, false, {0x00, 0x10, 0x06, 0x40}},  // 200 bytes of access unit: 1600 = 200 << 3
        {209, true, {0x00, 0x10, 0x06, 0x40}},   // the same behind a 9-byte header
        {7, false, {0x00, 0x10, 0x00, 0x00}},    // an empty access unit
        {1423, false, {0x00, 0x10, 0x2C, 0x40}}, // the largest that fits: 1416 bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const bytes f = frame_of(c.length, c.crc);
        ASSERT_EQ(send(f), 0);
        const rtp_packet p = parse(rx.next());
        bytes expected = c.au_header;
        expected.insert(expected.end(), f.begin() + (c.crc ? 9 : 7), f.end());
        EXPECT_EQ(p.payload, expected);
        EXPECT_TRUE(p.marker);
        EXPECT_EQ(p.pt, 97);
        EXPECT_EQ(p.ts, 4800u);
    }
}

// Regression: the first 7 bytes were cut off whatever they were, so a frame with a CRC kept
// two header bytes in its access unit and a short frame underflowed its size.
TEST_F(AacPacketizer, FramesWhoseAdtsHeaderIsWrongAreRefused) {
    bytes no_sync = frame_of(100);
    no_sync[1] = 0x71;
    bytes layer = frame_of(100);
    layer[1] = 0xF3;
    bytes rate = frame_of(100);
    rate[2] = static_cast<uint8_t>(1 << 6 | 13 << 2);
    bytes blocks = frame_of(100);
    blocks[6] = 0xFD;
    bytes longer = frame_of(100);
    longer.push_back(0);
    bytes truncated = frame_of(100);
    truncated.resize(60);
    bytes crc_cut = adts(9, 2, true);
    crc_cut.resize(8);
    const struct {
        const char *name;
        bytes frame;
        const char *why;
    } cases[] = {
        {"shorter than the header", bytes{0xFF, 0xF1, 0x4C}, "shorter than an ADTS header"},
        {"CRC header cut", crc_cut, "with CRC"},
        {"no sync word", no_sync, "no ADTS sync word"},
        {"layer 3", layer, "layer"},
        {"reserved rate", rate, "reserved sampling frequency"},
        {"two raw data blocks", blocks, "more than one raw data block"},
        {"bytes behind the frame", longer, "frame length"},
        {"truncated frame", truncated, "frame length"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zmr_test::log_capture log;
        EXPECT_EQ(send(c.frame), -1);
        EXPECT_TRUE(log.contains(c.why)) << log.text();
        EXPECT_EQ(log.count("zm_send_aac"), 1);
        EXPECT_EQ(rx.pending(), 0);
    }
}

TEST_F(AacPacketizer, AccessUnitLongerThanAPacketIsRefused) {
    errno = 0;
    EXPECT_EQ(send(frame_of(1424)), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(rx.pending(), 0);
}

TEST(AacStream, FirstValidFrameIsKept) {
    zm_url_data_t data{};
    const bytes junk = pattern(50);
    zm_aac_note_stream(&data, reinterpret_cast<const char *>(junk.data()), 50);
    EXPECT_EQ(data.aac_stream, 0u);
    bytes mono = adts(7, 1);
    zm_aac_note_stream(&data, reinterpret_cast<const char *>(mono.data()), 7);
    EXPECT_EQ(data.aac_stream, 0x80000000u | 2u << 16 | 3u << 8 | 1u);
    bytes stereo = adts(7, 2);
    zm_aac_note_stream(&data, reinterpret_cast<const char *>(stereo.data()), 7);
    EXPECT_EQ(data.aac_stream & 7u, 1u) << "later frames change nothing";
}

}  // namespace
