// Limits per client address over real loopback sockets, with 127.0.0.x as distinct client
// hosts: tunnel halves that would hold the HTTP port, connections that would hold RTSP slots
// with empty lines or bare OPTIONS, and password guessing from one host over many connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/rtsp_admission.h"
#include "core/rtsp_hooks.h"
#include "core/rtsp_server_state.h"
#include "http/http_halves.h"
#include "support/clip_fixture.h"
#include "support/tunnel_client.h"

namespace zmr_test {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

int status_of(const std::optional<std::string> &reply) {
    if (!reply || reply->compare(0, 9, "RTSP/1.0 ") != 0) return 0;
    return atoi(reply->c_str() + 9);
}

std::string host(int n) { return "127.0.0." + std::to_string(n); }

class AddressLimits : public clip_fixture {
protected:
    void SetUp() override {
        clip_fixture::SetUp();
        clip_http_port = free_tcp_port();
    }
    void TearDown() override {
        clip_fixture::TearDown();
        rtsp_set_request_timeout(0);
        zmr_rtsp_authentication_init(nullptr);
        rtsp_auth_cb = nullptr;
    }
    std::string request(const std::string &method, const std::string &path, int cseq, const std::string &headers = "") {
        return method + " " + url(path) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }
    // A connection from `from` to `to_port` that sent `bytes`; closed by the fixture.
    int hold(const std::string &from, uint16_t to_port, const std::string &bytes) {
        const int fd = connect_tcp_from(from, to_port);
        EXPECT_GE(fd, 0) << from;
        if (fd < 0) return -1;
        clients.push_back(fd);
        if (!bytes.empty()) {
            EXPECT_TRUE(send_all(fd, bytes));
        }
        return fd;
    }
};

// Holders of the tunnel port used to shut it for everyone: bare first lines filled the table
// of opening requests, GETs without a POST the half-open table, and newcomers were refused.
// Now one host holds only a few of each, and a full table gives up the oldest entry of the
// host that holds the most.
TEST_F(AddressLimits, TunnelsAreServedWhileOtherHostsHoldHalves) {
    rtsp_set_http_halves_per_address(RTSP_HTTP_HALVES_PER_ADDRESS_DEFAULT);
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    // Two hosts with many each, and enough hosts with a few each to fill both tables.
    for (int i = 0; i < 32; ++i) hold(host(2), clip_http_port, "GET /live HTTP/1.0\r\n");
    for (int i = 0; i < 16; ++i) hold(host(3), clip_http_port, tunnel_get_request("held-" + std::to_string(i)));
    for (int h = 0; h < 8; ++h)
        for (int i = 0; i < 4; ++i) hold(host(10 + h), clip_http_port, "GET /live HTTP/1.0\r\n");
    for (int h = 0; h < 4; ++h)
        for (int i = 0; i < 4; ++i)
            hold(host(20 + h), clip_http_port, tunnel_get_request("held-" + std::to_string(h) + "-" + std::to_string(i)));
    ASSERT_TRUE(wait_until([] { return rtsp_http_half_open_count() == RTSP_HTTP_MAX_HALF_OPEN; }, 5s));
    ASSERT_TRUE(log->wait_for("Too many pending HTTP requests; the oldest from", 5s)) << log->text();

    std::vector<std::unique_ptr<tunnel_client>> viewers;
    for (int i = 0; i < 6; ++i) {
        viewers.push_back(std::make_unique<tunnel_client>());
        tunnel_client &t = *viewers.back();
        ASSERT_TRUE(t.open(clip_http_port, "viewer-" + std::to_string(i))) << "viewer " << i;
        const std::string live = "rtsp://127.0.0.1:" + std::to_string(clip_http_port) + "/live";
        EXPECT_EQ(status_of(t.exchange("OPTIONS " + live + " RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200) << "viewer " << i;
    }
    EXPECT_TRUE(log->contains("Too many pending HTTP requests from one address; reject connection from 127.0.0.2:"));
    EXPECT_TRUE(log->contains("Too many half-open HTTP tunnels from one address; reject connection from 127.0.0.3:"));
    EXPECT_TRUE(log->contains("Too many half-open HTTP tunnels; the oldest from"));
    EXPECT_FALSE(log->contains("the oldest from 127.0.0.1:")) << "a viewer's half was displaced";
}

// A half whose client closed it used to keep its place (and its descriptor) until it expired,
// so that a client reconnecting a few times a second kept the table full. A connection that
// sends nothing at all is closed after about 2 s, one that is merely slow is not.
TEST_F(AddressLimits, HalvesGiveTheirPlaceBackAtOnceAndSilentConnectionsGoEarly) {
    rtsp_set_http_halves_per_address(4);
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> fds;
        for (int i = 0; i < 4; ++i)
            fds.push_back(connect_tcp_from(host(2), clip_http_port));
        for (int i = 0; i < 4; ++i) {
            ASSERT_GE(fds[i], 0);
            ASSERT_TRUE(send_all(fds[i], tunnel_get_request("r" + std::to_string(round) + "-" + std::to_string(i))));
        }
        ASSERT_TRUE(wait_until([] { return rtsp_http_half_open_count() == 4; }, 5s));
        for (int fd : fds) close(fd);
        EXPECT_TRUE(wait_until([] { return rtsp_http_half_open_count() == 0; }, 1s));
    }

    const int silent = hold(host(2), clip_http_port, "");
    const int slow = hold(host(3), clip_http_port, "GET /li");
    const auto t0 = clock_type::now();
    ASSERT_TRUE(peer_closed(silent, 6s));
    const auto closed_after = clock_type::now() - t0;
    EXPECT_GE(closed_after, 1500ms);
    EXPECT_LE(closed_after, 4s);
    EXPECT_FALSE(peer_closed(slow, 1s)) << "a connection that had sent a byte was closed with the silent one";
}

// Text that ends in an empty line used to count as the client's activity although nothing was
// answered: `\n\n` now and then kept a connection, and its slot, for ever. Only answered
// requests count: before the first one the request time-out (2 s here) applies, after one the
// 15 s idle rule.
TEST_F(AddressLimits, EmptyLinesDoNotKeepAConnectionOpen) {
    rtsp_set_request_timeout(2);
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    struct sender {
        const char *name;
        rtsp_client c;
        milliseconds min, max;
        std::optional<milliseconds> closed_after;
    };
    sender fresh{"empty lines only", {}, 1500ms, 5000ms, {}};
    sender answered{"empty lines after an OPTIONS", {}, 14000ms, 19000ms, {}};
    ASSERT_TRUE(fresh.c.connect(port));
    ASSERT_TRUE(answered.c.connect(port));
    ASSERT_EQ(status_of(answered.c.exchange(request("OPTIONS", "/live", 1))), 200);
    const auto t0 = clock_type::now();
    while (clock_type::now() - t0 < 22s && (!fresh.closed_after || !answered.closed_after)) {
        for (sender *s : {&fresh, &answered}) {
            if (s->closed_after) continue;
            if (peer_closed(s->c.fd(), 0ms)) {
                s->closed_after = duration_cast<milliseconds>(clock_type::now() - t0);
                continue;
            }
            s->c.send("\r\n\r\n\n\n");
        }
        std::this_thread::sleep_for(200ms);  // the pace of the sender, not a synchronisation
    }
    for (sender *s : {&fresh, &answered}) {
        SCOPED_TRACE(s->name);
        ASSERT_TRUE(s->closed_after) << "still open after 22 s";
        EXPECT_GE(*s->closed_after, s->min);
        EXPECT_LE(*s->closed_after, s->max);
    }
    EXPECT_TRUE(log->contains("no complete request within 2 seconds; session closed"));
    EXPECT_TRUE(log->contains(" timed out"));
}

// Once half the connection limit is taken, one host holds only a few connections that do not
// play; its further ones are refused, and a player of another host still gets in.
TEST_F(AddressLimits, OneHostHoldsOnlyAFewConnectionsWithoutAStream) {
    rtsp_set_idle_per_address(3);
    clip_max_connections = 6;
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    for (int i = 0; i < 3; ++i) hold(host(2), port, "");
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 3; }, 5s));
    const int fourth = hold(host(2), port, "");
    EXPECT_TRUE(peer_closed(fourth, 5s));
    EXPECT_TRUE(log->contains("Too many connections without a stream from 127.0.0.2; reject connection from 127.0.0.2:"));
    ASSERT_TRUE(rtsp.connect(port));
    EXPECT_EQ(status_of(rtsp.exchange(request("DESCRIBE", "/live", 1))), 200);
    EXPECT_EQ(registered_sessions(), 4);
}

