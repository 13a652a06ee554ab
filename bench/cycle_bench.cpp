// Full RTSP cycles per second over loopback, one client at a time: connect, DESCRIBE, SETUP
// (UDP), PLAY, TEARDOWN, close; on an open channel, and on one that needs Digest credentials
// (the first DESCRIBE is challenged, every later request carries the answer). Measured
// against a plain TCP connect with one request and its echo from a trivial responder thread
// in the same process, interleaved in the same run.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "auth.h"
#include "bench_rtsp.h"
#include "figures.h"
#include "zmr_rtsp_srv.h"

namespace zmr_bench {
void drop_world();
}

namespace {

using namespace zmr_bench;

// Reads until the buffer ends with an empty line; false on close or error.
bool read_head(int fd, std::string &in) {
    char buf[2048];
    while (in.size() < 4 || in.compare(in.size() - 4, 4, "\r\n\r\n") != 0) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Accepts one connection at a time, sends each request back as it came, and closes when the
// client does.
struct echo_responder {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    echo_responder() {
        listener = tcp_listener(&port, 64);
        if (listener < 0) {
            fprintf(stderr, "benchmark set-up failed: no echo listener\n");
            exit(2);
        }
        thread = std::thread([this] {
            while (!stop.load()) {
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::string in;
                if (read_head(fd, in)) {
                    if (send(fd, in.data(), in.size(), MSG_NOSIGNAL) < 0) {
                    }
                    char c;
                    while (recv(fd, &c, 1, 0) > 0) {
                    }
                }
                close(fd);
            }
        });
    }
    ~echo_responder() {
        stop = true;
        thread.join();
        close(listener);
    }
};

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The host's one account for the Digest cycles.
constexpr const char *bench_user = "viewer";
constexpr const char *bench_password = "s3cret";

int bench_digest_account(int, const char *user, char *password) {
    if (user == nullptr || strcmp(user, bench_user) != 0) return 401;
    snprintf(password, 64, "%s", bench_password);
    return 200;
}

// The client's Authorization header for a request: the load client's Digest answer.
std::string authorization(zmr::load::auth_state &auth, const char *method, const std::string &uri) {
    char line[1024];
    const int n = auth.header(method, uri, line, sizeof line);
    return n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
}

// One cycle on a new connection; false when a request failed.
bool one_cycle(const library &l, bool digest, const std::string &transport, std::string &reply) {
    rtsp_conn c;
    if (!c.connect(l.port)) return false;
    zmr::load::auth_state auth;
    const std::string describe = "DESCRIBE " + l.url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n";
    if (digest) {
        zmr::load::auth_challenge challenge;
        if (c.request(describe + "\r\n", &reply) != 401 ||
            !zmr::load::parse_challenge(header_value(reply, "WWW-Authenticate"), challenge))
            return false;
        auth.set_credentials(bench_user, bench_password);
        auth.challenge(challenge, "");
    }
    const std::string track = l.url + "/trackID=0";
    if (c.request(describe + authorization(auth, "DESCRIBE", l.url) + "\r\n") != 200 ||
        c.request("SETUP " + track + " RTSP/1.0\r\nCSeq: 2\r\n" + transport + authorization(auth, "SETUP", track) +
                      "\r\n",
                  &reply) != 200)
        return false;
    const std::string session = header_value(reply, "Session");
    return c.request("PLAY " + l.url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                     "\r\nRange: npt=0.000-\r\n" + authorization(auth, "PLAY", l.url) + "\r\n") == 200 &&
           c.request("TEARDOWN " + l.url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n") == 200;
}

// Each iteration runs one full cycle against the library and one connect with an echoed
// request against the responder, each timed by the wall clock.
void run_cycles(benchmark::State &state, bool digest) {
    drop_world();
    const library &l = lib();
    if (digest) zmr_rtsp_digest_authentication_init(bench_digest_account);
    echo_responder echo;
    uint16_t rtp_port = 0, rtcp_port = 0;
    const int rtp = udp_socket_v4(&rtp_port, 0);
    const int rtcp = udp_socket_v4(&rtcp_port, 0);
    const std::string transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" +
                                  std::to_string(rtcp_port) + "\r\n";
    const std::string request = "OPTIONS " + l.url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string reply;
    figures f;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (!one_cycle(l, digest, transport, reply)) {
            state.SkipWithError("a request of the cycle failed");
            break;
        }
        const double cycle = seconds_since(t0);
        const auto t1 = clock_type::now();
        const int fd = tcp_connect(echo.port);
        std::string in;
        if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 || !read_head(fd, in))
            state.SkipWithError("echo round trip failed");
        if (fd >= 0) close(fd);
        const double plain = seconds_since(t1);
        f.library.add(cycle, 1);
        f.plain.add(plain, 1);
        state.SetIterationTime(cycle + plain);
    }
    f.report(state);
    // Outside the timing: the connection threads end after their clients closed.
    wait_until([] { return registered_sessions() == 0; }, std::chrono::seconds(10));
    close(rtp);
    close(rtcp);
    // Without the host's callback the channel is open again for the benchmarks that follow.
    if (digest) zmr_rtsp_digest_authentication_init(nullptr);
}

void cycles(benchmark::State &state) { run_cycles(state, false); }
void digest_cycles(benchmark::State &state) { run_cycles(state, true); }

}  // namespace

namespace zmr_bench {
void register_cycle_benchmarks() {
    benchmark::RegisterBenchmark("cycle", cycles)->UseManualTime()->Iterations(150);
    benchmark::RegisterBenchmark("cycle_digest", digest_cycles)->UseManualTime()->Iterations(150);
}
}  // namespace zmr_bench
