// ffmpeg plays the bundled H.264 clip that a pusher thread feeds at 25 fps: ffprobe sees a
// 640x360 H.264 stream; ffmpeg decodes about 25 pictures a second without decoding errors over
// UDP, interleaved TCP written directly and interleaved TCP queued per session, also with two
// clients at once; the first decoded picture is the test pattern; a client that joins in the
// middle of a group of pictures starts at a key frame with its parameter sets; and what ffmpeg
// saves without re-encoding equals, NAL unit for NAL unit, what the host pushed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/clip_fixture.h"
#include "support/process.h"
#include "support/saved_units.h"

namespace zmr_test {
namespace {

// The library with the clip's channel at /clip, and the pusher running from the start.
class ffmpeg_h264_fixture : public clip_fixture {
protected:
    // copy_mode: interleaved TCP packets are queued per session and written by the
    // connection's thread, set before any client connects.
    // tunnel: ffmpeg comes through the HTTP tunnelling port.
    // audio: G.711 beside the pictures.
    void start_ffmpeg_clip(bool copy_mode, bool tunnel = false, bool audio = false) {
        if (!have_program("ffmpeg") || !have_program("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed (scripts/test.sh installs it)";
        if (copy_mode) zmr_set_rtsp_tcp_mode(1);
        if (tunnel) clip_http_port = free_tcp_port();
        clip_fixture::SetUp();
        if (audio) {
            ASSERT_NO_FATAL_FAILURE(start_clip_with_audio("/clip"));
        } else {
            ASSERT_NO_FATAL_FAILURE(start_clip("/clip"));
        }
        ASSERT_EQ(clip_.aus.size(), 250u);
        units_ = clip_.units;
    }

    void TearDown() override {
        clip_fixture::TearDown();
        zmr_set_rtsp_tcp_mode(0);
    }

    std::string url() const {
        return "rtsp://127.0.0.1:" + std::to_string(clip_http_port != 0 ? clip_http_port : port) + "/clip";
    }

    // ffmpeg decodes `seconds` of the video and prints one framecrc line per picture.
    process_result decode(const std::string &transport, int seconds) const {
        return run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-rtsp_transport", transport,
                            "-timeout", "5000000", "-i", url(), "-t", std::to_string(seconds), "-map", "0:v", "-f",
                            "framecrc", "-"},
                           60);
    }

    std::vector<bytes> units_;
};

// Parameterised by "udp", "tcp" (interleaved packets written directly) and "tcp-copy"
// (interleaved packets queued per session), and the same two through the HTTP tunnel
// ("http", "http-copy").
class FfmpegH264 : public ffmpeg_h264_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        const std::string p = GetParam();
        start_ffmpeg_clip(p == "tcp-copy" || p == "http-copy", p.rfind("http", 0) == 0);
    }
    std::string transport() const {
        const std::string p = GetParam();
        return p == "udp" ? "udp" : p.rfind("http", 0) == 0 ? "http" : "tcp";
    }
};

// Checks that do not depend on the transport.
class FfmpegH264Live : public ffmpeg_h264_fixture {
protected:
    void SetUp() override { start_ffmpeg_clip(false); }
};

TEST_F(FfmpegH264Live, ProbeReports640x360H264) {
    const process_result r =
        run_process({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000", "-show_entries",
                     "stream=codec_name,codec_type,width,height", "-of", "compact=p=0", url()},
                    30);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "codec_name=h264|codec_type=video|width=640|height=360\n");
}

TEST_P(FfmpegH264, Decodes5SecondsWithoutErrors) {
    const process_result r = decode(transport(), 5);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // 5 s at 25 fps; ffmpeg's cut at -t may take or leave a picture or two.
    const int frames = framecrc_frames(r.output);
    EXPECT_GE(frames, 120) << r.output;
    EXPECT_LE(frames, 127) << r.output;
    EXPECT_EQ(framecrc_messages(r.output), "");
}

class FfmpegTunnelAudio : public ffmpeg_h264_fixture {
protected:
    void SetUp() override { start_ffmpeg_clip(false, true, true); }
};

// Through the HTTP tunnel ffmpeg decodes both tracks: pictures from the first key frame on and
// every 20 ms audio packet, without a decoding error.
TEST_F(FfmpegTunnelAudio, DecodesPicturesAndAudio) {
    const process_result r =
        run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-rtsp_transport", "http", "-timeout",
                     "5000000", "-i", url(), "-t", "4", "-map", "0", "-f", "framecrc", "-"},
                    60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    int audio = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("1,", 0) == 0) ++audio;
    // 4 s of both from the first key frame on, where both tracks begin: 100 pictures, 200
    // packets, and ffmpeg's cut at -t.
    EXPECT_GE(framecrc_frames(r.output), 85) << r.output;
    EXPECT_GE(audio, 170) << r.output;
    EXPECT_EQ(framecrc_messages(r.output), "");
}