// At the connection limit, a flood of new connections used to displace a client in the
// middle of its set-up as soon as it had waited a second longer than they had (whole seconds,
// and no regard for how far each got). Connections that never got past OPTIONS go first now,
// and among equals the one that waited longest in milliseconds.
TEST_F(AddressLimits, ConnectionsThatNeverGotPastOptionsAreDisplacedFirst) {
    clip_max_connections = 3;
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    ASSERT_TRUE(rtsp.connect(port));
    ASSERT_EQ(status_of(rtsp.exchange(request("DESCRIBE", "/live", 1))), 200);
    rtsp_client older, newer;
    ASSERT_TRUE(older.connect_from(host(2), port));
    ASSERT_EQ(status_of(older.exchange(request("OPTIONS", "/live", 1))), 200);
    ASSERT_TRUE(newer.connect_from(host(3), port));
    ASSERT_EQ(status_of(newer.exchange(request("OPTIONS", "/live", 1))), 200);

    rtsp_client flood1, flood2;
    ASSERT_TRUE(flood1.connect_from(host(4), port));
    EXPECT_TRUE(older.closed_within(5s)) << "the older OPTIONS-only connection stayed";
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 3; }, 5s));
    // Answered after `newer`, within the same second: `newer` has waited longer.
    ASSERT_EQ(status_of(flood1.exchange(request("OPTIONS", "/live", 1))), 200);
    ASSERT_TRUE(flood2.connect_from(host(5), port));
    EXPECT_TRUE(newer.closed_within(5s)) << "the newer OPTIONS-only connection stayed";
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 3; }, 5s));
    EXPECT_FALSE(rtsp.closed_within(200ms)) << "the connection that described the stream was displaced";
    EXPECT_EQ(status_of(rtsp.exchange(request("OPTIONS", "/live", 2))), 200);
}

