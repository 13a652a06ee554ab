// Interleaved viewers on two channels and one more that stops reading (on a third channel). The frame threads used
// to wait up to half a second for room on the stalled viewer's socket while they held the lock
// every channel's fan-out needs, so every viewer of every channel saw a gap that long. Now the
// stalled viewer's packets are queued or shed and nobody else notices: every other viewer gets
// every packet, in sequence and without a long gap, and no push of a frame waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fanout_viewers.h"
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
// 50 frames a second (20 ms apart, so the stream's own gap leaves room), a key frame of 50 KB
// every half second and 5 KB frames between: about 2.7 Mbit/s per channel.
constexpr auto frame_interval = milliseconds(20);
constexpr int key_interval = 25;
constexpr size_t key_size = 50000;
constexpr size_t frame_size = 5000;

struct viewer : stream_tally {
    std::unique_ptr<rtsp_client> client = std::make_unique<rtsp_client>();
};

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
    std::vector<viewer> all(channels * viewers_per_channel);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_TRUE(all[i].client->connect(port)) << i;
        ASSERT_TRUE(play(*all[i].client, port, i % 2 == 0 ? "/a" : "/b")) << i;
    }

    // The encoder threads: one per channel, every push timed.
    std::atomic<bool> stop{false};
    std::atomic<long long> slowest_push_us[channels + 1] = {{0}, {0}, {0}};
    std::vector<std::thread> encoders;
    for (int ch = 0; ch <= stalled_channel; ++ch)
        encoders.emplace_back([&, ch] {
            std::vector<char> key(ch == stalled_channel ? stalled_frame_size : key_size, 0x11);
            std::vector<char> other(ch == stalled_channel ? stalled_frame_size : frame_size, 0x22);
            const char key_head[] = {0, 0, 0, 1, 0x65};
            const char other_head[] = {0, 0, 0, 1, 0x41};
            std::copy(key_head, key_head + 5, key.begin());
            std::copy(other_head, other_head + 5, other.begin());
            uint32_t ts = 90000;
            auto next = steady_clock::now();
            for (int n = 0; !stop; ++n) {
                const bool is_key = n % key_interval == 0;
                std::vector<char> &f = is_key ? key : other;
                const auto before = steady_clock::now();
                zmr_rtsp_rtp_send(ch, 1, f.data(), static_cast<int>(f.size()), ts, 2700, is_key ? 1 : 0);
                const long long us = duration_cast<microseconds>(steady_clock::now() - before).count();
                if (us > slowest_push_us[ch]) slowest_push_us[ch] = us;
                ts += 1800;
                next += frame_interval;
                std::this_thread::sleep_until(next);
            }
        });

    // One reader for all viewers. The first second lets every stream start and the stalled
    // viewer's socket fill up; gaps count from then on.
    const auto begin = steady_clock::now();
    const auto counted_from = begin + seconds(1);
    const auto end = counted_from + measured;
    std::vector<pollfd> fds(all.size());
    for (size_t i = 0; i < all.size(); ++i) fds[i] = {all[i].client->fd(), POLLIN, 0};
    std::vector<char> buf(256 * 1024);
    while (steady_clock::now() < end) {
        if (poll(fds.data(), fds.size(), 20) < 0) break;
        const auto now = steady_clock::now();
        for (size_t i = 0; i < all.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            viewer &v = all[i];
            const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            ASSERT_GT(n, 0) << "viewer " << i << " was disconnected";
            v.in.append(buf.data(), static_cast<size_t>(n));
            if (take_frames(v) > 0) note_arrival(v, now, counted_from);
        }
    }
    stop = true;
    for (std::thread &t : encoders) t.join();

    steady_clock::duration worst_gap{};
    int fewest = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].breaks, 0) << "viewer " << i << " lost packets";
        worst_gap = std::max(worst_gap, all[i].max_gap);
        if (fewest < 0 || all[i].packets < fewest) fewest = all[i].packets;
    }
    long long slowest = 0;
    for (const auto &us : slowest_push_us) slowest = std::max(slowest, us.load());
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
