// How often the connection thread of a playing interleaved client wakes up with nothing to do:
// in copy mode it looks at the queue every 10 ms, so that queued records go out promptly; in
// direct mode nothing is ever queued and it waits as long as it would otherwise (at most
// 0.5 s), instead of a hundred wake-ups a second per client.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/server_fixture.h"

namespace zmr_test {
namespace {

// Voluntary context switches of every thread of this process so far.
long long voluntary_switches() {
    long long total = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
    closedir(d);
    return total;
}

class InterleavedWait : public rtsp_fixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        rtsp_fixture::SetUp();
        zmr_set_rtsp_tcp_mode(GetParam());
        ASSERT_EQ(start({h264_channel("/live")}), 0);
        ASSERT_TRUE(rtsp.connect(port));
    }
    void TearDown() override {
        zmr_set_rtsp_tcp_mode(0);
        rtsp_fixture::TearDown();
    }
};

TEST_P(InterleavedWait, IdlePlayingConnectionWakesOnlyWhereItHasWork) {
    describe();
    const auto setup = rtsp.exchange("SETUP " + url("/live/trackID=0") +
                                     " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->rfind("RTSP/1.0 200 OK", 0), 0u) << *setup;
    const size_t at = setup->find("Session: ");
    ASSERT_NE(at, std::string::npos) << *setup;
    const std::string id = setup->substr(at + 9, setup->find_first_of(";\r", at) - at - 9);
    ASSERT_EQ(ask("PLAY", "/live", 3, "Session: " + id + "\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    const long long before = voluntary_switches();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long wakeups = voluntary_switches() - before;
    if (GetParam() == 0)
        EXPECT_LT(wakeups, 30) << "direct mode";
    else
        EXPECT_GT(wakeups, 50) << "copy mode";
}

INSTANTIATE_TEST_SUITE_P(Modes, InterleavedWait, ::testing::Values(0, 1), [](const auto &info) {
    return info.param == 0 ? std::string("Direct") : std::string("Copy");
});

}  // namespace
}  // namespace zmr_test
