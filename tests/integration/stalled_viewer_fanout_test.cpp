// Interleaved viewers on two channels and one more that stops reading (on a third channel). The frame threads used
// to wait up to half a second for room on the stalled viewer's socket while they held the lock
// every channel's fan-out needs, so every viewer of every channel saw a gap that long. Now the
// stalled viewer's packets are queued or shed and nobody else notices: every other viewer gets
// every packet, in sequence and without a long gap, and no push of a frame waits.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/interleaved_fanout.h"
#include "support/server_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZMR_FANOUT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZMR_FANOUT_SANITIZED 1
#endif
#endif

namespace zmr_test {
namespace {

using namespace std::chrono;

#ifdef ZMR_FANOUT_SANITIZED
// Under the sanitizers on two cores: fewer viewers and wider bounds; the fault this catches
// is a gap and a push of about 500 ms.
constexpr int viewers_per_channel = 10;
constexpr auto measured = seconds(3);
constexpr auto gap_bound = milliseconds(250);
constexpr auto push_bound = milliseconds(150);
#else
constexpr int viewers_per_channel = 50;
constexpr auto measured = seconds(5);
constexpr auto gap_bound = milliseconds(120);
constexpr auto push_bound = milliseconds(50);
#endif
constexpr int channels = 2;
// The stalled viewer watches a third channel of its own, at about 24 Mbit/s, so that its
// socket fills within a second or two even where the kernel lets the send buffer grow to
// megabytes (a camera's usual rates take half a minute to get there).
constexpr int stalled_channel = 2;
constexpr size_t stalled_frame_size = 60000;
// A key frame of 50 KB every half second and 5 KB frames between (paced_encoders sends 50
// frames a second): about 2.7 Mbit/s per channel.
constexpr size_t key_size = 50000;
constexpr size_t frame_size = 5000;

// DESCRIBE, interleaved SETUP and PLAY of `path`; false when any is refused.
bool play(rtsp_client &c, uint16_t port, const std::string &path) {
    return play_interleaved(c, "rtsp://127.0.0.1:" + std::to_string(port) + path);
}

class StalledViewerFanout : public server_fixture {};

TEST_F(StalledViewerFanout, OtherViewersKeepEveryPacketAndTheirPacing) {
    ASSERT_EQ(start({h264_channel("/a"), h264_channel("/b"), h264_channel("/c")}, channels * viewers_per_channel + 16),
              0);
    // The stalled viewer: a tiny receive window, and from its PLAY on nothing is read.
    rtsp_client stalled;
    ASSERT_TRUE(stalled.connect(port));
    const int rcvbuf = 4096;
    setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_TRUE(play(stalled, port, "/c"));
    std::vector<std::unique_ptr<rtsp_client>> clients;
    std::vector<interleaved_viewer> all(channels * viewers_per_channel);
    for (size_t i = 0; i < all.size(); ++i) {
        clients.push_back(std::make_unique<rtsp_client>());
        ASSERT_TRUE(clients.back()->connect(port)) << i;
        ASSERT_TRUE(play(*clients.back(), port, i % 2 == 0 ? "/a" : "/b")) << i;
        all[i].fd = clients.back()->fd();
    }

    // The encoder threads: one per channel, every push timed.
    paced_encoders encoders({{0, key_size, frame_size},
                             {1, key_size, frame_size},
                             {stalled_channel, stalled_frame_size, stalled_frame_size}});

    // One reader for all viewers. The first second lets every stream start and the stalled
    // viewer's socket fill up; gaps count from then on.
    const auto counted_from = steady_clock::now() + seconds(1);
    const int dropped = read_viewers(all, counted_from, counted_from + measured);
    encoders.stop();
    ASSERT_EQ(dropped, -1) << "viewer " << dropped << " was disconnected";

    steady_clock::duration worst_gap{};
    int fewest = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].breaks, 0) << "viewer " << i << " lost packets";
        worst_gap = std::max(worst_gap, all[i].max_gap);
        if (fewest < 0 || all[i].packets < fewest) fewest = all[i].packets;
    }
    const long long slowest = encoders.slowest_push_us();
    std::cout << "viewers " << all.size() << " + 1 stalled: largest gap "
              << duration_cast<microseconds>(worst_gap).count() / 1000.0 << " ms, slowest zmr_rtsp_rtp_send "
              << slowest / 1000.0 << " ms, fewest packets " << fewest << "\n";
    EXPECT_LT(worst_gap, gap_bound);
    EXPECT_LT(slowest, duration_cast<microseconds>(push_bound).count());
    // Every viewer got the stream for the whole time (about 37 packets per key frame, 4 per
    // other frame at 50 frames a second).
    EXPECT_GT(fewest, static_cast<int>(duration_cast<seconds>(measured).count()) * 150);
}

}  // namespace
}  // namespace zmr_test
