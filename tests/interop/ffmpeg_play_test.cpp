// ffmpeg negotiates every track and reaches PLAY over UDP and over interleaved TCP.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "support/process.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

class FfmpegPlay : public server_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed (scripts/test.sh installs it)";
        server_fixture::SetUp();
    }
    // The played path of the first client, as the library lists it; "" while none plays.
    std::string played() const {
        std::string text(4096, '\0');
        text[0] = '\0';
        rtsp_get_client_addr_list(text.data());
        const size_t dash = text.find(" - ");
        return dash == std::string::npos ? std::string() : text.substr(dash + 3, text.find('\n') - dash - 3);
    }
};

TEST_P(FfmpegPlay, ReachesPlayWithEveryTrack) {
    zmr_rtsp_ch_params_t ch = h264_channel("/live");
    ch.event_enabled = ZM_EVENT_ONVIF;
    ASSERT_EQ(start({ch}), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    // No frames are pushed: ffprobe plays, waits for media, and gives up after its time-out.
    auto probe = std::async(std::launch::async, [&] {
        return run_process({"ffprobe", "-hide_banner", "-loglevel", "debug", "-rtsp_transport", GetParam(), "-timeout",
                            "3000000", url},
                           30);
    });
    EXPECT_TRUE(wait_until([&] { return played() == "/live"; }, 20s));
    const process_result r = probe.get();
    // The requests as the library logged them.
    const std::string requests = log->text();
    for (const char *track : {"trackID=0", "trackID=1", "events"})
        EXPECT_NE(requests.find("REQ: SETUP " + url + "/" + track + " RTSP/1.0"), std::string::npos) << track;
    EXPECT_NE(requests.find("REQ: PLAY " + url + " RTSP/1.0"), std::string::npos);
    EXPECT_EQ(r.output.find("method SETUP failed"), std::string::npos);
    EXPECT_EQ(r.output.find("method PLAY failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, FfmpegPlay, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace zmr_test
