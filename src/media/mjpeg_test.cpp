// MJPEG packetizers through the real RTP send path: frames cut by the three senders are sent by
// the fan-out to a hand-made session over a real UDP socket and compared datagram by datagram
// (RFC 2435 main, restart marker and quantization table headers, fragment sizes and offsets,
// marker, key-frame gate); chip-variant headers that do not hold what their parse looks for are
// refused with one log line; channel values that break RFC 2435 are refused before they apply.
#include "media/mjpeg.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/zmr_rtsp_adapters.h"
#include "rtp/rtp_test_util.h"
#include "support/h264_clip.h"
#include "support/log_capture.h"
#include "support/media_samples.h"

namespace {

using namespace zmr_rtp_test;

constexpr uint32_t frame_time = 0x01020304;

bytes to_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }
std::string to_string(const bytes &b) { return std::string(b.begin(), b.end()); }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The main JPEG header of RFC 2435 3.1.
bytes main_header(uint8_t type_specific, uint32_t offset, uint8_t type, uint8_t q, unsigned width, unsigned height) {
    return {type_specific,
            static_cast<uint8_t>(offset >> 16),
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset),
            type,
            q,
            static_cast<uint8_t>(width / 8),
            static_cast<uint8_t>(height / 8)};
}

// A channel with an MJPEG video track and one playing UDP session on it.
class MjpegPacketizer : public ::testing::Test {
protected:
    void SetUp() override {
        media[0] = make_media(26);
        url.url = const_cast<char *>("/mjpeg");
        url.media = media;
        url.media_count = 3;
        session.use_udp(rx.endpoint);
        session.session().need_key_frame = 0;
        session.play();
        still = zmr_test::parse_jpeg(zmr_test::read_file(zmr_test::sample_path("still_restart.jpg")));
        ASSERT_TRUE(still.ok()) << "samples/still_restart.jpg";
        ASSERT_EQ(still.restart_interval, 20u);
    }

    void configure(unsigned type, unsigned q, unsigned type_specific = 0, unsigned width = 320, unsigned height = 240) {
        data.jpeg_type = type;
        data.jpeg_quantization = q;
        data.jpeg_type_specific = type_specific;
        data.jpeg_width = width;
        data.jpeg_height = height;
    }

    int send(zm_send_t sender, const bytes &frame, int key_frame = 1) {
        return sender(&url, &data, reinterpret_cast<const char *>(frame.data()),
                      static_cast<unsigned int>(frame.size()), frame_time, 512, key_frame);
    }

    std::vector<rtp_packet> received(size_t n) {
        std::vector<rtp_packet> out;
        for (size_t i = 0; i < n; ++i) {
            const bytes b = rx.next();
            if (b.empty()) break;
            out.push_back(parse(b));
        }
        EXPECT_EQ(rx.pending(), 0) << "more datagrams than expected";
        return out;
    }

    // A chip frame of `still` whose scan data is `scan_size` patterned bytes.
    bytes chip_frame(bool dm36x, size_t scan_size, unsigned restart_interval = 20) {
        zmr_test::jpeg_parts j = still;
        j.scan = to_string(pattern(scan_size, 9));
        j.restart_interval = restart_interval;
        return to_bytes(dm36x ? zmr_test::dm36x_frame(j) : zmr_test::asc885x_frame(j));
    }
    bytes luma() const { return to_bytes(still.luma); }
    bytes chroma() const { return to_bytes(still.chroma); }

    rtp_media_t media[3] = {};
    rtsp_url_t url{};
    zm_url_data_t data{};
    udp_receiver rx;
    rtp_session_fixture session{&media[0], 0x0BADCAFE};
    zmr_test::jpeg_parts still;
};

TEST_F(MjpegPacketizer, GenericFrameGoesInFragmentsOfOneSize) {
    configure(1, 50, 7);
    const bytes scan = pattern(3000);
    session.session().need_key_frame = 1;
    // Not flagged by the host: a session waiting for a key frame gets none of it.
    ASSERT_EQ(send(zm_send_mjpeg, scan, 0), 0);
    EXPECT_EQ(rx.pending(), 0);

    ASSERT_EQ(send(zm_send_mjpeg, scan, 1), 0);
    const std::vector<rtp_packet> got = received(3);
    ASSERT_EQ(got.size(), 3u);
    const struct {
        uint32_t offset;
        size_t len;
    } expected[] = {{0, 1000}, {1000, 1000}, {2000, 1000}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].pt, 26);
        EXPECT_EQ(got[i].ts, frame_time);
        EXPECT_EQ(got[i].marker, i == 2);
        if (i > 0) {
            EXPECT_EQ(got[i].seq, static_cast<uint16_t>(got[i - 1].seq + 1));
        }
        const auto from = scan.begin() + expected[i].offset;
        EXPECT_EQ(got[i].payload, cat({main_header(7, expected[i].offset, 1, 50, 320, 240),
                                      bytes(from, from + static_cast<long>(expected[i].len))}));
    }
}