int guarded_basic(int, const char *u, const char *p) {
    if (u == nullptr) return 401;
    return strcmp(u, "alice") == 0 && strcmp(p, "wonder-land") == 0 ? 200 : 401;
}

// Guessing was limited per connection only: a new connection started again at no failure, and
// no reply waited. Now the failures of a host, on whatever connection, make each further 401
// wait longer (1 s after 5, doubling, up to 2 s here), the right user of another host is not
// slowed, and the wait ends with the server's stop.
TEST_F(AddressLimits, PasswordGuessingFromOneHostIsSlowedDown) {
    rtsp_set_auth_delay_max_ms(2000);
    zmr_rtsp_authentication_init(guarded_basic);
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    const std::string wrong = "Authorization: Basic YWxpY2U6Z3Vlc3M=\r\n";  // alice:guess
    const std::string right = "Authorization: Basic YWxpY2U6d29uZGVyLWxhbmQ=\r\n";
    // How long each guess from a new connection of `from` waits for its 401.
    const auto guess = [&](const std::string &from) {
        rtsp_client c;
        EXPECT_TRUE(c.connect_from(from, port));
        const auto t0 = clock_type::now();
        EXPECT_EQ(status_of(c.exchange(request("DESCRIBE", "/live", 1, wrong), 10s)), 401);
        return duration_cast<milliseconds>(clock_type::now() - t0);
    };
    struct expected {
        milliseconds min, max;
    };
    // The server counts whole milliseconds, so a delay may end a millisecond early by this
    // clock; the upper bounds leave room for a loaded machine (an undelayed reply takes
    // milliseconds).
    const expected waits[] = {{0ms, 900ms},    {0ms, 900ms},     {0ms, 900ms},     {0ms, 900ms},
                              {0ms, 900ms},    {990ms, 1900ms},  {1990ms, 2900ms}, {1990ms, 2900ms}};
    for (size_t i = 0; i < sizeof waits / sizeof waits[0]; ++i) {
        SCOPED_TRACE("guess " + std::to_string(i + 1));
        if (i + 1 == sizeof waits / sizeof waits[0]) {
            // Meanwhile the right user, and a guess of another host, are answered at once.
            std::thread others([&] {
                rtsp_client c;
                ASSERT_TRUE(c.connect(port));
                const auto t0 = clock_type::now();
                EXPECT_EQ(status_of(c.exchange(request("DESCRIBE", "/live", 1, right))), 200);
                EXPECT_LT(clock_type::now() - t0, 900ms);
                EXPECT_LT(guess(host(3)), 900ms);
            });
            const milliseconds waited = guess(host(2));
            others.join();
            EXPECT_GE(waited, waits[i].min);
            EXPECT_LE(waited, waits[i].max);
            continue;
        }
        const milliseconds waited = guess(host(2));
        EXPECT_GE(waited, waits[i].min);
        EXPECT_LE(waited, waits[i].max);
    }
    EXPECT_EQ(log->count("failed authentications from 127.0.0.2; reply delayed by "), 3) << log->text();
    EXPECT_EQ(log->count("8 failed authentications from 127.0.0.2; reply delayed by 2000 ms"), 1);

    // A reply that waits does not hold up the stop.
    rtsp_client waiting;
    ASSERT_TRUE(waiting.connect_from(host(2), port));
    ASSERT_TRUE(waiting.send(request("DESCRIBE", "/live", 1, wrong)));
    ASSERT_TRUE(log->wait_for("9 failed authentications from 127.0.0.2", 5s));
    pusher_->stop();
    const auto t0 = clock_type::now();
    stop();
    EXPECT_LT(clock_type::now() - t0, 1800ms);
}

}  // namespace
}  // namespace zmr_test
