// ffmpeg and GStreamer decode what the MJPEG and AAC senders send: the first picture of an MJPEG
// channel, pushed as bare scan data or as either chip's JPEG files, decodes to the same picture
// as the source JPEG decoded by the same client from a file; an AAC channel's tone decodes at
// the pushed frequency with the stream's channel count, also when its ADTS frames carry a CRC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/h264_clip.h"
#include "support/media_samples.h"
#include "support/process.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

bool have_clients() { return have_program("ffmpeg") && have_program("gst-launch-1.0"); }

// gst-launch may exit 1 after a clean end of stream (rtspsrc races PAUSE and TEARDOWN at
// shutdown): the judgement is the end of stream with no error or warning before it.
void expect_clean_eos(const process_result &r) {
    const size_t eos = r.output.find("Got EOS from element \"pipeline0\"");
    ASSERT_NE(eos, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(0, eos).find("ERROR"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(0, eos).find("WARNING"), std::string::npos) << r.output;
}

enum class variant { generic, dm36x, asc885x };

struct mjpeg_case {
    const char *name;
    variant kind;
    const char *client;     // "ffmpeg" or "gstreamer"
    const char *transport;  // "udp" or "tcp"
};

std::string case_name(const ::testing::TestParamInfo<mjpeg_case> &info) {
    return std::string(info.param.name) + "_" + info.param.client + "_" + info.param.transport;
}

// The picture the client decodes, as raw planes: I420 from GStreamer, yuvj420p from ffmpeg.
process_result decode_picture(const std::string &client, const std::string &source, const std::string &out,
                              const std::string &transport = "") {
    const bool rtsp = !transport.empty();
    if (client == "ffmpeg") {
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-y"};
        if (rtsp) argv.insert(argv.end(), {"-rtsp_transport", transport, "-timeout", "5000000"});
        argv.insert(argv.end(), {"-i", source, "-map", "0:v:0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                 "yuvj420p", out});
        return run_process(argv, 60);
    }
    std::vector<std::string> argv = {"gst-launch-1.0"};
    if (rtsp)
        argv.insert(argv.end(), {"rtspsrc", "location=" + source, "protocols=" + transport, "latency=200", "!",
                                 "rtpjpegdepay"});
    else
        argv.insert(argv.end(), {"filesrc", "location=" + source, "!", "jpegparse"});
    argv.insert(argv.end(), {"!", "jpegdec", "!", "video/x-raw,format=I420"});
    // identity ends the stream at the buffer it counts to, without passing that one on.
    if (rtsp) argv.insert(argv.end(), {"!", "identity", "eos-after=2"});
    argv.insert(argv.end(), {"!", "filesink", "location=" + out});
    return run_process(argv, 60);
}

class MjpegInterop : public server_fixture, public ::testing::WithParamInterface<mjpeg_case> {
protected:
    void SetUp() override {
        if (!have_clients()) GTEST_SKIP() << "ffmpeg or GStreamer is missing (scripts/test.sh installs them)";
        server_fixture::SetUp();
    }
    void TearDown() override {
        if (pusher_) pusher_->stop();
        server_fixture::TearDown();
    }
    std::unique_ptr<media_pusher> pusher_;
};

TEST_P(MjpegInterop, FirstPictureMatchesTheSourceJpeg) {
    const mjpeg_case &c = GetParam();
    // The DM36x frames carry restart markers, the others none.
    const std::string source_name = c.kind == variant::dm36x ? "still_restart.jpg" : "clip.mjpeg";
    std::vector<bytes> files = split_jpegs(read_file(sample_path(source_name)));
    ASSERT_FALSE(files.empty()) << source_name;
    const jpeg_parts jpeg = parse_jpeg(files[0]);
    ASSERT_TRUE(jpeg.ok());

    bytes frame;
    zmr_rtsp_ch_params_t ch;
    switch (c.kind) {
    case variant::generic:
        // samples/make_mjpeg_aac.sh encodes at quality 50: RFC 2435's Q 50.
        frame = jpeg.scan;
        ch = mjpeg_channel_for("/mjpeg", jpeg, jpeg.rtp_type, 50);
        break;
    case variant::dm36x:
        frame = dm36x_frame(jpeg);
        ch = mjpeg_channel_for("/mjpeg", jpeg, 65, 128);
        break;
    case variant::asc885x:
        frame = asc885x_frame(jpeg);
        ch = mjpeg_channel_for("/mjpeg", jpeg, jpeg.rtp_type, 255);
        break;
    }
    ASSERT_EQ(start({ch}), 0);
    media_pusher::stream video;
    video.frames = {frame};
    pusher_ = std::make_unique<media_pusher>(std::vector<media_pusher::stream>{video});

    temp_file source(".jpg"), expected(".yuv"), got(".yuv");
    {
        FILE *f = fopen(source.path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(files[0].data(), 1, files[0].size(), f);
        fclose(f);
    }
    const process_result local = decode_picture(c.client, source.path(), expected.path());
    ASSERT_EQ(local.exit_code, 0) << local.output;

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/mjpeg";
    const process_result r = decode_picture(c.client, url, got.path(), c.transport);
    if (std::string(c.client) == "ffmpeg") {
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "") << "decoder messages";
    } else {
        expect_clean_eos(r);
    }
    const bytes want = read_file(expected.path());
    const bytes have = read_file(got.path());
    ASSERT_EQ(want.size(), size_t{320 * 240 * 3 / 2});
    EXPECT_GT(psnr(want, have), 40.0) << "decoded " << have.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Senders, MjpegInterop,
    ::testing::Values(mjpeg_case{"generic", variant::generic, "ffmpeg", "udp"},
                      mjpeg_case{"generic", variant::generic, "ffmpeg", "tcp"},
                      mjpeg_case{"generic", variant::generic, "gstreamer", "udp"},
                      mjpeg_case{"generic", variant::generic, "gstreamer", "tcp"},
                      mjpeg_case{"dm36x", variant::dm36x, "ffmpeg", "udp"},
                      mjpeg_case{"dm36x", variant::dm36x, "ffmpeg", "tcp"},
                      mjpeg_case{"dm36x", variant::dm36x, "gstreamer", "udp"},
                      mjpeg_case{"dm36x", variant::dm36x, "gstreamer", "tcp"},
                      mjpeg_case{"asc885x", variant::asc885x, "ffmpeg", "udp"},
                      mjpeg_case{"asc885x", variant::asc885x, "ffmpeg", "tcp"},
                      mjpeg_case{"asc885x", variant::asc885x, "gstreamer", "udp"},
                      mjpeg_case{"asc885x", variant::asc885x, "gstreamer", "tcp"}),
    case_name);

struct aac_case {
    const char *name;
    const char *client;
    const char *transport;
    bool crc;  // the ADTS frames carry a CRC field (9-byte headers)
};

std::string aac_case_name(const ::testing::TestParamInfo<aac_case> &info) {
    return std::string(info.param.name) + "_" + info.param.client + "_" + info.param.transport;
}

// The channel the sample camera calls /aac: the H.264 clip with the AAC tone beside it. For
// GStreamer the channel has the tone alone: gst-launch links rtspsrc's pads to the
// "s. ! caps ! ..." branches by trial when they appear, and when both streams' pads come at
// once it can leave the video pad unlinked (warning "Delayed linking failed"); over TCP the
// not-linked stream then stops rtspsrc's one receiving task, audio included (GStreamer 1.22,
// seen under ThreadSanitizer's slower timing).
class AacInterop : public server_fixture, public ::testing::WithParamInterface<aac_case> {
protected:
    void SetUp() override {
        if (!have_clients()) GTEST_SKIP() << "ffmpeg or GStreamer is missing (scripts/test.sh installs them)";
        server_fixture::SetUp();
        clip_ = bundled_clip();
        ASSERT_TRUE(clip_.ok());
        std::vector<bytes> tone = adts_frames(read_file(sample_path("tone.aac")));
        ASSERT_FALSE(tone.empty());
        if (GetParam().crc)
            for (bytes &f : tone) f = with_adts_crc(f);
        zmr_rtsp_ch_params_t ch = clip_.channel("/aac");
        ch.audio_format = ZM_AUDIO_AAC;
        if (std::string(GetParam().client) == "gstreamer") ch.video_format = ZM_VIDEO_NONE;
        ASSERT_EQ(start({ch}), 0);
        media_pusher::stream video, audio;
        for (const access_unit &au : clip_.aus) {
            video.frames.push_back(au.data);
            video.key.push_back(au.key);
        }
        audio.media_type = 0;
        audio.frames = tone;
        audio.ticks = 1920;  // 1024 samples at 48 kHz
        pusher_ = std::make_unique<media_pusher>(std::vector<media_pusher::stream>{video, audio});
    }
    void TearDown() override {
        if (pusher_) pusher_->stop();
        server_fixture::TearDown();
    }
    h264_clip clip_;
    std::unique_ptr<media_pusher> pusher_;
};

TEST_P(AacInterop, ToneDecodesAtItsFrequencyWithItsChannels) {
    const aac_case &c = GetParam();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/aac";
    temp_file pcm(".pcm");
    process_result r;
    if (std::string(c.client) == "ffmpeg") {
        r = run_process({"ffmpeg", "-hide_banner", "-y", "-rtsp_transport", c.transport, "-timeout", "5000000", "-i",
                         url, "-map", "0:a:0", "-t", "1.5", "-f", "s16le", "-acodec", "pcm_s16le", pcm.path()},
                        60);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("Audio: aac (LC), 48000 Hz, mono"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("rror"), std::string::npos) << r.output;
    } else {
        // The pipeline ends after 70 decoded frames (1.5 s).
        r = run_process({"gst-launch-1.0", "-v", "rtspsrc", "location=" + url, std::string("protocols=") + c.transport,
                         "latency=200", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!", "audioconvert", "!",
                         "audio/x-raw,format=S16LE", "!", "identity", "eos-after=70", "!", "filesink",
                         "location=" + pcm.path()},
                        60);
        expect_clean_eos(r);
        EXPECT_NE(r.output.find("channels=(int)1"), std::string::npos) << r.output;
    }
    const bytes samples = read_file(pcm.path());
    // Half a second in, past the decoder's start-up.
    ASSERT_GT(samples.size(), size_t{48000}) << r.output;
    EXPECT_NEAR(tone_frequency(samples.substr(48000), 1, 48000), 1000.0, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Clients, AacInterop,
                         ::testing::Values(aac_case{"adts", "ffmpeg", "udp", false},
                                           aac_case{"adts", "ffmpeg", "tcp", false},
                                           aac_case{"adts", "gstreamer", "udp", false},
                                           aac_case{"adts", "gstreamer", "tcp", false},
                                           aac_case{"adts_crc", "ffmpeg", "tcp", true},
                                           aac_case{"adts_crc", "gstreamer", "udp", true}),
                         aac_case_name);

}  // namespace
}  // namespace zmr_test
