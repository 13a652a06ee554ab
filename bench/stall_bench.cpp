// What a client that stops reading its interleaved stream costs everybody else: 100
// interleaved viewers on two channels, pushed in real time by one encoder thread each, with
// and without one more viewer that stops reading (on a third channel at a high bit rate, so
// that its socket fills within a second). Reported per run: the viewers' largest gap between
// packets, the slowest zmr_rtsp_rtp_send of the encoder threads, and the packets the viewers
// lost.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_rtsp.h"
#include "figures.h"
#include "support/interleaved_fanout.h"
#include "zmr_rtsp_srv.h"

namespace zmr_bench {
void drop_world();
}  // namespace zmr_bench

namespace {

using namespace zmr_bench;
using namespace std::chrono;
using zmr_test::interleaved_viewer;
using zmr_test::paced_encoders;

constexpr int viewers = 100;
constexpr int first_channel = 2;  // the viewers' channels 2 and 3; the stalled viewer's 4
constexpr size_t key_size = 50000;
constexpr size_t frame_size = 5000;
constexpr size_t heavy_size = 60000;
constexpr auto warm_up = seconds(1);
constexpr auto measured = seconds(3);

bool play(rtsp_conn &c, const std::string &url) {
    std::string reply;
    if (c.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n") != 200) return false;
    if (c.request("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                  &reply) != 200)
        return false;
    return c.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + header_value(reply, "Session") + "\r\n\r\n") ==
           200;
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
        std::vector<interleaved_viewer> vs(viewers);
        for (int i = 0; i < viewers; ++i) {
            conns.push_back(std::make_unique<rtsp_conn>());
            if (!conns.back()->connect(l.port) || !play(*conns.back(), base + (i % 2 == 0 ? "/fan_a" : "/fan_b"))) {
                state.SkipWithError("a viewer does not play");
                return;
            }
            vs[static_cast<size_t>(i)].fd = conns.back()->fd;
            vs[static_cast<size_t>(i)].in = conns.back()->pending;
        }
        paced_encoders encoders({{first_channel, key_size, frame_size},
                                 {first_channel + 1, key_size, frame_size},
                                 {first_channel + 2, heavy_size, heavy_size}});
        const auto counted_from = steady_clock::now() + warm_up;
        const bool dropped = zmr_test::read_viewers(vs, counted_from, counted_from + measured) >= 0;
        encoders.stop();
        if (dropped) state.SkipWithError("a viewer was disconnected");
        steady_clock::duration worst{};
        long long lost_now = 0;
        for (const interleaved_viewer &v : vs) {
            worst = std::max(worst, v.max_gap);
            lost_now += v.lost;
        }
        f.gap_ms = duration_cast<microseconds>(worst).count() / 1000.0;
        f.push_ms = encoders.slowest_push_us() / 1000.0;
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
