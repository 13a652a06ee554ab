// ffprobe reads the library's session descriptions: it must recognise every configured
// track from the DESCRIBE answer alone.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

class FfprobeDescribe : public server_fixture {
protected:
    void SetUp() override {
        if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed (scripts/test.sh installs it)";
        server_fixture::SetUp();
    }

    // ffprobe's debug output for the channel at `path`, over interleaved TCP.
    std::string probe(const std::string &path) {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
        const process_result r =
            run_process({"ffprobe", "-hide_banner", "-loglevel", "debug", "-rtsp_transport", "tcp", "-timeout",
                         "5000000", url},
                        30);
        return r.output;
    }
};

TEST_F(FfprobeDescribe, RecognisesEveryConfiguredTrack) {
    zmr_rtsp_ch_params_t h264 = h264_channel("/h264");  // H.264 and G.711
    zmr_rtsp_ch_params_t mjpeg = mjpeg_channel("/mjpeg", 640, 480);
    mjpeg.audio_format = ZM_AUDIO_AAC;
    mjpeg.event_enabled = ZM_EVENT_ONVIF;
    ASSERT_EQ(start({h264, mjpeg}), 0);

    struct expectation {
        const char *path;
        std::vector<std::string> lines;
    };
    const expectation cases[] = {
        {"/h264",
         {"m=video 0 RTP/AVP 96", "video codec set to: h264", "RTP Profile IDC: 42 Profile IOP: e0 Level: 1f",
          // The SPS and PPS of sprop-parameter-sets become the decoder's extradata, each with a
          // 4-byte start code: 24 + 4 + 2 * 4 bytes.
          "Extradata set to", "(size: 36)", "m=audio 0 RTP/AVP 0"}},
        {"/mjpeg",
         {"m=video 0 RTP/AVP 26", "m=audio 0 RTP/AVP 97", "audio codec set to: aac", "audio samplerate set to: 32000",
          "audio channels set to: 2", "m=application 0 RTP/AVP 107", "vnd.onvif.metadata/90000"}},
    };
    for (const expectation &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = probe(c.path);
        for (const std::string &line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        // The description was accepted: ffprobe went on to SETUP, where this server does not
        // offer a transport yet.
        EXPECT_NE(out.find("SDP:"), std::string::npos) << out;
        EXPECT_EQ(out.find("method DESCRIBE failed"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace zmr_test
