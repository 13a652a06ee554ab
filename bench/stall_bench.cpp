// What a client that stops reading its interleaved stream costs everybody else: 100
// interleaved viewers on two channels, pushed in real time by one encoder thread each, with
// and without one more viewer that stops reading (on a third channel at a high bit rate, so
// that its socket fills within a second). Reported per run: the viewers' largest gap between
// packets, the slowest zmr_rtsp_rtp_send of the encoder threads, and the packets the viewers
// lost.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_rtsp.h"
#include "figures.h"
#include "zmr_rtsp_srv.h"

namespace zmr_bench {
void drop_world();
}  // namespace zmr_bench

namespace {

using namespace zmr_bench;
using namespace std::chrono;

constexpr int viewers = 100;
constexpr int first_channel = 2;  // the viewers' channels 2 and 3; the stalled viewer's 4
constexpr auto frame_interval = milliseconds(20);
constexpr int key_interval = 25;
constexpr size_t key_size = 50000;
constexpr size_t frame_size = 5000;
constexpr size_t heavy_size = 60000;
constexpr auto warm_up = seconds(1);
constexpr auto measured = seconds(3);

struct viewer_state {
    int fd = -1;
    std::string in;
    bool have_seq = false;
    uint16_t last_seq = 0;
    long long lost = 0;
    bool got = false;
    steady_clock::time_point last{};
    steady_clock::duration max_gap{};
};

bool play(rtsp_conn &c, const std::string &url) {
    std::string reply;
    if (c.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n") != 200) return false;
    if (c.request("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                  &reply) != 200)
        return false;
    return c.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + header_value(reply, "Session") + "\r\n\r\n") ==
           200;
}

// Packets of channel 0 in v.in; true when one or more were complete.
bool take(viewer_state &v) {
    size_t pos = 0;
    bool any = false;
    while (v.in.size() - pos >= 4 && v.in[pos] == '$') {
        const size_t len = static_cast<size_t>(static_cast<unsigned char>(v.in[pos + 2]) << 8 |
                                               static_cast<unsigned char>(v.in[pos + 3]));
        if (v.in.size() - pos < 4 + len) break;
        if (v.in[pos + 1] == 0 && len >= 12) {
            const uint16_t seq = static_cast<uint16_t>(static_cast<unsigned char>(v.in[pos + 6]) << 8 |
                                                       static_cast<unsigned char>(v.in[pos + 7]));
            if (v.have_seq) v.lost += static_cast<uint16_t>(seq - v.last_seq - 1);
            v.have_seq = true;
            v.last_seq = seq;
            any = true;
        }
        pos += 4 + len;
    }
    v.in.erase(0, pos);
    return any;
}

void stalled_viewer(benchmark::State &state) {
    const bool with_stalled = state.range(0) != 0;
    drop_world();
    const library &l = lib();
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(l.port);
    figures f;
    for (auto _ : state) {
        rtsp_conn stalled;
        if (with_stalled) {
            const int rcvbuf = 4096;
            if (!stalled.connect(l.port)) state.SkipWithError("connect refused");
            setsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            if (!play(stalled, base + "/fan_heavy")) state.SkipWithError("the stalled viewer does not play");
        }
        std::vector<std::unique_ptr<rtsp_conn>> conns;
        std::vector<viewer_state> vs(viewers);
        for (int i = 0; i < viewers; ++i) {
            conns.push_back(std::make_unique<rtsp_conn>());
            if (!conns.back()->connect(l.port) || !play(*conns.back(), base + (i % 2 == 0 ? "/fan_a" : "/fan_b"))) {
                state.SkipWithError("a viewer does not play");
                return;
            }
            vs[static_cast<size_t>(i)].fd = conns.back()->fd;
            vs[static_cast<size_t>(i)].in = conns.back()->pending;
        }
        std::atomic<bool> stop{false};
        std::atomic<long long> slowest_us{0};
        std::vector<std::thread> encoders;
        for (int k = 0; k < 3; ++k)
            encoders.emplace_back([&, k] {
                const int ch = first_channel + k;
                std::vector<char> key(k == 2 ? heavy_size : key_size, 0x11), other(k == 2 ? heavy_size : frame_size, 0x22);
                const char key_head[] = {0, 0, 0, 1, 0x65}, other_head[] = {0, 0, 0, 1, 0x41};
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
                    long long seen = slowest_us.load();
                    while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
                    }
                    ts += 1800;
                    next += frame_interval;
                    std::this_thread::sleep_until(next);
                }
            });
        const auto counted_from = steady_clock::now() + warm_up;
        const auto end = counted_from + measured;
        std::vector<pollfd> fds(vs.size());
        for (size_t i = 0; i < vs.size(); ++i) fds[i] = {vs[i].fd, POLLIN, 0};
        std::vector<char> buf(256 * 1024);
        bool dropped = false;
        while (steady_clock::now() < end && !dropped) {
            if (poll(fds.data(), fds.size(), 20) < 0) break;
            const auto now = steady_clock::now();
            for (size_t i = 0; i < vs.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n <= 0) {
                    dropped = true;
                    break;
                }
                viewer_state &v = vs[i];
                v.in.append(buf.data(), static_cast<size_t>(n));
                if (!take(v)) continue;
                if (now >= counted_from && v.got) v.max_gap = std::max(v.max_gap, now - v.last);
                v.got = true;
                v.last = now;
            }
        }
        stop = true;
        for (std::thread &t : encoders) t.join();
        if (dropped) state.SkipWithError("a viewer was disconnected");
        steady_clock::duration worst{};
        long long lost_now = 0;
        for (const viewer_state &v : vs) {
            worst = std::max(worst, v.max_gap);
            lost_now += v.lost;
        }
        f.gap_ms = duration_cast<microseconds>(worst).count() / 1000.0;
        f.push_ms = slowest_us.load() / 1000.0;
        f.lost = static_cast<double>(lost_now);
        state.SetIterationTime(duration<double>(measured).count());
        conns.clear();
        stalled.close();
        if (!wait_until([] { return registered_sessions() == 0; }, seconds(30)))
            state.SkipWithError("sessions not released");
    }
    f.report(state);
}

}  // namespace

namespace zmr_bench {
void register_stall_benchmarks() {
    benchmark::RegisterBenchmark("stall", stalled_viewer)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1);
}
}  // namespace zmr_bench
