// Reconfiguring one channel over and over while another one serves a crowd: the crowd's
// streams go on without a gap or a stall, every change ends as soon as its client has left,
// and after each a new player decodes the channel's new pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/h264_clip.h"
#include "support/load_summary.h"
#include "support/process.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr int changes = 50;
constexpr int crowd = 20;
// Given to the load client in seconds and compared with its summary in milliseconds, so the final
// check multiplies it by 1000: 0.2 becomes a limit of 200.
constexpr double max_stall_seconds = 0.2;

// /live shows the bundled clip to the crowd; /video switches between it and the smaller clip.
class SoakReconfigure : public server_fixture {
protected:
    // The skip returns before the server or the push thread exists, and TearDown still runs then;
    // its joinable() check covers that case.
    void SetUp() override {
        if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/test.sh installs it)";
        server_fixture::SetUp();
        clips_[0] = bundled_clip();
        clips_[1] = bundled_clip("clip_320x180.h264");
        ASSERT_TRUE(clips_[0].ok() && clips_[1].ok()) << "the bundled clips are missing";
        // The order here fixes the channel numbers used below: /live is 0, /video is 1. Both start
        // with the 640x360 clip, matching the initial current_.
        ASSERT_EQ(start({clips_[0].channel("/live"), clips_[0].channel("/video")}, 64), 0);
        live_ = std::make_unique<clip_pusher>(clips_[0], 0);
        // Started last because the thread reads clips_ without a lock; the array must be filled
        // and stay unchanged from here on.
        video_ = std::thread([this] { push_video(); });
    }
    void TearDown() override {
        // The push thread calls into the server and reads members of this object, so it is joined
        // before the base class tears the server down. The join can take about one frame interval,
        // as the flag is read once per turn.
        stop_ = true;
        if (video_.joinable()) video_.join();
        live_.reset();
        server_fixture::TearDown();
    }

    // The encoder of /video: 25 fps of the current clip, from its first (key) frame on after
    // every switch, and nothing while paused.
    void push_video() {
        uint32_t ts = 0;
        size_t i = 0;
        auto next = clock_type::now();
        while (!stop_) {
            // exchange() clears the request as it reads it, so one switch rewinds the clip once.
            if (restart_.exchange(false)) i = 0;
            if (!paused_) {
                const h264_clip &c = clips_[current_];
                access_unit au = c.aus[i];
                zmr_rtsp_rtp_send(1, 1, au.data.data(), static_cast<int>(au.data.size()), ts, 500, au.key ? 1 : 0);
                i = (i + 1) % c.aus.size();
            }
            // 3600 ticks of the 90 kHz video clock are 40 ms, one frame at 25 fps. The timestamp
            // advances during a pause too, keeping step with the wall clock.
            ts += 3600;
            // Deadlines are absolute, so the time spent sending does not add up to a slower rate.
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);  // the encoder's pace
        }
    }

    std::string url(const std::string &path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + path; }

    // A raw client plays /video interleaved; it is the one the change has to wait for.
    void play_video(rtsp_client &c) {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.exchange("DESCRIBE " + url("/video") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        const auto setup = c.exchange("SETUP " + url("/video/trackID=0") +
                                      " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        ASSERT_TRUE(setup);
        std::string id;
        // Takes the session id out of the SETUP reply; the PLAY below has to name it.
        mask_session(*setup, &id);
        ASSERT_TRUE(c.send("PLAY " + url("/video") + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n"));
        const auto played = c.read_message();
        ASSERT_TRUE(played && played->rfind("RTSP/1.0 200 OK", 0) == 0);
    }

    h264_clip clips_[2];
    std::unique_ptr<clip_pusher> live_;
    std::thread video_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> restart_{false};
    std::atomic<int> current_{0};
};

TEST_F(SoakReconfigure, FiftyChangesOfOneChannelLeaveTheOtherChannelsClientsPlaying) {
    background_process load;
    ASSERT_TRUE(load.start({ZMR_LOAD_BINARY, "-n", std::to_string(crowd), "-t", "udp:1,tcp:1", "-d", "600",
                            "--max-stall", std::to_string(max_stall_seconds), url("/live")}));
    ASSERT_TRUE(wait_until([&] { return registered_sessions() >= crowd; }, 20s)) << load.output();

    const char *sizes[2] = {"640x360", "320x180"};
    for (int round = 1; round <= changes && !HasFatalFailure(); ++round) {
        SCOPED_TRACE("change " + std::to_string(round));
        rtsp_client viewer;
        ASSERT_NO_FATAL_FAILURE(play_video(viewer));
        const int to = round % 2;
        zmr_rtsp_ch_params_t ch = clips_[to].channel("/video");
        paused_ = true;
        const auto started = clock_type::now();
        ASSERT_EQ(zmr_change_ch_params(1, &ch, 1, 10), 0) << strerror(errno);
        EXPECT_LT(clock_type::now() - started, 2s) << "the change waited for more than its client";
        current_ = to;
        restart_ = true;
        paused_ = false;
        EXPECT_TRUE(viewer.closed_within(2s));

        const process_result r =
            run_process({"ffmpeg", "-hide_banner", "-analyzeduration", "100000", "-probesize", "10000", "-rtsp_transport",
                         "tcp", "-timeout", "5000000", "-i",
                         url("/video"), "-map", "0:v", "-frames:v", "2", "-f", "null", "-"},
                        30);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find(std::string(", ") + sizes[to]), std::string::npos) << r.output;
        EXPECT_TRUE(std::regex_search(r.output, std::regex("frame=\\s*2 "))) << r.output;
    }

    EXPECT_EQ(load.stop(30), 0) << load.output();
    const std::string out = load.output();
    expect_summary(out, {{"protocol errors", 0}, {"gaps", 0}, {"lost", 0}});
    const double stall = summary_value(out, "longest stall");
    EXPECT_GE(stall, 0) << out;
    EXPECT_LE(stall, max_stall_seconds * 1000) << out;
    printf("[ soak     ] %d changes of /video beside %d clients of /live, their longest stall %.1f ms\n", changes,
           crowd, stall);
}

}  // namespace
}  // namespace zmr_test
