// Soak test: the library in this process serves four H.264 channels fed at 25 fps with a key
// frame every second (three with the bundled clip, the first of them with G.711 audio, and an
// 8 Mbit/s main stream) for a bounded time (ZMR_SOAK_SECONDS, default 60) while load clients
// cycle and play over UDP, TCP and HTTP tunnels and other clients misbehave: they vanish
// mid-request, stop half-way through a request, send garbage, stop reading their interleaved
// stream (for good, or for 30 s and then read again; a shorter run pauses for its length less
// 25 s), flood interleaved frames, or leave tunnels half-open and opening requests unfinished;
// attackers spray datagrams from another host at the sessions' UDP ports, hold connections open
// without a request, send a lone '$', hold the tunnel port with renewed bare first lines and
// GETs without a POST (from hosts of their own, 127.0.0.6 and .7), guess passwords from one
// host (.4) on a new connection per guess, send empty lines that are never answered (.5), and
// pipeline OPTIONS requests; multicast viewers send RTCP BYE and reports for SSRCs they make
// up; ffmpeg plays through the tunnel meanwhile. With TLS built in, load clients also play and
// cycle over rtsps://, and TLS attackers send half ClientHellos, garbage instead of one, and
// stay silent after a handshake. Every well-behaved stream must stay complete
// and must never pause for longer than a key-frame interval plus a margin, and the log must
// stay within a bound; afterwards the fixture finds threads, descriptors and both registries
// as they were.
//
// CTest runs it with the labels "threaded" and "soak" and a 300 s time-out; for longer runs
// call the program itself, e.g.
//   ZMR_SOAK_SECONDS=3600 build/default/tests/zmr_integration_tests --gtest_filter='Soak.*'
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/rtsp_admission.h"
#include "core/rtsp_hooks.h"
#include "runtime/errlog.h"
#include "support/h264_clip.h"
#include "support/load_client.h"
#include "support/load_summary.h"
#include "support/process.h"
#include "support/rtp_sender.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"
#include "support/tunnel_client.h"
#if ZMR_TLS
#include "support/tls_client.h"
#include "tls/tls_server.h"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define ZMR_SOAK_SANITIZED 1
#endif

namespace zmr_test {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

#ifdef ZMR_SOAK_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A well-behaved stream may pause for a key-frame interval (1 s) plus a margin, no longer.
constexpr double max_stall_seconds = 1.5;
// Connections the server admits: the load clients, the misbehaving ones and those closing.
constexpr unsigned int admission_limit = 400;
// The server closes a connection that completed no request, or left one (or an interleaved
// frame) unfinished, after more than 10 s, counted in whole seconds.
constexpr auto idle_close_min = milliseconds(9000);
const auto idle_close_max = sanitized ? milliseconds(25000) : milliseconds(20000);
// A client that stops reading the main stream fills its connection within seconds; then its
// packets wait in its queue (shed to the queue's half-second lag) until the server ends the
// connection because its queued media has not moved for 20 s, or the kernel does because its
// data has waited unacknowledged for 20 s. A new one starts while the run has time left for
// the usual case.
const auto stalled_drop_max = milliseconds(45000);
const auto stalled_start_min = milliseconds(25000);

// Tunnel halves per client host during the soak: the 25 tunnelled load clients, which start
// together, share 127.0.0.1 with the abandoned tunnels; the tunnel holders want more than this
// from their own hosts and fill the tables.
constexpr unsigned int soak_halves_per_address = 32;
// The channel that needs an account (the others are open to anybody): the password guesser's.
constexpr int secret_channel = 4;

int soak_basic_auth(int ch, const char *user, const char *password) {
    if (user == nullptr) return ch == secret_channel ? 401 : 200;
    return ch != secret_channel || (strcmp(user, "admin") == 0 && strcmp(password, "not-guessed") == 0) ? 200 : 401;
}

// ZMR_SOAK_SECONDS, default 60; -1 when it is set to something unusable. At least 40 s, so
// that connections left half-way and clients that stop reading are dropped within the run.
int soak_seconds() {
    const char *text = getenv("ZMR_SOAK_SECONDS");
    if (text == nullptr || *text == '\0') return 60;
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (*end != '\0' || v < 40 || v > 7L * 24 * 3600) return -1;
    return static_cast<int>(v);
}

// "127.0.0.1:<port>" of a connected socket, as the server lists its client.
std::string local_address(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return "?";
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Closes with a reset instead of an orderly end.
void reset_close(rtsp_client &c) {
    if (c.fd() < 0) return;
    linger l{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c.close();
}

std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// An interleaved frame: '$', channel, 16-bit length, payload.
std::string frame(unsigned channel, const std::string &payload) {
    std::string f = {'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size() & 0xFF)};
    return f + payload;
}

// An RTCP receiver report with one report block about `source` (RFC 3550 6.4.2).
std::string receiver_report(uint32_t own, uint32_t source, uint8_t fraction_lost) {
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    std::string rr = {'\x81', '\xc9', '\x00', '\x07'};
    rr += be32(own) + be32(source);
    rr += static_cast<char>(fraction_lost);
    rr += std::string("\x00\x00\x05", 3);  // cumulative lost
    rr += be32(1000) + be32(20) + be32(0) + be32(0);  // highest sequence, jitter, LSR, DLSR
    return rr;
}

// The library writes a trace of every request and reply, and a line per accepted connection,
// to the standard error stream: tens of megabytes in a soak, which would bury the test's own
// messages. While it exists, the stream goes through a pipe to a thread that counts the lines
// that match the given patterns and drops the rest, so memory stays bounded however long the
// run. Sanitizer reports still go to the real standard error.
class stderr_counter {
public:
    // A line matches when it contains `part` and ends with `end`.
    struct pattern {
        std::string part, end;
    };

    explicit stderr_counter(std::vector<pattern> patterns) : patterns_(std::move(patterns)), counts_(patterns_.size()) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        // Room for bursts, so that a writing library thread never waits for the reader.
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        fflush(stderr);
        saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
#ifdef ZMR_SOAK_SANITIZED
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(saved_)));
#endif
        dup2(fds[1], 2);
        close(fds[1]);
        read_fd_ = fds[0];
        reader_ = std::thread([this] { read_lines(); });
    }
    ~stderr_counter() {
        if (read_fd_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);  // the pipe's last writer is gone: the reader sees its end
#ifdef ZMR_SOAK_SANITIZED
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(2)));
#endif
        close(saved_);
        reader_.join();
        close(read_fd_);
    }
    stderr_counter(const stderr_counter &) = delete;
    stderr_counter &operator=(const stderr_counter &) = delete;

    // Lines so far that matched patterns[i].
    long long count(size_t i) const { return counts_[i].load(); }

private:
    void read_lines() {
        std::string line;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    if (line.size() < 4096) line += buf[i];
                    continue;
                }
                for (size_t k = 0; k < patterns_.size(); ++k) {
                    const pattern &p = patterns_[k];
                    if (line.size() >= p.end.size() && line.compare(line.size() - p.end.size(), p.end.size(), p.end) == 0 &&
                        line.find(p.part) != std::string::npos)
                        ++counts_[k];
                }
                line.clear();
            }
        }
    }

    std::vector<pattern> patterns_;
    std::vector<std::atomic<long long>> counts_;
    int saved_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
};

// What one run of the load client is asked to do and what it said.
struct load_run {
    std::string name;
    std::string path;
    unsigned int clients = 0;
    std::string transport;
    double hold = -1;  // seconds per cycle with --loop; below 0: one stream for the whole run
    process_result result;
};

