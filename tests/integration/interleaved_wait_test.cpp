// How often the connection thread of a playing interleaved client wakes up with nothing to do:
// in copy mode it looks at the queue every 10 ms, so that queued records go out promptly; in
// direct mode nothing is queued and it waits as long as it otherwise would (at most 0.5 s),
// instead of a hundred wake-ups a second per client. A switch between the modes while a
// real-time stream plays loses nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/clip_fixture.h"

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

// The clip played interleaved while the host switches between direct and copy mode every
// 300 ms: every RTP packet arrives, in sequence.
class InterleavedModeSwitch : public clip_fixture {
protected:
    void SetUp() override {
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
        ASSERT_TRUE(rtsp.connect(port));
    }
    void TearDown() override {
        zmr_set_rtsp_tcp_mode(0);
        clip_fixture::TearDown();
    }
};

TEST_F(InterleavedModeSwitch, SwitchingModesWhilePlayingLosesNothing) {
    describe();
    const auto setup = rtsp.exchange("SETUP " + url("/live/trackID=0") +
                                     " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_TRUE(setup);
    const size_t at = setup->find("Session: ");
    ASSERT_NE(at, std::string::npos) << *setup;
    const std::string id = setup->substr(at + 9, setup->find_first_of(";\r", at) - at - 9);
    ASSERT_TRUE(rtsp.send("PLAY " + url("/live") + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n"));

    // Reads the stream for `how_long`: the PLAY reply, then "$" frames; counts the RTP packets
    // on channel 0 and the breaks in their sequence numbers.
    std::string in;
    size_t pos = 0;
    int packets = 0, breaks = 0;
    bool have_seq = false;
    uint16_t last = 0;
    auto read_for = [&](std::chrono::milliseconds how_long) {
        const auto end = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{rtsp.fd(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            const ssize_t n = recv(rtsp.fd(), buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "the server closed the connection";
            in.append(buf, static_cast<size_t>(n));
            for (;;) {
                if (pos < in.size() && in[pos] != '$') {
                    const size_t end_of_reply = in.find("\r\n\r\n", pos);
                    if (end_of_reply == std::string::npos) break;
                    pos = end_of_reply + 4;
                    continue;
                }
                if (in.size() - pos < 4) break;
                const size_t len = static_cast<size_t>(static_cast<unsigned char>(in[pos + 2]) << 8 |
                                                       static_cast<unsigned char>(in[pos + 3]));
                if (in.size() - pos < 4 + len) break;
                if (in[pos + 1] == 0 && len >= 12) {
                    const uint16_t seq = static_cast<uint16_t>(static_cast<unsigned char>(in[pos + 6]) << 8 |
                                                               static_cast<unsigned char>(in[pos + 7]));
                    if (have_seq && seq != static_cast<uint16_t>(last + 1)) ++breaks;
                    have_seq = true;
                    last = seq;
                    ++packets;
                }
                pos += 4 + len;
            }
        }
    };
    read_for(std::chrono::milliseconds(600));
    for (int i = 0; i < 8; ++i) {
        zmr_set_rtsp_tcp_mode(i % 2 == 0 ? 1 : 0);
        read_for(std::chrono::milliseconds(300));
    }
    zmr_set_rtsp_tcp_mode(0);
    read_for(std::chrono::milliseconds(300));
    EXPECT_GT(packets, 100);
    EXPECT_EQ(breaks, 0);
}

}  // namespace
}  // namespace zmr_test