TEST_F(MjpegPacketizer, Dm36xFrameCarriesRestartAndTableHeadersOnTheFirstPacket) {
    configure(65, 128);
    // 2000 bytes of scan data behind a 144-byte first header and 12-byte later ones: two
    // packets of one size (1078 bytes of payload), the first with 132 bytes less scan data.
    ASSERT_EQ(send(zm_send_mjpeg_dm36x, chip_frame(true, 2000), 0), 0);
    const std::vector<rtp_packet> got = received(2);
    ASSERT_EQ(got.size(), 2u);
    const bytes scan = pattern(2000, 9);
    const bytes restart = {0x00, 0x14, 0xFF, 0xFF};  // interval 20, F = L = 1, count 0x3FFF
    EXPECT_EQ(got[0].payload, cat({main_header(0, 0, 65, 128, 320, 240), restart, {0, 0, 0, 128}, luma(), chroma(),
                                   bytes(scan.begin(), scan.begin() + 934)}));
    EXPECT_FALSE(got[0].marker);
    EXPECT_EQ(got[1].payload, cat({main_header(0, 934, 65, 128, 320, 240), restart, bytes(scan.begin() + 934, scan.end())}));
    EXPECT_EQ(got[0].payload.size(), got[1].payload.size());
    EXPECT_TRUE(got[1].marker);

    // 1000 bytes fit the first packet whole.
    ASSERT_EQ(send(zm_send_mjpeg_dm36x, chip_frame(true, 1000)), 0);
    const std::vector<rtp_packet> one = received(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].payload.size(), 144u + 1000u);
    EXPECT_TRUE(one[0].marker);
}

// Regression: a DM36x frame without a restart interval went out with an interval of 0 under
// type 65, which promises restart markers that the scan does not have.
TEST_F(MjpegPacketizer, Dm36xFrameWithoutRestartIntervalGoesWithoutRestartHeaderAndTypeOne) {
    configure(65, 255);
    ASSERT_EQ(send(zm_send_mjpeg_dm36x, chip_frame(true, 1500, 0)), 0);
    const std::vector<rtp_packet> got = received(2);
    ASSERT_EQ(got.size(), 2u);
    const bytes scan = pattern(1500, 9);
    // First header 140 bytes, later ones 8: two packets of 824 payload bytes.
    EXPECT_EQ(got[0].payload,
              cat({main_header(0, 0, 1, 255, 320, 240), {0, 0, 0, 128}, luma(), chroma(), bytes(scan.begin(), scan.begin() + 684)}));
    EXPECT_EQ(got[1].payload, cat({main_header(0, 684, 1, 255, 320, 240), bytes(scan.begin() + 684, scan.end())}));
}

TEST_F(MjpegPacketizer, Asc885xFrameTakesItsTablesAndEveryFrameIsAKeyFrame) {
    configure(1, 255);
    session.session().need_key_frame = 1;
    ASSERT_EQ(send(zm_send_mjpeg_asc885x, chip_frame(false, 500), 0), 0);
    std::vector<rtp_packet> got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, cat({main_header(0, 0, 1, 255, 320, 240), {0, 0, 0, 128}, luma(), chroma(), pattern(500, 9)}));

    // A header whose DQT holds only the luminance table (the segment 65 bytes shorter, a
    // comment segment making up the fixed length) sends that table twice.
    const std::string dqt_luma = std::string("\xFF\xDB\x00\x43\x00", 5) + still.luma;
    std::string comment = std::string("\xFF\xFE\x00\x3F", 4) + std::string(61, 'c');
    const std::string header = std::string("\xFF\xD8", 2) + dqt_luma + comment + "\xFF\xC4" +
                               std::string(1, static_cast<char>((still.huffman.size() + 2) >> 8)) +
                               std::string(1, static_cast<char>((still.huffman.size() + 2) & 0xFF)) + still.huffman +
                               still.sof0 + still.sos;
    ASSERT_EQ(header.size(), static_cast<size_t>(MJPEG_ASC885X_HEADER));
    ASSERT_EQ(send(zm_send_mjpeg_asc885x, cat({to_bytes(header), pattern(100, 2)})), 0);
    got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, cat({main_header(0, 0, 1, 255, 320, 240), {0, 0, 0, 128}, luma(), luma(), pattern(100, 2)}));
}