class Soak : public server_fixture {
protected:
    void SetUp() override {
        binary_ = load_client_binary();
        if (binary_.empty()) GTEST_SKIP() << "built without the load client";
        seconds_ = soak_seconds();
        ASSERT_GT(seconds_, 0) << "ZMR_SOAK_SECONDS must be a whole number of seconds from 40 on";
        server_fixture::SetUp();
        // Information and worse, on the standard error stream, where the counter reads it:
        // the flood alone logs megabytes, more than the in-memory log should hold.
        __atomic_store_n(&RTSP_server_log_level, 6, __ATOMIC_SEQ_CST);
        __atomic_store_n(&RTSP_server_log_fd, 2, __ATOMIC_SEQ_CST);
        for (auto &clip : clips_) {
            clip = bundled_clip();
            ASSERT_TRUE(clip.ok()) << "samples/clip.h264 is missing or unreadable";
        }
        zmr_rtsp_ch_params_t cam0 = clips_[0].channel("/cam0");
        cam0.audio_format = ZM_AUDIO_G711;
        zmr_rtsp_ch_params_t main_stream = clips_[0].channel("/main");
        main_stream.video_max_bitrate = 10000;
        http_port_ = free_tcp_port();
        // The load clients all come from 127.0.0.1, hundreds of them setting up at once: the cap
        // on connections without a stream per host stays off (the fixture's default); the
        // tunnel halves get a cap, and password guessing its delays.
        rtsp_set_http_halves_per_address(soak_halves_per_address);
        rtsp_set_auth_delay_max_ms(RTSP_AUTH_DELAY_MAX_MS_DEFAULT);
        zmr_rtsp_authentication_init(soak_basic_auth);
        // /cam2's video has a multicast destination too, for the hostile multicast viewers; its
        // other clients play it over unicast as before.
        zmr_rtsp_ch_params_t cam2 = clips_[2].channel("/cam2");
        group_port_ = static_cast<uint16_t>(free_tcp_port() & ~1u);
        cam2.video_dest.sin.sin_family = AF_INET;
        cam2.video_dest.sin.sin_port = htons(group_port_);
        inet_pton(AF_INET, "239.255.74.4", &cam2.video_dest.sin.sin_addr);
        cam2.mcast_ttl = 1;
#if ZMR_TLS
        const tls_credentials credentials = make_tls_credentials("soak");
        ASSERT_EQ(zmr_rtsp_tls_set_certificate(credentials.cert.data(), credentials.cert.size(), credentials.key.data(),
                                               credentials.key.size()),
                  0);
        rtsps_port_ = free_tcp_port();
        ASSERT_EQ(zmr_rtsp_tls_set_ports(rtsps_port_, 0), 0);
#endif
        ASSERT_EQ(start({cam0, clips_[1].channel("/cam1"), cam2, main_stream, clips_[0].channel("/secret")},
                        admission_limit, http_port_),
                  0);
        ASSERT_EQ(zmr_rtp_backchannel_init(backchannel_recorder::callback, ZMR_BACKCHANNEL_G711), 0);
        for (int ch = 0; ch < 3; ++ch) pushers_.push_back(std::make_unique<clip_pusher>(clips_[ch], ch));
        audio_ = std::thread([this] { push_audio(); });
        main_ = std::thread([this] { push_main(); });
    }

    void TearDown() override {
        stop_pushing_ = true;
        if (audio_.joinable()) audio_.join();
        if (main_.joinable()) main_.join();
        pushers_.clear();
        server_fixture::TearDown();
        zmr_rtsp_authentication_init(nullptr);
        rtsp_auth_cb = nullptr;
#if ZMR_TLS
        // Later tests of this process start without TLS.
        rtsp_tls_clear_credentials();
        zmr_rtsp_tls_set_ports(0, 0);
#endif
    }

