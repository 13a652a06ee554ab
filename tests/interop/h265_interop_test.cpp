// The bundled H.265 clip, pushed at 25 fps with its own 3- and 4-byte start codes into an
// H.265 channel whose parameter sets the library learns from the frames: ffprobe sees a
// 640x360 HEVC stream; over UDP, interleaved TCP (written directly and queued per session) and
// the HTTP tunnel, a client that joins between two IRAP pictures gets, unit for unit through
// ffmpeg -c copy, what the host pushed from an IRAP picture with its VPS, SPS and PPS on, and
// decodes it without an error; GStreamer's H.265 depayloader, parser and decoder play it too.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/h265_clip.h"
#include "support/process.h"
#include "support/saved_units.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

using namespace std::chrono_literals;

class h265_fixture : public rtsp_fixture {
protected:
    // copy_mode: interleaved packets queued per session; tunnel: an HTTP tunnelling port.
    void start_h265(bool copy_mode, bool tunnel) {
        if (copy_mode) zmr_set_rtsp_tcp_mode(1);
        if (tunnel) http_port_ = free_tcp_port();
        rtsp_fixture::SetUp();
        clip_ = bundled_h265_clip();
        ASSERT_EQ(clip_.aus.size(), 100u) << "samples/clip.h265 is missing or unreadable";
        ASSERT_EQ(start({h265_channel("/h265")}, 16, http_port_), 0);
        pusher_ = std::make_unique<clip_pusher>(clip_, 0);
        // The channel is described once the first IRAP picture showed its parameter sets;
        // before that DESCRIBE is answered 503 and the session SDP is EAGAIN.
        char sdp[2048];
        ASSERT_TRUE(wait_until([&] { return zmr_get_session_sdp(0, sdp, sizeof sdp, nullptr, nullptr) == 0; }, 10s));
    }
    void TearDown() override {
        pusher_.reset();
        rtsp_fixture::TearDown();
        zmr_set_rtsp_tcp_mode(0);
    }
    std::string url() const {
        return "rtsp://127.0.0.1:" + std::to_string(http_port_ != 0 ? http_port_ : port) + "/h265";
    }

    uint16_t http_port_ = 0;
    h264_clip clip_;
    std::unique_ptr<clip_pusher> pusher_;
};

// "udp", "tcp", "tcp-copy", and through the tunnel "http", "http-copy".
class FfmpegH265 : public h265_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/test.sh installs it)";
        const std::string p = GetParam();
        start_h265(p.find("copy") != std::string::npos, p.rfind("http", 0) == 0);
    }
    std::string transport() const {
        const std::string p = GetParam();
        return p == "udp" ? "udp" : p.rfind("http", 0) == 0 ? "http" : "tcp";
    }
};

TEST_P(FfmpegH265, JoinInMidGroupGetsThePushedUnitsFromAnIrapPicture) {
    // IRAP pictures come once a second; joining 300 to 700 ms after the last one puts the
    // join between two of them. The delay only places the join, nothing waits on it.
    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 700)(random)));
    const temp_file saved(".hevc");
    ASSERT_FALSE(saved.path().empty());
    process_result r;
    const std::vector<bytes> got = ffmpeg_saved_units(url(), transport(), 3, "hevc", true, 60, &r, saved.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ASSERT_GT(got.size(), 40u) << r.output;

    // The first unit is a VPS and the first picture an IRAP picture behind VPS, SPS and PPS.
    EXPECT_EQ(h265_type(got[0]), 32);
    size_t first_vcl = 0;
    while (first_vcl < got.size() && !h265_vcl(h265_type(got[first_vcl]))) ++first_vcl;
    ASSERT_LT(first_vcl, got.size());
    EXPECT_TRUE(h265_irap(h265_type(got[first_vcl]))) << "first picture of type " << h265_type(got[first_vcl]);

    // From there on, unit for unit, what the pusher pushed.
    size_t k = 0;
    while (k < clip_.units.size() && clip_.units[k] != got[first_vcl]) ++k;
    ASSERT_LT(k, clip_.units.size()) << "the first picture is none of the pushed ones";
    ASSERT_GE(k, first_vcl);
    const size_t from_pushed = k - first_vcl;
    size_t compared = 0;
    ASSERT_NO_FATAL_FAILURE(expect_units_as_pushed(got, 0, clip_.units, from_pushed, h265_type, &compared));
    // About 3 s of the clip: 75 pictures with a parameter set triple per second.
    EXPECT_GE(compared, 70u);

    // What was saved decodes from its first picture on without an error.
    const process_result d = run_process(
        {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-i", saved.path(), "-f", "framecrc", "-"}, 60);
    EXPECT_EQ(d.exit_code, 0) << d.output;
    EXPECT_EQ(framecrc_messages(d.output), "");
    EXPECT_GE(framecrc_frames(d.output), 70);
}

INSTANTIATE_TEST_SUITE_P(Transports, FfmpegH265, ::testing::Values("udp", "tcp", "tcp-copy", "http", "http-copy"));

class FfprobeH265 : public h265_fixture {
protected:
    void SetUp() override {
        if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed (scripts/test.sh installs it)";
        start_h265(false, false);
    }
};

TEST_F(FfprobeH265, ReportsHevcMain640x360) {
    const process_result r =
        run_process({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000", "-show_entries",
                     "stream=codec_name,profile,codec_type,width,height", "-of", "compact=p=0", url()},
                    30);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "codec_name=hevc|profile=Main|codec_type=video|width=640|height=360\n");
}

// rtspsrc over UDP, TCP and the tunnel (rtsph://) with rtph265depay, h265parse and avdec_h265.
class GstreamerH265 : public h265_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed (scripts/test.sh installs it)";
        start_h265(false, std::string(GetParam()) == "tunnel");
    }
};

TEST_P(GstreamerH265, DecodesFiftyPictures) {
    const std::string p = GetParam();
    std::vector<std::string> argv = {"gst-launch-1.0", "rtspsrc"};
    if (p == "tunnel") {
        argv.push_back("location=rtsph://127.0.0.1:" + std::to_string(http_port_) + "/h265");
    } else {
        argv.push_back("location=" + url());
        argv.push_back("protocols=" + p);
    }
    for (const char *a : {"latency=200", "!", "rtph265depay", "!", "h265parse", "!", "avdec_h265", "!", "identity",
                          "eos-after=50", "!", "fakesink"})
        argv.emplace_back(a);
    const process_result r = run_process(argv, 60);
    // gst-launch may exit 1 after a clean end of stream (rtspsrc races PAUSE and TEARDOWN at
    // shutdown): the judgement is the end of stream with no error before it.
    const size_t eos = r.output.find("Got EOS from element \"pipeline0\"");
    ASSERT_NE(eos, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(0, eos).find("ERROR"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Transports, GstreamerH265, ::testing::Values("udp", "tcp", "tunnel"));

}  // namespace
}  // namespace zmr_test