// Regression: chip-variant frames were parsed at fixed offsets whatever they held, read past
// the end of short frames, took any table segment and reported on standard error.
TEST_F(MjpegPacketizer, ChipFramesThatDoNotHoldTheirHeaderAreRefusedWithOneLogLine) {
    configure(65, 255);
    const bytes good = chip_frame(true, 300);
    const auto at = [](bytes f, size_t pos, std::initializer_list<uint8_t> b) {
        for (uint8_t v : b) f[pos++] = v;
        return f;
    };
    const struct {
        const char *name;
        zm_send_t sender;
        bytes frame;
        const char *why;
    } cases[] = {
        {"only the DM36x header", zm_send_mjpeg_dm36x, bytes(good.begin(), good.begin() + 613), "not longer than its fixed header"},
        {"shorter than the header", zm_send_mjpeg_dm36x, bytes(good.begin(), good.begin() + 40), "not longer than its fixed header"},
        {"no DQT at 20", zm_send_mjpeg_dm36x, at(good, 21, {0xC4}), "no quantization table segment at offset 20"},
        {"no SOF0 at 574", zm_send_mjpeg_dm36x, at(good, 575, {0xC2}), "no SOF0 segment at offset 574"},
        {"16-bit table", zm_send_mjpeg_dm36x, at(good, 24, {0x10}), "16-bit precision"},
        {"table id 2", zm_send_mjpeg_dm36x, at(good, 89, {0x02}), "id other than 0"},
        {"table id twice", zm_send_mjpeg_dm36x, at(good, 89, {0x00}), "given twice"},
        {"odd DQT length", zm_send_mjpeg_dm36x, at(good, 22, {0x00, 0x83}), "not one or two 8-bit tables"},
        {"DQT beyond the header", zm_send_mjpeg_dm36x, at(good, 22, {0x02, 0x60}), "cut off by the end of the header"},
        {"DRI of a wrong length", zm_send_mjpeg_dm36x, at(good, 595, {0x00, 0x05}), "restart interval segment"},
        {"only the ASC885x header", zm_send_mjpeg_asc885x, bytes(good.begin(), good.begin() + 589), "not longer than its fixed header"},
        {"ASC885x without SOF0", zm_send_mjpeg_asc885x, at(chip_frame(false, 300), 557, {0xC1}), "no SOF0"},
        {"ASC885x without DQT", zm_send_mjpeg_asc885x, at(chip_frame(false, 300), 3, {0xFE}), "no luminance"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zmr_test::log_capture log;
        errno = 0;
        EXPECT_EQ(send(c.sender, c.frame), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.count("refused"), 1) << log.text();
        EXPECT_TRUE(log.contains(c.why)) << log.text();
        EXPECT_EQ(rx.pending(), 0);
    }
    // The untouched frame goes.
    EXPECT_EQ(send(zm_send_mjpeg_dm36x, good), 0);
    EXPECT_EQ(received(1).size(), 1u);
}

TEST_F(MjpegPacketizer, EmptyAndOversizedFramesAreRefused) {
    configure(1, 50);
    const bytes huge(MJPEG_MAX_FRAME + 1, 0);
    EXPECT_EQ(send(zm_send_mjpeg, huge), -1);
    EXPECT_EQ(send(zm_send_mjpeg_asc885x, huge), -1);
    EXPECT_EQ(send(zm_send_mjpeg_dm36x, huge), -1);
    EXPECT_EQ(send(zm_send_mjpeg, bytes()), -1);
    EXPECT_EQ(rx.pending(), 0);
}

TEST(MjpegChannel, SenderFollowsTypeAndQ) {
    EXPECT_EQ(zm_mjpeg_sender(65, 255), zm_send_mjpeg_dm36x);
    EXPECT_EQ(zm_mjpeg_sender(65, 128), zm_send_mjpeg_dm36x);
    EXPECT_EQ(zm_mjpeg_sender(1, 255), zm_send_mjpeg_asc885x);
    EXPECT_EQ(zm_mjpeg_sender(0, 80), zm_send_mjpeg);
}

// Values that break RFC 2435 are refused with EINVAL by the check that start-up and
// reconfiguration share, before anything is applied.
TEST(MjpegChannel, ValuesThatBreakRtpJpegAreRefused) {
    const struct {
        unsigned width, height, type, q;
        bool ok;
    } cases[] = {
        {1920, 1080, 1, 80, true},   {2040, 2040, 0, 1, true},    {320, 240, 1, 99, true},
        {320, 240, 65, 128, true},   {320, 240, 65, 255, true},   {320, 240, 1, 255, true},
        {2048, 240, 1, 80, false},   {320, 2048, 1, 80, false},   {0, 240, 1, 80, false},
        {322, 240, 1, 80, false},    {320, 240, 1, 0, false},     {320, 240, 1, 100, false},
        {320, 240, 1, 128, false},   {320, 240, 65, 99, false},   {320, 240, 65, 127, false},
        {320, 240, 64, 80, false},   {320, 240, 64, 255, false},  {320, 240, 256, 80, false},
        {320, 240, 1, 256, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " type " << c.type << " Q " << c.q);
        errno = 0;
        EXPECT_EQ(zm_mjpeg_check(c.width, c.height, c.type, c.q), c.ok ? 0 : -1);
        if (!c.ok) {
            EXPECT_EQ(errno, EINVAL);
        }

        zmr_rtsp_ch_params_t ch{};
        ch.name = const_cast<char *>("/mjpeg");
        ch.video_format = ZM_VIDEO_MJPEG;
        ch.jpeg_width = c.width;
        ch.jpeg_height = c.height;
        ch.jpeg_type = c.type;
        ch.jpeg_quantization = c.q;
        zmr_test::log_capture log;
        EXPECT_EQ(zmr_check_ch_params(3, &ch), c.ok ? 0 : -1);
        EXPECT_EQ(log.count("ZMR_RTSP channel 3: invalid MJPEG parameters"), c.ok ? 0 : 1);
    }
}

}  // namespace
