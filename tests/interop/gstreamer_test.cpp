// GStreamer's rtspsrc plays the bundled H.264 clip over UDP and interleaved TCP, decoding
// 100 pictures without an error, pauses and resumes it, and plays it through the HTTP tunnel
// (rtsph://), decoding pictures and G.711 audio.
#include <gtest/gtest.h>

#include <string>

#include "support/clip_fixture.h"
#include "support/process.h"

namespace zmr_test {
namespace {

class Gstreamer : public clip_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed (scripts/test.sh installs it)";
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/live", [](zmr_rtsp_ch_params_t &ch) { ch.audio_format = ZM_AUDIO_G711; }));
    }
};

class GstreamerTunnel : public Gstreamer {
protected:
    void SetUp() override {
        clip_http_port = free_tcp_port();
        Gstreamer::SetUp();
    }
};

// Each branch ends itself: 100 pictures, 100 audio packets (2 s); the pipeline ends when both did.
TEST_F(GstreamerTunnel, DecodesPicturesAndAudioThroughTheTunnel) {
    const std::string url = "rtsph://127.0.0.1:" + std::to_string(clip_http_port) + "/live";
    const process_result r = run_process(
        {"gst-launch-1.0", "rtspsrc", "name=s", "location=" + url, "latency=200", "s.", "!",
         "application/x-rtp,media=video", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "identity",
         "eos-after=100", "!", "fakesink", "s.", "!", "application/x-rtp,media=audio", "!", "rtppcmudepay", "!",
         "mulawdec", "!", "identity", "eos-after=100", "!", "fakesink"},
        60);
    const size_t eos = r.output.find("Got EOS from element \"pipeline0\"");
    ASSERT_NE(eos, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(0, eos).find("ERROR"), std::string::npos) << r.output;
    EXPECT_TRUE(log->contains("rtsp_http_bind_session ( cookie '")) << log->text();
}

TEST_P(Gstreamer, DecodesAHundredPictures) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    const process_result r = run_process(
        {"gst-launch-1.0", "rtspsrc", "location=" + url, std::string("protocols=") + GetParam(), "latency=200", "!",
         "application/x-rtp,media=video", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "identity",
         "eos-after=100", "!", "fakesink"},
        60);
    // gst-launch may exit 1 after a clean end of stream (rtspsrc races PAUSE and TEARDOWN at
    // shutdown): the judgement is the end of stream with no error before it.
    const size_t eos = r.output.find("Got EOS from element \"pipeline0\"");
    ASSERT_NE(eos, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(0, eos).find("ERROR"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Transports, Gstreamer, ::testing::Values("tcp", "udp"));

// rtspsrc taken to PAUSED (it sends PAUSE) and back to PLAYING (PLAY again) from a Python
// application, as a player's pause button does: pictures are decoded after the resume, and
// nothing on the bus reports an error.
class GstreamerPause : public clip_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        const process_result gi = run_process({"/usr/bin/python3", "-c", "import gi; gi.require_version('Gst', '1.0')"}, 20);
        if (gi.exit_code != 0) GTEST_SKIP() << "python3-gi with GStreamer is not installed (scripts/test.sh installs it)";
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    }
};

TEST_P(GstreamerPause, PausesAndResumesDecoding) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    const process_result r =
        run_process({"/usr/bin/python3", std::string(ZMR_TESTS_DIR) + "/interop/gst_pause_resume.py", url, GetParam()}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(log->contains("paused")) << "no PAUSE reached the server";
}

INSTANTIATE_TEST_SUITE_P(Transports, GstreamerPause, ::testing::Values("tcp", "udp"));

}  // namespace
}  // namespace zmr_test
