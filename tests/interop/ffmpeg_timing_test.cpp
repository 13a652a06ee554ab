// ffmpeg's copy of a live channel with video and audio keeps both tracks on one timeline from
// the first frame: timestamps rise on each track without leaps, and the first audio and
// video timestamps lie within 50 ms of each other, over UDP and interleaved TCP, also for
// clients that join at random moments.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/clip_fixture.h"
#include "support/process.h"

namespace zmr_test {
namespace {

// Timestamps of one framecrc output, in seconds, per stream index.
struct timeline {
    std::map<int, std::vector<double>> dts;
    std::string messages;  // everything ffmpeg said besides the framecrc lines
};

timeline parse_framecrc(const std::string &output) {
    timeline t;
    std::map<int, double> time_base;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        int stream = 0, num = 0, den = 0;
        if (sscanf(line.c_str(), "#tb %d: %d/%d", &stream, &num, &den) == 3 && den > 0) {
            time_base[stream] = static_cast<double>(num) / den;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long dts = 0;
        if (line[0] >= '0' && line[0] <= '9' && sscanf(line.c_str(), "%d, %lld,", &stream, &dts) == 2 &&
            time_base.count(stream) != 0) {
            t.dts[stream].push_back(static_cast<double>(dts) * time_base[stream]);
            continue;
        }
        t.messages += line + "\n";
    }
    return t;
}

class FfmpegTiming : public clip_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/test.sh installs it)";
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip_with_audio("/live"));
    }

    process_result copy(int seconds) const {
        return run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "warning", "-rtsp_transport", GetParam(),
                            "-timeout", "5000000", "-i", url("/live"), "-t", std::to_string(seconds), "-map", "0",
                            "-c", "copy", "-f", "framecrc", "-"},
                           60);
    }

    // The checks on one client's copy; `who` names it in the messages.
    static void check(const process_result &r, const std::string &who) {
        SCOPED_TRACE(who);
        const timeline t = parse_framecrc(r.output);
        EXPECT_EQ(t.messages.find("Non-monotonous DTS"), std::string::npos) << t.messages;
        ASSERT_EQ(t.dts.count(0), 1u) << r.output;
        ASSERT_EQ(t.dts.count(1), 1u) << r.output;
        // Video at 25 fps, G.711 in 20 ms packets: no step above two intervals.
        const double max_step[] = {0.080, 0.040};
        for (int stream : {0, 1}) {
            const std::vector<double> &d = t.dts.at(stream);
            ASSERT_GT(d.size(), 20u) << "stream " << stream;
            for (size_t i = 1; i < d.size(); ++i) {
                ASSERT_GT(d[i], d[i - 1]) << "stream " << stream << " goes back at packet " << i;
                ASSERT_LE(d[i] - d[i - 1], max_step[stream] + 1e-6) << "stream " << stream << " leaps at packet " << i;
            }
        }
        EXPECT_NEAR(t.dts.at(0).front(), t.dts.at(1).front(), 0.050)
            << "first video at " << t.dts.at(0).front() << " s, first audio at " << t.dts.at(1).front() << " s";
    }
};

TEST_P(FfmpegTiming, TracksShareOneTimelineFromTheFirstFrame) {
    const process_result r = copy(5);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    check(r, "one client");
}

TEST_P(FfmpegTiming, ClientsJoiningAtRandomMomentsAlignToo) {
    std::mt19937 random(static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> delay_ms(0, 2000);
    std::vector<std::future<process_result>> clients;
    for (int i = 0; i < 5; ++i) {
        const int delay = delay_ms(random);
        clients.push_back(std::async(std::launch::async, [this, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            return copy(4);
        }));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        const process_result r = clients[i].get();
        EXPECT_EQ(r.exit_code, 0) << r.output;
        check(r, "client " + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, FfmpegTiming, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace zmr_test
