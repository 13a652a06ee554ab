// rtsps:// viewers served with TLS on their connection threads, where the frame threads
// encrypt and write the media themselves. A viewer that stops reading must hold up neither
// the other viewers nor the frame threads (its ciphertext waits unsent, its frames are queued
// or shed), and a viewer whose socket takes records only in part must still decrypt every
// packet exactly: the rest of a cut record goes out as it was encrypted, never encrypted again
// and never overtaken by other bytes.
#if ZMR_TLS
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

#include <openssl/ssl.h>

#include "support/interleaved_fanout.h"
#include "support/server_fixture.h"
#include "support/tls_client.h"
#include "tls/tls_conn.h"
#include "tls/tls_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZMR_TLS_VIEWERS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZMR_TLS_VIEWERS_SANITIZED 1
#endif
#endif

namespace zmr_test {
namespace {

using namespace std::chrono;

#ifdef ZMR_TLS_VIEWERS_SANITIZED
// Under the sanitizers on two cores: fewer viewers and wider bounds; the faults this catches
// (a frame thread that waits on the stalled viewer's socket) are gaps and pushes of 500 ms.
constexpr int viewers_per_channel = 6;
constexpr auto measured = seconds(3);
constexpr auto gap_bound = milliseconds(300);
constexpr auto push_bound = milliseconds(200);
#else
constexpr int viewers_per_channel = 25;
constexpr auto measured = seconds(4);
constexpr auto gap_bound = milliseconds(150);
constexpr auto push_bound = milliseconds(60);
#endif
constexpr auto frame_interval = paced_frame_interval;

class TlsViewers : public server_fixture {
protected:
    void SetUp() override {
        server_fixture::SetUp();
        credentials = make_tls_credentials("viewers");
        ASSERT_FALSE(credentials.cert.empty());
        ASSERT_EQ(zmr_rtsp_tls_set_certificate(credentials.cert.data(), credentials.cert.size(), credentials.key.data(),
                                               credentials.key.size()),
                  0);
        rtsps_port = free_tcp_port();
        ASSERT_EQ(zmr_rtsp_tls_set_ports(rtsps_port, 0), 0);
    }
    void TearDown() override {
        server_fixture::TearDown();
        EXPECT_EQ(rtsp_tls_conn_count(), 0);
        rtsp_tls_clear_credentials();  // later tests of this process start without TLS
        zmr_rtsp_tls_set_ports(0, 0);
    }
    std::string url(const std::string &path) const { return "rtsps://127.0.0.1:" + std::to_string(rtsps_port) + path; }

    tls_credentials credentials;
    uint16_t rtsps_port = 0;
};

// Decrypted bytes that wait on a viewer, appended to `in`; false when its connection ended.
bool read_available(tls_client &c, std::string &in) {
    char buf[16384];
    for (;;) {
        const int n = SSL_read(c.ssl(), buf, sizeof buf);
        if (n > 0) {
            in.append(buf, static_cast<size_t>(n));
            continue;
        }
        const int e = SSL_get_error(c.ssl(), n);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
}

// An H.264 NAL unit of `size` bytes (start code included) whose every byte tells its frame
// and offset, so that a byte out of place is seen.
std::vector<char> numbered_unit(int frame, size_t size, bool key) {
    std::vector<char> unit(size);
    const char head[] = {0, 0, 0, 1, static_cast<char>(key ? 0x65 : 0x41)};
    std::copy(head, head + 5, unit.begin());
    for (size_t i = 5; i < size; ++i) unit[i] = static_cast<char>((frame * 31 + i * 7) & 0xFF);
    return unit;
}

// The NAL units that FU-A fragments and single-unit packets carry, rebuilt in order.
std::vector<std::string> reassemble(const std::vector<std::string> &payloads) {
    std::vector<std::string> units;
    std::string current;
    for (const std::string &p : payloads) {
        if (p.empty()) continue;
        const auto type = static_cast<unsigned char>(p[0]) & 0x1F;
        if (type != 28) {
            units.push_back(p);
            continue;
        }
        if (p.size() < 2) continue;
        const auto fu = static_cast<unsigned char>(p[1]);
        if ((fu & 0x80) != 0)
            current.assign(1, static_cast<char>((static_cast<unsigned char>(p[0]) & 0xE0) | (fu & 0x1F)));
        current.append(p, 2, std::string::npos);
        if ((fu & 0x40) != 0) units.push_back(current);
    }
    return units;
}

TEST_F(TlsViewers, StalledViewerHoldsUpNeitherOtherViewersNorFrameThreads) {
    ASSERT_EQ(start({h264_channel("/a"), h264_channel("/b"), h264_channel("/c")}, 2 * viewers_per_channel + 16), 0);
    // The stalled viewer watches /c at about 24 Mbit/s with a tiny receive window and reads
    // nothing from its PLAY on: its socket fills within moments.
    tls_client stalled;
    ASSERT_TRUE(stalled.connect(rtsps_port));
    const int rcvbuf = 4096;
    setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_TRUE(play_interleaved(stalled, url("/c")));
    std::vector<std::unique_ptr<tls_client>> clients;
    std::vector<interleaved_viewer> all(2 * viewers_per_channel);
    for (size_t i = 0; i < all.size(); ++i) {
        clients.push_back(std::make_unique<tls_client>());
        ASSERT_TRUE(clients.back()->connect(rtsps_port)) << i;
        ASSERT_TRUE(play_interleaved(*clients.back(), url(i % 2 == 0 ? "/a" : "/b"))) << i;
        all[i].fd = clients.back()->fd();
    }

    // On /a and /b a 50 KB key frame every half second and 5 KB frames between, on /c 60 KB
    // frames, 50 a second; every push timed.
    paced_encoders encoders({{0, 50000, 5000}, {1, 50000, 5000}, {2, 60000, 60000}});
    const auto counted_from = steady_clock::now() + seconds(1);
    const auto end = counted_from + measured;
    std::vector<pollfd> fds(all.size());
    for (size_t i = 0; i < all.size(); ++i) fds[i] = {all[i].fd, POLLIN, 0};
    bool connected = true;
    while (connected && steady_clock::now() < end) {
        if (poll(fds.data(), fds.size(), 20) < 0) break;
        const auto now = steady_clock::now();
        for (size_t i = 0; i < all.size() && connected; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            interleaved_viewer &v = all[i];
            connected = read_available(*clients[i], v.in);
            EXPECT_TRUE(connected) << "viewer " << i << " was disconnected";
            const int before = v.packets;
            take_frames(v);
            if (v.packets != before) note_arrival(v, now, counted_from);
        }
    }
    encoders.stop();

    steady_clock::duration worst_gap{};
    int fewest = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].breaks, 0) << "viewer " << i << " lost packets";
        worst_gap = std::max(worst_gap, all[i].max_gap);
        if (fewest < 0 || all[i].packets < fewest) fewest = all[i].packets;
    }
    const long long slowest = encoders.slowest_push_us();
    std::cout << "TLS viewers " << all.size() << " + 1 stalled: largest gap "
              << duration_cast<microseconds>(worst_gap).count() / 1000.0 << " ms, slowest zmr_rtsp_rtp_send "
              << slowest / 1000.0 << " ms, fewest packets " << fewest << "\n";
    EXPECT_LT(worst_gap, gap_bound);
    EXPECT_LT(slowest, duration_cast<microseconds>(push_bound).count());
    EXPECT_GT(fewest, static_cast<int>(duration_cast<seconds>(measured).count()) * 150);
}