    // G.711 silence for channel 0 as a camera sends it: two 20 ms frames every 40 ms, with the
    // video's 90 kHz timestamps (frame ingest rescales them to 8 kHz).
    void push_audio() {
        char silence[160];
        memset(silence, 0xFF, sizeof silence);
        uint32_t ts = 0;
        auto next = clock_type::now();
        while (!stop_pushing_) {
            zmr_rtsp_rtp_send(0, 0, silence, sizeof silence, ts, 64, 0);
            zmr_rtsp_rtp_send(0, 0, silence, sizeof silence, ts + 1800, 64, 0);
            ts += 3600;
            next += milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    }

    // Channel 3, a camera's main stream at about 8 Mbit/s: 40 kB pictures at 25 fps, an IDR
    // picture behind the clip's SPS and PPS every second. The clip's 0.5 Mbit/s would take
    // a minute or more to fill the send buffer the kernel grows for a client that stops
    // reading (up to the 4 MB of tcp_wmem on Linux); this stream fills it in seconds.
    void push_main() {
        const std::string sc("\0\0\0\1", 4);
        std::string sps, pps;
        for (const bytes &u : clips_[0].units) {
            if (nal_type(u) == 7 && sps.empty()) sps = u;
            if (nal_type(u) == 8 && pps.empty()) pps = u;
        }
        std::string key = sc + sps + sc + pps + sc + "\x65\x88" + std::string(40000, '\xaa');
        std::string delta = sc + "\x41\x9a" + std::string(40000, '\x55');
        uint32_t ts = 0;
        auto next = clock_type::now();
        for (unsigned int i = 0; !stop_pushing_; ++i, ts += 3600) {
            std::string &picture = i % 25 == 0 ? key : delta;
            zmr_rtsp_rtp_send(3, 1, picture.data(), static_cast<int>(picture.size()), ts, 8000, i % 25 == 0 ? 1 : 0);
            next += milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    }

    std::string url(const std::string &path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + path; }
    // The same stream over TLS.
    std::string tls_url(const std::string &path) const {
        return "rtsps://127.0.0.1:" + std::to_string(rtsps_port_) + path;
    }
    // The same stream through the HTTP tunnelling port.
    std::string tunnel_url(const std::string &path) const {
        return "rtsp://127.0.0.1:" + std::to_string(http_port_) + path;
    }

    milliseconds time_left() const {
        return std::chrono::duration_cast<milliseconds>(end_ - clock_type::now());
    }

    // Paces a misbehaving client's loop: waits `d`, or less when the run ends sooner; false
    // once the run is over.
    bool pace(milliseconds d) const {
        std::this_thread::sleep_for(std::min(d, std::max(time_left(), milliseconds(0))));
        return time_left().count() > 0;
    }

    // True while the server lists a session for the client at `address`.
    bool session_listed(const std::string &address) const {
        std::string text(admission_limit * 267 + 1, '\0');
        rtsp_get_client_addr_list(text.data());
        return strstr(text.c_str(), ("rtsp :: " + address + " - ").c_str()) != nullptr;
    }

    // DESCRIBE, SETUP of the video track interleaved on channels 0 and 1, PLAY. Empty when
    // all were answered 200, else what went wrong.
    std::string play_interleaved(rtsp_client &c, const std::string &path) {
        const std::string u = url(path);
        auto r = c.exchange("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", seconds(10));
        if (!r || r->rfind("RTSP/1.0 200 OK", 0) != 0) return "DESCRIBE of " + path + ": " + r.value_or("no reply");
        r = c.exchange("SETUP " + u + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                       seconds(10));
        std::string id;
        if (!r || r->rfind("RTSP/1.0 200 OK", 0) != 0) return "SETUP of " + path + ": " + r.value_or("no reply");
        mask_session(*r, &id);
        r = c.exchange("PLAY " + u + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n", seconds(10));
        if (!r || r->rfind("RTSP/1.0 200 OK", 0) != 0) return "PLAY of " + path + ": " + r.value_or("no reply");
        return "";
    }

    // --- misbehaving clients; each runs in its own thread until the run ends ---------------

    // Vanishes part-way: in the middle of a request (orderly close or reset), in the middle of
    // a SETUP after a DESCRIBE, or with a reset while its interleaved stream plays.
    void vanishing_clients() {
        const std::string u = url("/cam0");
        for (int i = 0; pace(milliseconds(30)); ++i) {
            rtsp_client c;
            if (!c.connect(port)) {
                ADD_FAILURE() << "connect refused during the soak";
                continue;
            }
            switch (i % 4) {
            case 0:
            case 1:
                c.send("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\nAcc");
                if (i % 4 == 1) reset_close(c);
                break;
            case 2: {
                auto r = c.exchange("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", seconds(10));
                EXPECT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0) << r.value_or("no DESCRIBE reply");
                c.send("SETUP " + u + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;cli");
                reset_close(c);
                break;
            }
            default: {
                const std::string error = play_interleaved(c, "/cam2");
                EXPECT_EQ(error, "");
                // A few frames in, then gone while the frame thread writes to it.
                for (int n = 0; n < 5 && c.read_message(milliseconds(100)); ++n) {
                }
                reset_close(c);
                break;
            }
            }
            ++vanished_;
        }
    }

    // Connections that stop before their first request is complete: nothing at all, half a
    // header, a whole header with half its body. The server must keep each open for 10 s and
    // then close it; a batch starts every 25 s while it can end within the run.
    // Tunnel halves that never get their partner, and opening requests that stop half-way:
    // the server closes each after its time-out without a place of the connection limit.
    void abandoned_tunnels() {
        const auto batch_time = seconds(13);
        while (time_left() > batch_time) {
            std::vector<std::unique_ptr<tunnel_client>> halves;
            std::vector<int> unfinished;
            for (int i = 0; i < 3; ++i) {
                halves.push_back(std::make_unique<tunnel_client>());
                const std::string cookie = "abandoned-" + std::to_string(abandoned_.load()) + "-" + std::to_string(i);
                if (halves.back()->open_get(http_port_, cookie).rfind("HTTP/1.0 200 OK", 0) != 0)
                    ADD_FAILURE() << "a tunnel GET was refused during the soak";
                const int fd = connect_tcp(http_port_);
                if (fd < 0) continue;
                unfinished.push_back(fd);
                send_all(fd, tunnel_post_request(cookie).substr(0, 40));
            }
            for (auto &h : halves) {
                EXPECT_TRUE(peer_closed(h->get().fd(), seconds(12))) << "a half-open tunnel stayed open";
                ++abandoned_;
            }
            for (int fd : unfinished) {
                EXPECT_TRUE(peer_closed(fd, seconds(12))) << "an unfinished opening request stayed open";
                ++abandoned_;
                close(fd);
            }
        }
    }

    void silent_clients() {
        const auto batch_time = idle_close_max + milliseconds(1000);
        while (time_left() > batch_time) {
            const auto batch_start = clock_type::now();
            struct silent {
                rtsp_client c;
                const char *what;
                clock_type::time_point opened;
                bool closed = false;
                milliseconds after{0};
            };
            const char *whats[] = {"nothing", "half a header", "half a body"};
            std::vector<std::unique_ptr<silent>> batch;
            for (int i = 0; i < 6; ++i) {
                auto s = std::make_unique<silent>();
                s->what = whats[i % 3];
                if (!s->c.connect(port)) {
                    ADD_FAILURE() << "connect refused during the soak";
                    continue;
                }
                s->opened = clock_type::now();
                if (i % 3 == 1) s->c.send("OPTIONS " + url("/cam1") + " RTSP/1.0\r\nCSeq: 1\r\nUser-Ag");
                if (i % 3 == 2)
                    s->c.send("SET_PARAMETER " + url("/cam1") +
                              " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\nContent-Length: 100\r\n\r\nbrightness");
                batch.push_back(std::move(s));
            }
            // Wait for every close, all at once.
            const auto deadline = batch_start + idle_close_max;
            size_t open = batch.size();
            while (open > 0 && clock_type::now() < deadline) {
                std::vector<pollfd> fds;
                for (auto &s : batch)
                    if (!s->closed) fds.push_back(pollfd{s->c.fd(), POLLIN, 0});
                poll(fds.data(), fds.size(), 200);
                for (auto &s : batch) {
                    if (s->closed || !peer_closed(s->c.fd(), milliseconds(0))) continue;
                    s->closed = true;
                    s->after = std::chrono::duration_cast<milliseconds>(clock_type::now() - s->opened);
                    --open;
                }
            }
            for (auto &s : batch) {
                EXPECT_TRUE(s->closed) << "a connection that sent " << s->what << " was still open after "
                                       << idle_close_max.count() << " ms";
                if (!s->closed) continue;
                EXPECT_GE(s->after, idle_close_min) << "a connection that sent " << s->what << " was closed early";
                ++silent_closed_;
            }
            if (!pace(milliseconds(25000) - std::chrono::duration_cast<milliseconds>(clock_type::now() - batch_start)))
                break;
        }
    }

    // Garbage and framing abuse, one connection per case.
    void garbage_clients() {
        std::mt19937 rng(20240611);
        const std::string u = url("/cam1");
        for (int i = 0; pace(milliseconds(50)); ++i) {
            rtsp_client c;
            if (!c.connect(port)) {
                ADD_FAILURE() << "connect refused during the soak";
                continue;
            }
            switch (i % 6) {
            case 0:
                // Random bytes: whatever the server makes of them, it goes on serving others.
                c.send(random_bytes(rng, 4096 + rng() % 12288));
                peer_closed(c.fd(), milliseconds(200));
                break;
            case 1:
                // A header line longer than the receive buffer.
                c.send("OPTIONS " + u + " RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " + std::string(9000, 'a'));
                EXPECT_TRUE(c.closed_within(seconds(5))) << "an oversized header was not refused";
                break;
            case 2:
                c.send("SET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n");
                EXPECT_TRUE(c.closed_within(seconds(5))) << "a negative Content-Length was not refused";
                break;
            case 3: {
                // A huge Content-Length: the body is cut to the room in the receive buffer and
                // the request is answered; what follows is the rest of the body, skipped.
                const std::string header = "OPTIONS " + u + " RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 99999999999999999999\r\n\r\n";
                auto r = c.exchange(header + std::string(8191 - header.size(), 'x'), seconds(5));
                EXPECT_TRUE(r && r->find("CSeq: 5\r\n") != std::string::npos) << r.value_or("no reply to a huge body");
                r = c.exchange("OPTIONS " + u + " RTSP/1.0\r\nCSeq: 6\r\n\r\n", milliseconds(300));
                EXPECT_FALSE(r) << "the rest of a body was read as a request: " << *r;
                break;
            }
            case 4:
                // An interleaved frame cut short (header or payload), then gone.
                c.send(i % 12 == 4 ? std::string("$\x01\xff", 3) : std::string("$\x01\xff\xff", 4) + random_bytes(rng, 100));
                break;
            default: {
                // A frame longer than the receive buffer: its tail past 8192 bytes, here a whole
                // request, is skipped. Then an empty frame and a request.
                std::string tail = "OPTIONS " + u + " RTSP/1.0\r\nCSeq: 7\r\nX-Pad: ";
                tail += std::string(808 - tail.size() - 4, 'p') + "\r\n\r\n";
                auto r = c.exchange(frame(5, random_bytes(rng, 8192) + tail) + std::string("$\x03\x00\x00", 4) +
                                        "OPTIONS " + u + " RTSP/1.0\r\nCSeq: 8\r\n\r\n",
                                    seconds(5));
                EXPECT_TRUE(r && r->find("CSeq: 8\r\n") != std::string::npos) << r.value_or("no reply behind a long frame");
                break;
            }
            }
            ++garbage_;
        }
    }

    // Connects `c` with a small receive buffer, so that its connection fills soon once it stops
    // reading, and plays `path` interleaved; false (the failure recorded) when it cannot.
    bool play_with_small_window(rtsp_client &c, const std::string &path) {
        if (!c.connect(port)) {
            ADD_FAILURE() << "connect refused during the soak";
            return false;
        }
        const int rcvbuf = 4096;
        setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        const std::string error = play_interleaved(c, path);
        EXPECT_EQ(error, "") << path;
        return error.empty();
    }

    // Plays the main stream interleaved and then stops reading: the server must drop the
    // connection on its own once its writes fail (a frame cut off, or more than 10 failed
    // writes in a row) while everyone else keeps receiving.
    void stalled_reader() {
        rtsp_client c;
        if (!play_with_small_window(c, "/main")) return;
        const std::string address = local_address(c.fd());
        const auto stalled_at = clock_type::now();
        const bool dropped = wait_until([&] { return !session_listed(address); }, stalled_drop_max);
        EXPECT_TRUE(dropped) << "a client that stopped reading (" << address << ") was still served after "
                             << stalled_drop_max.count() << " ms";
        if (!dropped) return;
        ++stalled_dropped_;
        const long long ms = std::chrono::duration_cast<milliseconds>(clock_type::now() - stalled_at).count();
        long long seen = slowest_drop_ms_.load();
        while (ms > seen && !slowest_drop_ms_.compare_exchange_weak(seen, ms)) {
        }
    }

    // Stops reading its interleaved stream for a while, then reads again. Its stream must stay
    // sound: whole "$" frames and whole replies, never bytes of one inside another. Either it
    // resumes (media from after the pause arrives) or the server dropped it for not reading
    // (after 20 s); then it connects again and is served at once.
    void pausing_readers() {
        const auto pause = std::min(milliseconds(30000), milliseconds((seconds_ - 25) * 1000));
        while (time_left() > pause + seconds(10)) {
            rtsp_client c;
            if (!play_with_small_window(c, "/cam0")) return;
            std::this_thread::sleep_for(pause);
            // Reads for 5 s: the RTP timestamps seen, and whether the server closed it.
            std::string in = c.take_unparsed();
            uint32_t first_ts = 0, last_ts = 0;
            bool have_ts = false, closed = false, torn = false;
            const auto until = clock_type::now() + seconds(5);
            char buf[16384];
            while (clock_type::now() < until && !closed && !torn) {
                pollfd p{c.fd(), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                in.append(buf, static_cast<size_t>(n));
                size_t pos = 0;
                while (pos < in.size()) {
                    if (in[pos] == '$') {
                        if (in.size() - pos < 4) break;
                        const size_t len = static_cast<unsigned char>(in[pos + 2]) << 8 |
                                           static_cast<unsigned char>(in[pos + 3]);
                        if (in[pos + 1] != 0 && in[pos + 1] != 1) {
                            torn = true;
                            break;
                        }
                        if (in.size() - pos < 4 + len) break;
                        if (in[pos + 1] == 0 && len >= 12) {
                            uint32_t ts = 0;
                            for (int k = 0; k < 4; ++k) ts = ts << 8 | static_cast<unsigned char>(in[pos + 8 + k]);
                            if (!have_ts) first_ts = ts;
                            have_ts = true;
                            last_ts = ts;
                        }
                        pos += 4 + len;
                        continue;
                    }
                    const size_t have = std::min<size_t>(9, in.size() - pos);
                    if (in.compare(pos, have, "RTSP/1.0 ", have) != 0) {
                        torn = true;
                        break;
                    }
                    const size_t end = in.find("\r\n\r\n", pos);
                    if (end == std::string::npos) break;
                    pos = end + 4;
                }
                in.erase(0, pos);
            }
            EXPECT_FALSE(torn) << "the stream of a client that paused reading was torn";
            // Media from after the pause: the queue kept media from its start (it sheds what
            // comes later), so the timestamps (90 kHz) read now span most of the pause.
            const bool resumed =
                !closed && have_ts && last_ts - first_ts > static_cast<uint32_t>(pause.count() / 2 * 90);
            if (closed) {
                // Dropped for not reading: a new connection is served again.
                rtsp_client again;
                ASSERT_TRUE(again.connect(port));
                EXPECT_EQ(play_interleaved(again, "/cam0"), "");
                EXPECT_TRUE(wait_until(
                    [&] {
                        again.read_message(milliseconds(100));
                        return !again.frames().empty();
                    },
                    seconds(5)))
                    << "no media after a reconnect";
                ++pause_dropped_;
            } else {
                EXPECT_TRUE(resumed) << "a client that read again after " << pause.count()
                                     << " ms got no fresh media and was not dropped";
                if (resumed) ++pause_resumed_;
            }
            pace(milliseconds(200));
        }
    }

    // One stalled reader after the other, while one can usually be dropped within the run.
    void stalled_readers() {
        while (time_left() > stalled_start_min) {
            stalled_reader();
            pace(milliseconds(200));
        }
    }

    // Floods interleaved frames at full speed while its stream plays: reports and random
    // bytes on channel 1, frames on the even channel and on channels of no session, empty
    // frames. Reads all the while, and must still get answers afterwards.
    void flooding_clients() {
        std::mt19937 rng(77);
        std::string burst;
        int burst_frames = 0;
        while (burst.size() < 60000) {
            burst += frame(1, receiver_report(rng(), rng(), static_cast<uint8_t>(rng())));
            burst += frame(1, random_bytes(rng, 4 + rng() % 200));
            burst += frame(1, "");
            burst += frame(0, random_bytes(rng, 1 + rng() % 100));
            burst += frame(rng() % 2 ? 7 : 200, random_bytes(rng, 1 + rng() % 100));
            burst_frames += 5;
        }
        const auto burst_time = sanitized ? milliseconds(1000) : milliseconds(2000);
        for (int i = 0; time_left() > burst_time + seconds(5); ++i) {
            rtsp_client c;
            if (!c.connect(port)) {
                ADD_FAILURE() << "connect refused during the soak";
                pace(milliseconds(500));
                continue;
            }
            const std::string error = play_interleaved(c, i % 2 ? "/cam0" : "/cam1");
            EXPECT_EQ(error, "");
            if (!error.empty()) continue;
            // The reader keeps the text messages between the frames it skips.
            std::mutex m;
            std::string replies;
            std::atomic<bool> stop{false};
            std::thread reader([&] {
                std::string in;
                char buf[16384];
                while (!stop) {
                    pollfd p{c.fd(), POLLIN, 0};
                    if (poll(&p, 1, 100) <= 0) continue;
                    const ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
                    if (n <= 0) break;
                    in.append(buf, static_cast<size_t>(n));
                    size_t pos = 0;
                    for (;;) {
                        if (pos < in.size() && in[pos] == '$') {
                            if (in.size() - pos < 4) break;
                            const size_t len = static_cast<unsigned char>(in[pos + 2]) << 8 |
                                               static_cast<unsigned char>(in[pos + 3]);
                            if (in.size() - pos < 4 + len) break;
                            pos += 4 + len;
                            continue;
                        }
                        const size_t end = in.find("\r\n\r\n", pos);
                        if (pos >= in.size() || end == std::string::npos) break;
                        std::lock_guard<std::mutex> lock(m);
                        replies.append(in, pos, end + 4 - pos);
                        pos = end + 4;
                    }
                    in.erase(0, pos);
                }
            });
            const auto until = clock_type::now() + burst_time;
            while (clock_type::now() < until && c.send(burst)) flood_frames_ += burst_frames;
            c.send("OPTIONS " + url("/cam0") + " RTSP/1.0\r\nCSeq: 99\r\n\r\n");
            EXPECT_TRUE(wait_until(
                [&] {
                    std::lock_guard<std::mutex> lock(m);
                    return replies.find("CSeq: 99\r\n") != std::string::npos;
                },
                seconds(10)))
                << "no answer after a flood of interleaved frames";
            stop = true;
            reader.join();
            c.close();
            ++floods_;
            pace(milliseconds(1000));
        }
    }

    // Pipelines OPTIONS requests without credentials as fast as the connection takes them,
    // reconnecting after each batch: each must be answered, and what it makes the library
    // log must stay within the limit of its address (checked with the whole log's bound).
    void options_flooders() {
        constexpr int batch = 2000;
        std::string burst;
        for (int cseq = 1; cseq <= batch; ++cseq) burst += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
        while (time_left() > seconds(5)) {
            rtsp_client c;
            if (!c.connect(port)) {
                ADD_FAILURE() << "connect refused during the soak";
                pace(milliseconds(500));
                continue;
            }
            std::thread sender([&] { c.send(burst); });
            bool last = false;
            while (!last) {
                const auto r = c.read_message(seconds(10));
                if (!r) break;
                last = r->find("CSeq: " + std::to_string(batch) + "\r\n") != std::string::npos;
            }
            sender.join();
            EXPECT_TRUE(last) << "pipelined OPTIONS were not all answered";
            options_sent_ += batch;
            pace(milliseconds(100));
        }
    }

    // Sprays datagrams from another host (127.0.0.2) at the RTP and RTCP ports of every UDP
    // session the server has, as an attacker on the camera's network who watches the SETUP
    // replies would (the ports are taken from this process's sockets, looked up every half
    // second). No stream may move to the sprayer, and no well-behaved client may stall.
    void port_sprayer() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            ADD_FAILURE() << "no socket on 127.0.0.2";
            if (fd >= 0) close(fd);
            return;
        }
        // Only sessions that have lived for 5 s are attacked, those of the players that stay
        // for the whole run: a port that the server has just given up may already belong to
        // a load client that cycles, which would take the spray for its stream. The table is
        // read again before every round, and the spray stops before the players leave.
        std::map<uint16_t, clock_type::time_point> seen;
        while (time_left() > seconds(3) && pace(milliseconds(100))) {
            const auto now = clock_type::now();
            const std::vector<uint16_t> current = own_udp6_ports();
            std::map<uint16_t, clock_type::time_point> still;
            for (uint16_t port : current) {
                const auto it = seen.find(port);
                still[port] = it != seen.end() ? it->second : now;
            }
            seen.swap(still);
            for (const auto &entry : seen) {
                if (now - entry.second < seconds(5)) continue;
                const uint16_t port = entry.first;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const char spray[8] = {'\x80', '\xc9', 0, 1, 's', 'p', 'r', 'y'};
                for (int i = 0; i < 4; ++i)
                    if (sendto(fd, spray, sizeof spray, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0) ++sprayed_;
            }
            char buf[2048];
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++spray_answers_;
        }
        close(fd);
    }

    // Local ports of this process's IPv6 UDP sockets: the server's RTP and RTCP sockets (the
    // load clients are processes of their own). Read from the kernel's socket table, matched to
    // this process's descriptors, so that nothing of another process on the machine is hit.
    static std::vector<uint16_t> own_udp6_ports() {
        std::vector<std::string> inodes;
        if (DIR *dir = opendir("/proc/self/fd")) {
            while (dirent *e = readdir(dir)) {
                char target[64];
                const std::string path = std::string("/proc/self/fd/") + e->d_name;
                const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                target[n] = '\0';
                if (strncmp(target, "socket:[", 8) == 0) inodes.emplace_back(target + 8, strlen(target + 8) - 1);
            }
            closedir(dir);
        }
        std::vector<uint16_t> ports;
        FILE *table = fopen("/proc/self/net/udp6", "r");
        if (table == nullptr) return ports;
        char line[512];
        while (fgets(line, sizeof line, table) != nullptr) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            char local[64], inode[32];
            if (sscanf(line, " %*s %63s %*s %*s %*s %*s %*s %*s %*s %31s", local, inode) != 2) continue;
            const char *colon = strchr(local, ':');
            if (colon == nullptr || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            ports.push_back(static_cast<uint16_t>(strtoul(colon + 1, nullptr, 16)));
        }
        fclose(table);
        return ports;
    }

    // Connections that send nothing and open again as soon as the server closed them: they
    // hold admission slots for as long as the server lets them.
    void slot_holders() {
        std::vector<int> fds(20, -1);
        while (pace(milliseconds(200))) {
            for (int &fd : fds) {
                if (fd >= 0 && peer_closed(fd, milliseconds(0))) {
                    close(fd);
                    fd = -1;
                    ++holders_closed_;
                }
                if (fd < 0) fd = connect_tcp(port);
            }
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }

#if ZMR_TLS
    // Hostile TLS clients in batches: half a ClientHello, garbage instead of one, a completed
    // handshake and then silence. The server must close each by the handshake's deadline (the
    // first request's, 10 s) and keep serving everybody else.
    void tls_attackers() {
        const std::string half_client_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        const auto batch_time = idle_close_max + milliseconds(1000);
        while (time_left() > batch_time) {
            std::vector<std::unique_ptr<tls_client>> batch;
            for (int i = 0; i < 6; ++i) {
                auto c = std::make_unique<tls_client>();
                const bool ok = i % 3 == 2 ? c->connect(rtsps_port_)
                                           : c->connect_tcp(rtsps_port_) &&
                                                 c->send_raw(i % 3 == 0 ? half_client_hello : "OPTIONS * RTSP/1.0\r\n\r\n");
                if (!ok) {
                    ADD_FAILURE() << "a TLS connection failed during the soak";
                    continue;
                }
                batch.push_back(std::move(c));
            }
            for (auto &c : batch) {
                EXPECT_TRUE(c->closed_within(idle_close_max)) << "a hostile TLS connection stayed open";
                ++tls_closed_;
            }
        }
    }
#endif

    // Holders of the tunnel port from hosts of their own: 127.0.0.6 keeps bare first lines
    // open, 127.0.0.7 complete GETs that never get their POST; each renews its oldest
    // connections three times a second (new ones first, so that it keeps holding the most)
    // and wants more than a host may hold. They start once the tunnelled players have set up:
    // at their start the players' halves, all from 127.0.0.1, would be the most of one host,
    // and a full table gives those up first.
    void tunnel_holders() {
        struct holder {
            std::string from;
            std::string (*bytes)(int n);
            std::vector<int> fds;
        };
        holder holders[] = {
            {"127.0.0.6", [](int) { return std::string("GET /cam1 HTTP/1.0\r\n"); }, {}},
            {"127.0.0.7", [](int n) { return tunnel_get_request("holder-" + std::to_string(n)); }, {}},
        };
        const size_t wanted = soak_halves_per_address + 8;
        if (!pace(milliseconds(3000))) return;
        for (int n = 0; pace(milliseconds(330)); ++n) {
            for (holder &h : holders) {
                for (size_t added = 0; added < 3 || h.fds.size() < wanted; ++added) {
                    const int fd = connect_tcp_from(h.from, http_port_);
                    if (fd < 0) break;
                    send_all(fd, h.bytes(n * 100 + static_cast<int>(added)));
                    h.fds.push_back(fd);
                    ++tunnel_holds_;
                }
                while (h.fds.size() > wanted) {
                    close(h.fds.front());
                    h.fds.erase(h.fds.begin());
                }
            }
        }
        for (holder &h : holders)
            for (int fd : h.fds) close(fd);
    }

    // Guesses the secret channel's password from one host, a new connection per guess, as fast
    // as the replies come: after five failures each 401 waits longer (1 s, doubling).
    void password_guesser() {
        const std::string u = url("/secret");
        const std::string wrong = "Authorization: Basic YWRtaW46Z3Vlc3M=\r\n";  // admin:guess
        while (time_left() > seconds(0)) {
            rtsp_client c;
            if (!c.connect_from("127.0.0.4", port)) {
                ADD_FAILURE() << "the guesser's connect was refused";
                pace(milliseconds(500));
                continue;
            }
            const auto r = c.exchange("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n" + wrong + "\r\n",
                                      std::max(time_left(), milliseconds(1)) + seconds(2));
            if (!r) break;  // the run ended during the wait
            EXPECT_EQ(r->rfind("RTSP/1.0 401 ", 0), 0u) << *r;
            ++guesses_;
        }
    }

    // Sends empty lines and nothing else, twice a second: never answered, so the connection
    // is closed when no request came within the request time-out.
    void newline_senders() {
        const auto bound = idle_close_max + milliseconds(1000);
        while (time_left() > bound) {
            rtsp_client c;
            if (!c.connect_from("127.0.0.5", port)) {
                ADD_FAILURE() << "connect refused during the soak";
                pace(milliseconds(500));
                continue;
            }
            const auto opened = clock_type::now();
            bool closed = false;
            while (!closed && clock_type::now() - opened < bound) {
                c.send("\n\n");
                closed = peer_closed(c.fd(), milliseconds(500));
            }
            EXPECT_TRUE(closed) << "a connection that sent only empty lines was still open after " << bound.count()
                                << " ms";
            if (closed) {
                EXPECT_GE(clock_type::now() - opened, idle_close_min);
                ++newline_closed_;
            }
        }
    }

    // ffmpeg through the tunnel, one run after the other: each must get its pictures while the
    // holders keep the tunnel port's tables full.
    void ffmpeg_tunnels() {
        if (!have_program("ffmpeg")) return;
        while (time_left() > seconds(15)) {
            const process_result r = run_process(
                {"ffmpeg", "-hide_banner", "-rtsp_transport", "http", "-timeout", "5000000", "-i", tunnel_url("/cam2"),
                 "-map", "0:v", "-frames:v", "50", "-f", "null", "-"},
                30);
            EXPECT_EQ(r.exit_code, 0) << r.output;
            // The last progress line's count, read without <regex>: compiling one in two
            // threads at once races in the standard library's character tables.
            const size_t at = r.output.rfind("frame=");
            const int frames = at == std::string::npos ? -1 : atoi(r.output.c_str() + at + 6);
            EXPECT_EQ(frames, 50) << r.output;
            if (r.exit_code == 0) ++ffmpeg_tunnels_;
            pace(milliseconds(500));
        }
    }

    // Hostile multicast viewers: two of them share /cam2's multicast session and send RTCP BYE
    // and receiver reports for SSRCs they make up, interleaved on their RTSP connections
    // (channel 1, which names the shared session) and over UDP to the session's RTCP port,
    // as fast as they can for a few seconds; then they leave and two more come. The session
    // belongs to its own thread, which expires the members such reports create; the reports
    // must neither end the viewers' connections nor reach the well-behaved players.
    void multicast_hostiles() {
        const std::string u = url("/cam2");
        auto be32 = [](uint32_t v) {
            return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                               static_cast<char>(v)};
        };
        const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in rtcp_port{};
        rtcp_port.sin_family = AF_INET;
        rtcp_port.sin_port = htons(static_cast<uint16_t>(group_port_ + 1));
        rtcp_port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::mt19937 rng(20270103);
        while (time_left() > seconds(8)) {
            rtsp_client viewers[2];
            bool joined = true;
            for (rtsp_client &c : viewers) {
                if (!c.connect(port)) {
                    ADD_FAILURE() << "connect refused during the soak";
                    joined = false;
                    break;
                }
                auto r = c.exchange("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", seconds(10));
                EXPECT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0) << r.value_or("no DESCRIBE reply");
                r = c.exchange("SETUP " + u + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;multicast\r\n\r\n",
                               seconds(10));
                std::string id;
                if (!r || r->rfind("RTSP/1.0 200 OK", 0) != 0) {
                    ADD_FAILURE() << "multicast SETUP: " << r.value_or("no reply");
                    joined = false;
                    break;
                }
                mask_session(*r, &id);
                r = c.exchange("PLAY " + u + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n", seconds(10));
                EXPECT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0) << r.value_or("no PLAY reply");
            }
            const auto until = clock_type::now() + seconds(4);
            while (joined && clock_type::now() < until) {
                for (rtsp_client &c : viewers) {
                    const uint32_t made_up = 0xBAD00000u + rng() % 16;
                    std::string rtcp = receiver_report(made_up, static_cast<uint32_t>(rng()), 255) +
                                       std::string("\x81\xcb\x00\x01", 4) + be32(made_up);
                    rtcp += receiver_report(made_up, static_cast<uint32_t>(rng()), 0);
                    if (!c.send(frame(1, rtcp))) {
                        ADD_FAILURE() << "a multicast viewer's connection ended while it reported";
                        joined = false;
                        break;
                    }
                    if (udp >= 0)
                        sendto(udp, rtcp.data(), rtcp.size(), 0, reinterpret_cast<const sockaddr *>(&rtcp_port),
                               sizeof rtcp_port);
                    ++multicast_reports_;
                }
                std::this_thread::sleep_for(milliseconds(2));
            }
            for (rtsp_client &c : viewers) {
                if (!joined) break;
                const auto r = c.exchange("OPTIONS " + u + " RTSP/1.0\r\nCSeq: 4\r\n\r\n", seconds(10));
                EXPECT_TRUE(r && r->find("CSeq: 4\r\n") != std::string::npos)
                    << "a multicast viewer was not answered after its reports";
            }
            if (joined) ++multicast_hostiles_;
        }
        if (udp >= 0) close(udp);
    }

    // Plays an interleaved stream, sends a '$' and then nothing: the server must close the
    // connection once the frame stays unfinished, and must never wait for its rest.
    void dollar_clients() {
        const auto bound = idle_close_max + milliseconds(1000);
        while (time_left() > bound) {
            rtsp_client c;
            if (!c.connect(port)) {
                ADD_FAILURE() << "connect refused during the soak";
                pace(milliseconds(500));
                continue;
            }
            const std::string error = play_interleaved(c, "/cam2");
            EXPECT_EQ(error, "");
            if (!error.empty()) continue;
            c.send("$");
            const auto sent = clock_type::now();
            // The stream keeps coming until the server gives up on the frame.
            bool closed = false;
            while (!closed && clock_type::now() - sent < bound) closed = peer_closed(c.fd(), milliseconds(200));
            EXPECT_TRUE(closed) << "a connection that sent a lone '$' was still open after " << bound.count() << " ms";
            if (closed) {
                EXPECT_GE(clock_type::now() - sent, idle_close_min);
                ++dollar_closed_;
            }
            pace(milliseconds(1000));
        }
    }

    // Talks to the camera over the backchannel while /cam0 plays: one session after the
    // other, interleaved on channels 6-7 or over UDP, 2 s of 20 ms G.711 packets each, ended
    // by TEARDOWN or by vanishing. Every packet must reach the host.
    void talking_clients() {
        const std::string u = url("/cam0");
        const std::string require = "Require: www.onvif.org/ver20/backchannel\r\n";
        for (int i = 0; time_left() > seconds(5); ++i) {
            rtsp_client c;
            udp_sender udp;
            if (!c.connect(port) || !udp.ok()) {
                ADD_FAILURE() << "connect refused during the soak";
                pace(milliseconds(500));
                continue;
            }
            const bool interleaved = i % 2 == 0;
            auto r = c.exchange("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n" + require + "\r\n", seconds(10));
            EXPECT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0) << r.value_or("no DESCRIBE reply");
            const std::string transport = interleaved ? "RTP/AVP/TCP;unicast;interleaved=6-7"
                                                      : "RTP/AVP;unicast;client_port=" + std::to_string(udp.port()) +
                                                            "-" + std::to_string(udp.port() + 1);
            r = c.exchange("SETUP " + u + "/audiobackG711 RTSP/1.0\r\nCSeq: 2\r\n" + require +
                               "Transport: " + transport + "\r\n\r\n",
                           seconds(10));
            std::string id;
            if (!r || r->rfind("RTSP/1.0 200 OK", 0) != 0) {
                ADD_FAILURE() << "backchannel SETUP: " << r.value_or("no reply");
                continue;
            }
            mask_session(*r, &id);
            std::smatch m;
            const bool has_port = std::regex_search(*r, m, std::regex("server_port=([0-9]+)"));
            const uint16_t server_port = has_port ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
            r = c.exchange("PLAY " + u + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n" + require + "\r\n",
                           seconds(10));
            EXPECT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0) << r.value_or("no PLAY reply");
            auto next = clock_type::now();
            for (uint16_t k = 0; k < 100; ++k) {
                const std::string pkt = rtp_packet(k, 160u * k, std::string(160, '\x55'));
                const bool sent = interleaved ? c.send(interleaved_frame(6, pkt))
                                              : udp.send_to("127.0.0.1", server_port, pkt);
                if (sent) ++talk_sent_;
                next += milliseconds(20);
                std::this_thread::sleep_until(next);
            }
            if (i % 4 < 2)
                c.exchange("TEARDOWN " + u + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n\r\n", seconds(10));
            c.close();
            ++talks_;
        }
    }

    // Starts a load client run in its own thread; it receives for `seconds` (loop runs:
    // cycle for that long) and must see no stall above the bound.
    std::thread start_run(load_run &r, int seconds) {
        std::vector<std::string> argv = {binary_, "-n", std::to_string(r.clients), "-t", r.transport, "-d",
                                         std::to_string(seconds), "--max-stall", std::to_string(max_stall_seconds),
                                         "--keepalive", "5"};
        if (r.hold >= 0) argv.insert(argv.end(), {"--loop", "--hold", std::to_string(r.hold), "--ramp", "2"});
        // "tls": interleaved over rtsps://.
        if (r.transport == "tls") argv[4] = "tcp";
        argv.push_back(r.transport == "http" ? tunnel_url(r.path) : r.transport == "tls" ? tls_url(r.path) : url(r.path));
        return std::thread([&r, argv, seconds] { r.result = run_process(argv, seconds + 60); });
    }

    // Every stream of the run complete, no protocol error, no stall above the bound.
    void check_run(const load_run &r, int seconds) {
        const std::string &out = r.result.output;
        SCOPED_TRACE(r.name + " on " + r.path);
        EXPECT_EQ(r.result.exit_code, 0) << out;
        expect_summary(out, {{"protocol errors", 0}, {"gaps", 0}, {"lost", 0}, {"timestamp errors", 0}, {"bad starts", 0}});
        const double stall = summary_value(out, "longest stall");
        EXPECT_GE(stall, 0) << out;
        EXPECT_LE(stall, max_stall_seconds * 1000) << out;
        const double cycles = summary_value(out, "cycles");
        if (r.hold < 0)
            EXPECT_EQ(cycles, r.clients) << out;
        else  // a cycle takes its hold, its requests and the wait for a key frame
            EXPECT_GE(cycles, r.clients * (seconds / (r.hold + 1.0)) / 2) << out;
        printf("[ soak     ] %-19s %3u clients on %-5s %6.0f cycles, %8.0f packets, longest stall %6.1f ms\n",
               r.name.c_str(), r.clients, r.path.c_str(), cycles, summary_value(out, "packets"), stall);
    }

    // Lines of the library on the standard error stream: its traces and, during the soak, its
    // log.
    enum trace { failed_write, error_count_drop, admission_refused, all_lines };
    stderr_counter traces_{{{"rtp_send_tcp:", ""},
                            {"tcp_send_error_count", "so break"},
                            {"Too many RTSP sessions", ""},
                            {"", ""}}};
    std::string binary_;
    uint16_t http_port_ = 0;
    uint16_t rtsps_port_ = 0;
    std::atomic<int> tls_closed_{0};
    int seconds_ = 0;
    clock_type::time_point end_;
    std::atomic<int> vanished_{0}, silent_closed_{0}, garbage_{0}, stalled_dropped_{0}, floods_{0}, abandoned_{0};
    std::atomic<long long> flood_frames_{0}, slowest_drop_ms_{0};
    std::atomic<long long> multicast_reports_{0};
    std::atomic<int> multicast_hostiles_{0};
    uint16_t group_port_ = 0;
    std::atomic<int> holders_closed_{0}, dollar_closed_{0};
    std::atomic<int> pause_resumed_{0}, pause_dropped_{0};
    std::atomic<long long> sprayed_{0}, spray_answers_{0};
    std::atomic<int> talks_{0}, talk_sent_{0};
    std::atomic<long long> options_sent_{0};
    std::atomic<int> tunnel_holds_{0}, guesses_{0}, newline_closed_{0}, ffmpeg_tunnels_{0};
    backchannel_recorder talk_received_;

private:
    h264_clip clips_[3];
    std::vector<std::unique_ptr<clip_pusher>> pushers_;
    std::atomic<bool> stop_pushing_{false};
    std::thread audio_, main_;
};

TEST_F(Soak, WellBehavedClientsKeepTheirStreamsWhileOthersMisbehave) {
    const auto started = clock_type::now();
    end_ = started + seconds(seconds_);
    // Under the sanitizers every packet costs several times as much: fewer clients, same mix.
    const unsigned int loopers = sanitized ? 25 : 75;
    const unsigned int players = sanitized ? 5 : 10;
    std::vector<load_run> runs = {
        {"short cycles", "/cam0", loopers, "udp:1,tcp:1", 1.0, {}},
        {"long cycles", "/cam1", loopers, "udp:2,tcp:1", 3.0, {}},
        {"players with audio", "/cam0", players, "udp:1,tcp:1", -1, {}},
        {"players", "/cam2", players, "udp:1,tcp:1", -1, {}},
        {"main stream players", "/main", players / 2, "udp:1,tcp:1", -1, {}},
        {"tunnelled players", "/cam1", players, "http", -1, {}},
        {"tunnelled cycles", "/cam2", loopers / 5, "http", 1.0, {}},
#if ZMR_TLS
        {"TLS players", "/cam1", players, "tls", -1, {}},
        {"TLS cycles", "/cam0", loopers / 5, "tls", 1.0, {}},
#endif
    };
    std::vector<std::thread> threads;
    for (load_run &r : runs) threads.push_back(start_run(r, seconds_));
#if ZMR_TLS
    threads.emplace_back([this] { tls_attackers(); });
#endif
    threads.emplace_back([this] { vanishing_clients(); });
    threads.emplace_back([this] { silent_clients(); });
    threads.emplace_back([this] { garbage_clients(); });
    threads.emplace_back([this] { stalled_readers(); });
    threads.emplace_back([this] { pausing_readers(); });
    threads.emplace_back([this] { flooding_clients(); });
    threads.emplace_back([this] { abandoned_tunnels(); });
    threads.emplace_back([this] { port_sprayer(); });
    threads.emplace_back([this] { slot_holders(); });
    threads.emplace_back([this] { dollar_clients(); });
    threads.emplace_back([this] { talking_clients(); });
    threads.emplace_back([this] { tunnel_holders(); });
    threads.emplace_back([this] { password_guesser(); });
    threads.emplace_back([this] { newline_senders(); });
    threads.emplace_back([this] { ffmpeg_tunnels(); });
    threads.emplace_back([this] { multicast_hostiles(); });
    threads.emplace_back([this] { options_flooders(); });
    for (std::thread &t : threads) t.join();

    for (const load_run &r : runs) check_run(r, seconds_);
    EXPECT_GT(multicast_hostiles_, 0);
    EXPECT_GT(abandoned_, 0);
    EXPECT_GT(vanished_, 0);
    EXPECT_GT(silent_closed_, 0);
    EXPECT_GT(garbage_, 0);
    EXPECT_GT(stalled_dropped_, 0);
    EXPECT_GT(pause_resumed_ + pause_dropped_, 0);
    EXPECT_GT(floods_, 0);
    EXPECT_GT(talks_, 0);
    EXPECT_TRUE(wait_until([&] { return talk_received_.count() == static_cast<size_t>(talk_sent_.load()); }, 5s))
        << talk_received_.count() << " of " << talk_sent_ << " backchannel packets reached the host";
    EXPECT_GT(dollar_closed_, 0);
    EXPECT_GT(holders_closed_, 0);
    EXPECT_GT(sprayed_, 0);
    EXPECT_EQ(spray_answers_, 0) << "a stream moved to the sprayer";
    // The time-outs are debug lines, and every address's lines pass its limit: the client-side
    // counts above show the time-outs, and the load clients' runs that nobody was turned away
    // (as would the log, unless the line fell under the limit of the address).
    EXPECT_GT(tunnel_holds_, 0);
    EXPECT_GT(newline_closed_, 0);
    if (have_program("ffmpeg")) {
        EXPECT_GT(ffmpeg_tunnels_, 0);
    }
    // Five answered at once, then after 1, 2, 4, ... 32 s (63 s together), then one a minute:
    // a handful of guesses, not the thousands one host used to get.
    EXPECT_GE(guesses_, 5);
    EXPECT_LE(guesses_, 5 + 6 + seconds_ / 60 + 1);
    EXPECT_EQ(traces_.count(admission_refused), 0);
    EXPECT_GT(options_sent_, 0);
#if ZMR_TLS
    EXPECT_GT(tls_closed_, 0);
#endif
    // The log stays bounded: the clients here come from six addresses (127.0.0.1, .2 for the
    // sprayer, whose datagrams count against its own address whichever session's port they
    // hit, and .4 to .7 for the tunnel holders, the guesser and the empty-line senders), whose
    // lines are limited to a burst of 40 and 10 a second each, with an account a second; the
    // accounts of connections' packets and the server's own lines add a few more.
    constexpr int source_addresses = 6;
    const double run_seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    const double log_bound = 200 + source_addresses * (40 + 12 * run_seconds);
    printf("[ soak     ] log: %lld lines in %.0f s (bound %.0f)\n", traces_.count(all_lines), run_seconds, log_bound);
    EXPECT_LE(traces_.count(all_lines), log_bound);
    printf("[ soak     ] misbehaving: %d vanished, %d timed out, %d garbage, %d floods of %lld frames, %d abandoned "
           "tunnel halves, %d stalled readers dropped (the slowest after %lld ms; %lld failed writes, %lld drops for "
           "their error count); %d talks of %d packets; %.1f s\n",
           vanished_.load(), silent_closed_.load(), garbage_.load(), floods_.load(), flood_frames_.load(),
           abandoned_.load(),
           stalled_dropped_.load(), slowest_drop_ms_.load(), traces_.count(failed_write),
           traces_.count(error_count_drop), talks_.load(), talk_sent_.load(),
           std::chrono::duration<double>(clock_type::now() - started).count());
    printf("[ soak     ] paused readers: %d resumed, %d dropped for not reading\n", pause_resumed_.load(),
           pause_dropped_.load());
    printf("[ soak     ] attackers: %lld datagrams sprayed, %d slot holders and %d lone '$' connections closed, "
           "%lld pipelined OPTIONS\n",
           sprayed_.load(), holders_closed_.load(), dollar_closed_.load(), options_sent_.load());
    printf("[ soak     ] tunnel port: %d holder connections, %d ffmpeg tunnel runs; %d password guesses answered in "
           "%d s; %d empty-line senders closed\n",
           tunnel_holds_.load(), ffmpeg_tunnels_.load(), guesses_.load(), seconds_, newline_closed_.load());
    printf("[ soak     ] TLS port: %d hostile connections closed\n", tls_closed_.load());
    printf("[ soak     ] attackers: %lld datagrams sprayed, %d slot holders and %d lone '$' connections closed; "
           "%d pairs of multicast viewers sent %lld made-up reports\n",
           sprayed_.load(), holders_closed_.load(), dollar_closed_.load(), multicast_hostiles_.load(),
           multicast_reports_.load());
}

// Two clients that stop reading the main stream at the same time. In direct mode (the
// default) the frame thread writes every interleaved packet itself while it holds the RTP
// session registry lock, which every channel's frames need. This used to stall every
// channel: the frame thread waited up to 500 ms for each stalled client at each of its key
// frames, and a closing connection's BYE kept the stalled session playing for seconds more.
// Now a connection whose last write failed gets no second wait, and a closing connection stops
// its media before its BYE.
TEST_F(Soak, TwoStalledReadersDoNotStallOtherChannels) {
    const int run_seconds = 30;
    end_ = clock_type::now() + seconds(run_seconds);
    std::vector<load_run> runs = {
        {"players", "/cam2", 10, "udp:1,tcp:1", -1, {}},
        {"main stream players", "/main", 4, "udp:1,tcp:1", -1, {}},
    };
    std::vector<std::thread> threads;
    for (load_run &r : runs) threads.push_back(start_run(r, run_seconds));
    threads.emplace_back([this] { stalled_reader(); });
    threads.emplace_back([this] { stalled_reader(); });
    for (std::thread &t : threads) t.join();
    for (const load_run &r : runs) check_run(r, run_seconds);
    EXPECT_EQ(stalled_dropped_, 2);
}

}  // namespace
}  // namespace zmr_test
