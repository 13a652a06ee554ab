// RTSP over HTTP on the tunnelling port, over real loopback sockets: a tunnel plays with its
// media on the GET connection, halves pair by cookie and address, the POST side can be lost
// and reopened, and clients that are slow to send their opening request, or that leave their
// tunnel half-open, neither delay nor lock out plain RTSP clients.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/http_halves.h"
#include "core/rtsp_sessions.h"
#include "runtime/guards.h"
#include "support/clip_fixture.h"
#include "support/tunnel_client.h"

namespace zmr_test {
namespace {

bool starts_with(const std::optional<std::string> &reply, const std::string &prefix) {
    return reply && reply->rfind(prefix, 0) == 0;
}

std::string ok(int cseq) { return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n"; }

class HttpTunnel : public clip_fixture {
protected:
    void SetUp() override {
        clip_fixture::SetUp();
        clip_http_port = free_tcp_port();
    }
    void TearDown() override {
        clip_fixture::TearDown();
        rtsp_http_request_timeout_ms = 10000;
        rtsp_http_half_open_timeout_ms = 5000;
        // Later tests in this process start open.
        zmr_rtsp_authentication_init(nullptr);
    }
    std::string live() const { return "rtsp://127.0.0.1:" + std::to_string(clip_http_port) + "/live"; }
    std::string request(const std::string &method, const std::string &url, int cseq, const std::string &headers = "") {
        return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }
    std::string options(int cseq) { return request("OPTIONS", live(), cseq); }

    // A socket option of the registered session's GET connection (the only session).
    int data_socket_option(int level, int name) {
        zmr::sm4_guard lock(&rtsp_sessions_sm4);
        if (rtsp_sessions == nullptr || rtsp_sessions->session.data_socket < 0) return -1;
        int value = -1;
        socklen_t len = sizeof value;
        if (getsockopt(rtsp_sessions->session.data_socket, level, name, &value, &len) != 0) return -1;
        return value;
    }
};

// The whole road of a client through the tunnel: replies and interleaved RTP on the GET
// connection, in direct and in copy mode; the GET connection has the keep-alive and no-delay
// options of an RTSP connection; closing it ends the session.
TEST_F(HttpTunnel, PlaysWithMediaOnTheGetConnection) {
    for (const int copy_mode : {0, 1}) {
        SCOPED_TRACE(copy_mode ? "copy mode" : "direct mode");
        zmr_set_rtsp_tcp_mode(copy_mode);
        if (!started) {
            ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
        }
        tunnel_client t;
        ASSERT_TRUE(t.open(clip_http_port, "0123456789abcdef"));
        ASSERT_TRUE(starts_with(t.exchange(options(1)), ok(1)));
        const auto sdp = t.exchange(request("DESCRIBE", live(), 2, "Accept: application/sdp\r\n"));
        ASSERT_TRUE(starts_with(sdp, ok(2))) << sdp.value_or("");
        EXPECT_NE(sdp->find("m=video"), std::string::npos);
        const auto setup = t.exchange(
            request("SETUP", live() + "/trackID=0", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        ASSERT_TRUE(starts_with(setup, ok(3))) << setup.value_or("");
        std::string id;
        mask_session(*setup, &id);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(starts_with(t.exchange(request("PLAY", live(), 4, "Session: " + id + "\r\nRange: npt=0.000-\r\n")),
                                ok(4)));
        EXPECT_EQ(data_socket_option(SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(data_socket_option(IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_GT(data_socket_option(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
        // RTP on channel 0 arrives from the first key frame on (one a second), and the
        // sender reports on channel 1.
        const auto on_channel = [&](char channel) {
            size_t n = 0;
            for (const std::string &f : t.get().frames()) n += f[1] == channel ? 1 : 0;
            return n;
        };
        EXPECT_TRUE(wait_until(
            [&] {
                t.get().read_message(std::chrono::milliseconds(50));
                return on_channel(0) >= 30 && on_channel(1) >= 1;
            },
            10s))
            << on_channel(0) << " RTP and " << on_channel(1) << " RTCP frames";
        const auto teardown = t.exchange(request("TEARDOWN", live(), 5, "Session: " + id + "\r\n"));
        EXPECT_TRUE(starts_with(teardown, ok(5))) << teardown.value_or("");
        EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));

        // A tunnel whose client leaves without TEARDOWN ends when its GET connection closes.
        tunnel_client u;
        ASSERT_TRUE(u.open(clip_http_port, "leaves"));
        ASSERT_TRUE(starts_with(u.exchange(options(1)), ok(1)));
        u.close();
        EXPECT_TRUE(log->wait_for("outgoing tunnel connection closed", 5s));
        EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
    }
    zmr_set_rtsp_tcp_mode(0);
}

int basic_host(int, const char *user, const char *password) {
    return user != nullptr && password != nullptr && strcmp(user, "admin") == 0 && strcmp(password, "secret") == 0
               ? 200
               : 401;
}

// Tunnelled requests reach the same request handler as any other, with its authentication.
TEST_F(HttpTunnel, TunnelledRequestsAreAuthenticated) {
    zmr_rtsp_authentication_init(basic_host);
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    tunnel_client t;
    ASSERT_TRUE(t.open(clip_http_port, "auth"));
    const auto refused = t.exchange(request("DESCRIBE", live(), 1));
    EXPECT_TRUE(starts_with(refused, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic"))
        << refused.value_or("");
    const auto allowed = t.exchange(request("DESCRIBE", live(), 2, "Authorization: Basic YWRtaW46c2VjcmV0\r\n"));
    EXPECT_TRUE(starts_with(allowed, ok(2))) << allowed.value_or("");
}

// POST first: no partner (0); the GET completes it (1); a second GET is refused (-2); a POST
// from another address is refused (-4), as is a second POST while the first is open (-3).
// Only the GET connection gets the HTTP reply.
TEST_F(HttpTunnel, HalvesPairByCookieAndAddress) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    tunnel_client t;
    ASSERT_TRUE(t.open_post(clip_http_port, "c1"));
    ASSERT_TRUE(log->wait_for("rtsp_http_bind_session ( cookie 'c1', type 2 ): ret 0", 5s)) << log->text();
    EXPECT_EQ(registered_sessions(), 0) << "a half-open tunnel is no RTSP session yet";
    const std::string reply = t.open_get(clip_http_port, "c1");
    EXPECT_EQ(reply,
              "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nDate: Tue, Jan 1 1970 00:00:00 GMT\r\n"
              "Cache-Control: no-store\r\nPragma: no-cache\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n");
    EXPECT_TRUE(log->contains("rtsp_http_bind_session ( cookie 'c1', type 1 ): ret 1"));
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 1; }, 5s));
    ASSERT_TRUE(starts_with(t.exchange(options(1)), ok(1)));

    tunnel_client second_get;
    EXPECT_EQ(second_get.open_get(clip_http_port, "c1"), "");
    EXPECT_TRUE(log->wait_for("rtsp_http_bind_session ( cookie 'c1', type 1 ): ret -2", 5s));
    EXPECT_TRUE(log->contains("Invalid 'GET' HTTP request from 127.0.0.1:"));

    tunnel_client elsewhere;
    ASSERT_TRUE(elsewhere.open_post(clip_http_port, "c1", "127.0.0.2"));
    EXPECT_TRUE(peer_closed(elsewhere.post_fd(), 5s));
    EXPECT_TRUE(log->contains("rtsp_http_bind_session ( cookie 'c1', type 2 ): ret -4"));
    EXPECT_TRUE(log->contains("Invalid 'POST' HTTP request from 127.0.0.2:"));

    tunnel_client second_post;
    ASSERT_TRUE(second_post.open_post(clip_http_port, "c1"));
    EXPECT_TRUE(peer_closed(second_post.post_fd(), 5s));
    EXPECT_TRUE(log->contains("rtsp_http_bind_session ( cookie 'c1', type 2 ): ret -3"));

    // The POST connection never got a byte; the tunnel still answers.
    char byte;
    EXPECT_EQ(recv(t.post_fd(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(starts_with(t.exchange(options(2)), ok(2)));
    EXPECT_EQ(registered_sessions(), 1);
}

// Opening requests may carry as many ordinary headers as HTTP servers take (8 KB); a GET with
// more than 1023 bytes of them used to be closed without a word. A larger header gets 431
// before the connection closes.
TEST_F(HttpTunnel, OpeningRequestsTakeEightKilobytesOfHeaders) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    auto padded_get = [](const std::string &cookie, size_t pad_bytes) {
        std::string pad;
        for (int i = 0; pad.size() < pad_bytes; ++i) pad += "X-Pad-" + std::to_string(i) + ": " + std::string(60, 'p') + "\r\n";
        const std::string plain = tunnel_get_request(cookie);
        return plain.substr(0, plain.size() - 2) + pad + "\r\n";
    };
    struct Case {
        const char *name;
        size_t pad;
        const char *reply;  // start of the HTTP reply
    };
    const Case cases[] = {
        {"about 7 KB", 7000, "HTTP/1.0 200 OK\r\n"},
        {"beyond 8 KB", 9000, "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string get = padded_get("big" + std::to_string(c.pad), c.pad);
        ASSERT_GE(get.size(), c.pad);
        const int fd = connect_tcp_from("127.0.0.1", clip_http_port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        std::string reply;
        EXPECT_TRUE(wait_until(
            [&] {
                char buf[512];
                const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) reply.append(buf, static_cast<size_t>(n));
                return reply.find("\r\n\r\n") != std::string::npos;
            },
            5s))
            << reply;
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
        if (c.pad > 8192) {
            EXPECT_TRUE(peer_closed(fd, 5s));
        }
        close(fd);
    }
}

// The POST connection breaks off inside a Base64 group and a new one takes its place: the
// partial group is dropped, the session goes on and answers the next request.
TEST_F(HttpTunnel, PostReopenedMidSessionGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    tunnel_client t;
    ASSERT_TRUE(t.open(clip_http_port, "reopen"));
    ASSERT_TRUE(starts_with(t.exchange(options(1)), ok(1)));
    ASSERT_TRUE(t.send_raw("T1BUSU"));  // half of the next request's second group
    t.close_post();
    ASSERT_TRUE(log->wait_for("Incoming socket closed", 5s));
    ASSERT_TRUE(t.open_post(clip_http_port, "reopen"));
    ASSERT_TRUE(log->wait_for("Incoming socket re-opened", 5s));
    // "OPT" was decoded before the break and stays: the new POST sends the rest of the request.
    ASSERT_TRUE(t.send(options(2).substr(3)));
    EXPECT_TRUE(starts_with(t.get().read_message(), ok(2)));
    // The request stream breaks into 76-character lines, as some clients send it.
    const std::string encoded = base64_text(options(3));
    std::string lines;
    for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    ASSERT_TRUE(t.send_raw(lines));
    EXPECT_TRUE(starts_with(t.get().read_message(), ok(3)));
    EXPECT_EQ(registered_sessions(), 1);
}

// POST connections that break off in the middle of a request, again and again, each replaced
// at once by a new one that sends the rest. The connection used to clear the tunnel's POST
// slot after closing the old descriptor, and cleared it again on each failed read while a
// decoded part of a request was pending: a new POST attached meanwhile was overwritten, its
// descriptor leaked and its requests were never read.
TEST_F(HttpTunnel, PostsReplacedAtOnceAreEachServed) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    tunnel_client t;
    ASSERT_TRUE(t.open(clip_http_port, "replaced"));
    ASSERT_TRUE(starts_with(t.exchange(options(1)), ok(1)));
    const auto end = std::chrono::steady_clock::now() + 3s;
    int cseq = 2;
    for (; std::chrono::steady_clock::now() < end || cseq < 5; ++cseq) {
        // "OPT" in the first group, the rest of the request on the next POST.
        const std::string next = options(cseq);
        ASSERT_TRUE(t.send_raw(base64_text(next.substr(0, 3))));
        t.close_post();
        // A POST that comes while the server still holds the old one is refused and closed:
        // the client tries again, as it would.
        bool served = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!served && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(t.open_post(clip_http_port, "replaced"));
            if (!t.send(next.substr(3))) continue;
            // The connection takes the new POST when it next wakes, within a couple of seconds.
            const auto reply = t.get().read_message(3s);
            served = starts_with(reply, ok(cseq));
            if (!served && !peer_closed(t.post_fd(), 0ms)) {
                // Neither answered nor refused: the request waits on a POST nobody reads.
                break;
            }
        }
        ASSERT_TRUE(served) << "request " << cseq << " was not served\n" << log->text();
    }
    EXPECT_EQ(registered_sessions(), 1);
}

// A client that dribbles its GET one byte a second, and 20 half-open tunnels (16 kept, the
// rest refused), do not delay an RTSP client's OPTIONS by more than 100 ms, and the half-open
// ones take no place of the connection limit (2 here).
TEST_F(HttpTunnel, SlowAndHalfOpenTunnelsDoNotHoldUpRtsp) {
    clip_max_connections = 2;
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));

    std::atomic<bool> done{false};
    const int slow = connect_tcp(clip_http_port);
    ASSERT_GE(slow, 0);
    clients.push_back(slow);
    std::thread dribbler([&] {
        const std::string get = tunnel_get_request("slow");
        for (size_t i = 0; i < get.size() && !done; ++i) {
            send_all(slow, get.substr(i, 1));
            for (int ms = 0; ms < 1000 && !done; ms += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::vector<std::unique_ptr<tunnel_client>> halves;
    for (int i = 0; i < 20; ++i) {
        halves.push_back(std::make_unique<tunnel_client>());
        halves.back()->open_get(clip_http_port, "half" + std::to_string(i));
    }
    EXPECT_TRUE(wait_until([&] { return rtsp_http_half_open_count() == RTSP_HTTP_MAX_HALF_OPEN; }, 5s));
    // A full table gives up its oldest halves for the newcomers.
    EXPECT_TRUE(wait_until([&] { return log->count("Too many half-open HTTP tunnels; the oldest from 127.0.0.1:") ==
                                         20 - RTSP_HTTP_MAX_HALF_OPEN; }, 5s));

    rtsp_client a, b;
    ASSERT_TRUE(a.connect(port));
    ASSERT_TRUE(b.connect(port));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    std::chrono::milliseconds slowest{0};
    for (int i = 1; i <= 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto reply = (i % 2 ? a : b).exchange(request("OPTIONS", url, i));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        ASSERT_TRUE(starts_with(reply, ok(i))) << reply.value_or("no reply");
        slowest = std::max(slowest, took);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // spreads the probes over 2 s
    }
    EXPECT_LE(slowest.count(), 100) << "slowest OPTIONS reply";
    EXPECT_EQ(registered_sessions(), 2);
    done = true;
    dribbler.join();
}

// A half-open tunnel expires when its partner does not come; a connection whose opening
// request does not arrive whole within its time is closed.
TEST_F(HttpTunnel, HalfOpenTunnelsAndSilentRequestsExpire) {
    rtsp_http_half_open_timeout_ms = 1000;
    rtsp_http_request_timeout_ms = 1000;
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    tunnel_client half;
    ASSERT_EQ(half.open_get(clip_http_port, "alone").rfind("HTTP/1.0 200 OK", 0), 0u);
    const int silent = connect_tcp(clip_http_port);
    ASSERT_GE(silent, 0);
    clients.push_back(silent);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer_closed(half.get().fd(), 5s));
    EXPECT_TRUE(peer_closed(silent, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(log->contains("Close inactive RTSP session "));
    EXPECT_TRUE(log->contains("rtsp_http_check_connection(): invalid request (0 chars)"));
    EXPECT_EQ(rtsp_http_half_open_count(), 0);
}

// A stop while a POST group is half sent completes within its time-out: the connection
// thread does not wait for the rest of the group.
TEST_F(HttpTunnel, StopDuringHalfSentGroupIsPrompt) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    tunnel_client t;
    ASSERT_TRUE(t.open(clip_http_port, "stop"));
    ASSERT_TRUE(starts_with(t.exchange(options(1)), ok(1)));
    ASSERT_TRUE(t.send_raw("T1B"));
    tunnel_client half;
    ASSERT_TRUE(half.open_post(clip_http_port, "half-open at stop"));
    ASSERT_TRUE(log->wait_for("'half-open at stop', type 2 ): ret 0", 5s));
    pusher_->stop();  // a host stops pushing before it stops the library
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(peer_closed(t.get().fd(), 2s));
    EXPECT_TRUE(peer_closed(half.post_fd(), 2s));
}

}  // namespace
}  // namespace zmr_test