TEST_F(TlsViewers, ViewerWhoseSocketTakesRecordsInPartsDecryptsEveryUnitExactly) {
    ASSERT_EQ(start({h264_channel("/a")}), 0);
    tls_client c;
    ASSERT_TRUE(c.connect(rtsps_port));
    // A receive buffer that the pauses below fill, yet not so small that the window falls
    // below a segment (the kernel would then send only at its persist timer's pace).
    const int rcvbuf = 128 * 1024;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_TRUE(play_interleaved(c, url("/a")));
    const unsigned long cuts_before = rtsp_tls_conn_cuts();

    // 2.4 MB/s in 48 KB frames for two seconds; the viewer stops reading for 250 ms after each
    // 250 ms of reading, long enough for the kernel's buffers to fill and the socket to take
    // records in parts, short enough for no frame to wait the half second after which frames
    // are shed.
    constexpr int frames = 100;
    std::vector<std::vector<char>> pushed;
    for (int n = 0; n < frames; ++n) pushed.push_back(numbered_unit(n, 48000, n % 25 == 0));
    std::atomic<bool> pushing{true};
    std::thread encoder([&] {
        uint32_t ts = 90000;
        auto next = steady_clock::now();
        for (int n = 0; n < frames; ++n) {
            zmr_rtsp_rtp_send(0, 1, pushed[n].data(), static_cast<int>(pushed[n].size()), ts, 20000,
                              n % 25 == 0 ? 1 : 0);
            ts += 1800;
            next += frame_interval;
            std::this_thread::sleep_until(next);
        }
        pushing = false;
    });
    interleaved_viewer got;
    got.keep_payloads = true;
    const auto deadline = steady_clock::now() + seconds(20);
    constexpr auto pause = milliseconds(250);
    auto pause_at = steady_clock::now() + pause;
    size_t expected_bytes = 0;
    for (const auto &f : pushed) expected_bytes += f.size() - 4;
    size_t unit_bytes = 0;
    bool open = true;
    while (open && steady_clock::now() < deadline) {
        if (steady_clock::now() >= pause_at) {
            std::this_thread::sleep_for(pause);  // the slow reader's pause, not a wait for a result
            pause_at = steady_clock::now() + pause;
        }
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 20) < 0) break;
        open = read_available(c, got.in);
        take_frames(got);
        unit_bytes = 0;
        for (const std::string &payload : got.payloads) unit_bytes += payload.size();
        if (!pushing && unit_bytes >= expected_bytes) break;
    }
    encoder.join();
    EXPECT_TRUE(open) << "the viewer was disconnected";
    EXPECT_GT(rtsp_tls_conn_cuts(), cuts_before) << "the socket never took a record in part: the test proves nothing";
    EXPECT_EQ(got.breaks, 0);
    const std::vector<std::string> units = reassemble(got.payloads);
    ASSERT_EQ(units.size(), pushed.size());
    for (size_t i = 0; i < units.size(); ++i)
        EXPECT_TRUE(units[i] == std::string(pushed[i].begin() + 4, pushed[i].end())) << "unit " << i << " differs";
}

}  // namespace
}  // namespace zmr_test
#endif