TEST_F(FfmpegH264Live, TwoClientsAtOnceDecode) {
    auto over_udp = std::async(std::launch::async, [&] { return decode("udp", 4); });
    auto over_tcp = std::async(std::launch::async, [&] { return decode("tcp", 4); });
    const process_result results[] = {over_udp.get(), over_tcp.get()};
    for (const process_result &r : results) {
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_GE(framecrc_frames(r.output), 95) << r.output;
        EXPECT_LE(framecrc_frames(r.output), 102) << r.output;
        EXPECT_EQ(framecrc_messages(r.output), "");
    }
}

TEST_F(FfmpegH264Live, FirstPictureShowsTheTestPattern) {
    const temp_file png(".png"), gray("");
    ASSERT_FALSE(png.path().empty());
    ASSERT_FALSE(gray.path().empty());
    const process_result r = run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y",
                                          "-rtsp_transport", "tcp", "-timeout", "5000000", "-i", url(), "-map",
                                          "0:v:0", "-frames:v", "1", "-update", "1", png.path()},
                                         30);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const process_result c = run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y", "-i",
                                          png.path(), "-f", "rawvideo", "-pix_fmt", "gray", gray.path()},
                                         30);
    ASSERT_EQ(c.exit_code, 0) << c.output;
    const bytes pixels = read_file(gray.path());
    ASSERT_EQ(pixels.size(), 640u * 360u);

    // The pattern has bars, gradients and text: about 200 grey levels over the whole range. A
    // blank picture has one level; a picture decoded without its key frame is mostly flat grey.
    std::set<unsigned char> levels;
    double sum = 0, squares = 0;
    for (const char p : pixels) {
        const auto v = static_cast<unsigned char>(p);
        levels.insert(v);
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const double mean = sum / static_cast<double>(pixels.size());
    const double deviation = std::sqrt(squares / static_cast<double>(pixels.size()) - mean * mean);
    EXPECT_GE(levels.size(), 100u);
    EXPECT_LE(*levels.begin(), 40);
    EXPECT_GE(*levels.rbegin(), 215);
    EXPECT_GE(deviation, 30.0);
}

TEST_P(FfmpegH264, JoinInMidGroupStartsAtKeyFrame) {
    // Key frames come once a second; joining 300 to 700 ms after the pusher started puts the
    // join between two of them. The delay only places the join, nothing waits on it.
    std::mt19937 random(std::random_device{}());
    const int delay_ms = std::uniform_int_distribution<int>(300, 700)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    process_result r;
    const std::vector<bytes> got = ffmpeg_saved_units(url(), transport(), 2, "h264", true, 30, &r);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    size_t first_vcl = 0;
    while (first_vcl < got.size() && (nal_type(got[first_vcl]) < 1 || nal_type(got[first_vcl]) > 5)) ++first_vcl;
    ASSERT_LT(first_vcl, got.size()) << "no picture saved after joining " << delay_ms << " ms in: " << r.output;
    EXPECT_EQ(nal_type(got[first_vcl]), 5) << "joined " << delay_ms << " ms in";
    bool sps = false, pps = false;
    for (size_t i = 0; i < first_vcl; ++i) {
        sps = sps || nal_type(got[i]) == 7;
        pps = pps || nal_type(got[i]) == 8;
    }
    EXPECT_TRUE(sps) << "no SPS before the first picture; joined " << delay_ms << " ms in";
    EXPECT_TRUE(pps) << "no PPS before the first picture; joined " << delay_ms << " ms in";
}

TEST_P(FfmpegH264, CopiedStreamEqualsPushedUnits) {
    process_result r;
    const std::vector<bytes> got = ffmpeg_saved_units(url(), transport(), 4, "h264", false, 60, &r);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ASSERT_GT(got.size(), 50u) << r.output;

    // The stream starts at a key frame: find it among the pushed units by its IDR slice, and
    // begin both at the SPS in front of it.
    size_t j = 0;
    while (j < got.size() && nal_type(got[j]) != 5) ++j;
    ASSERT_LT(j, got.size()) << "no key frame in what ffmpeg saved";
    size_t k = 0;
    while (k < units_.size() && units_[k] != got[j]) ++k;
    ASSERT_LT(k, units_.size()) << "ffmpeg's first key frame is none of the pushed ones";
    size_t lead = 0;
    while (lead < j && lead < k && nal_type(got[j - lead - 1]) != 5 && nal_type(got[j - lead - 1]) != 1) ++lead;
    ASSERT_GE(lead, 2u) << "SPS and PPS in front of the key frame";
    const size_t from_got = j - lead, from_pushed = k - lead;
    EXPECT_EQ(nal_type(got[from_got]), 7);

    size_t compared = 0;
    ASSERT_NO_FATAL_FAILURE(expect_units_as_pushed(got, from_got, units_, from_pushed, nal_type, &compared));
    // About 4 s of the clip: 100 pictures, 4 of them key frames with SPS and PPS.
    EXPECT_GE(compared, 95u);
}

INSTANTIATE_TEST_SUITE_P(Transports, FfmpegH264, ::testing::Values("udp", "tcp", "tcp-copy", "http", "http-copy"));

}  // namespace
}  // namespace zmr_test
