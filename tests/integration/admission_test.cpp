// Connection admission and the connection thread's life over real loopback sockets: the
// client list, the admission limit, the idle time-out, clean-up after many connections and
// an idle server that uses no CPU.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/thread_glue.h"
#include "support/server_fixture.h"
#include "support/tunnel_client.h"

namespace zmr_test {
namespace {

class Admission : public server_fixture {};

std::string client_list() {
    std::string text(64 * 1024, '\0');
    rtsp_get_client_addr_list(text.data());
    return text.c_str();
}

TEST_F(Admission, ClientsAppearInTheListOverIpv4AndIpv6) {
    ASSERT_EQ(start({h264_channel("/a")}, 4), 0);
    ASSERT_GE(client(), 0);
    const int v6 = connect_tcp(port, true);
    ASSERT_GE(v6, 0);
    clients.push_back(v6);
    ASSERT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_SRV) == 2; }, 5s));
    const std::string list = client_list();
    EXPECT_NE(list.find("rtsp :: 127.0.0.1:"), std::string::npos) << list;
    EXPECT_NE(list.find("rtsp :: ::1:"), std::string::npos) << list;
    EXPECT_TRUE(log->contains("RTSP session ")) << log->text();
}

// At the limit a newcomer takes the place of the connection that has waited longest without
// playing; the one that completed a request stays before those that never did.
TEST_F(Admission, NewcomerAtTheLimitEvictsTheLongestWaitingConnection) {
    ASSERT_EQ(start({h264_channel("/a")}, 2), 0);
    const int busy = client();
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(send_all(busy, "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return log->contains("RESP:: RTSP/1.0 200 OK"); }, 5s)) << log->text();
    const int idle = client();
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 2; }, 5s));
    const int third = client();
    ASSERT_GE(third, 0);
    EXPECT_TRUE(peer_closed(idle, 5s)) << "the idle connection was not evicted";
    EXPECT_TRUE(log->wait_for("Too many RTSP sessions; RTSP session ", 5s));
    EXPECT_TRUE(log->wait_for("evicted to admit a new connection; session closed", 5s));
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 2; }, 5s));
    EXPECT_FALSE(peer_closed(busy, 200ms)) << "the connection that completed a request was evicted";
    EXPECT_FALSE(log->contains("reject connection"));
}

// A client that completed a request and then goes silent, without describing anything, is
// closed by the 15 s idle rule.
TEST_F(Admission, SilentClientTimesOutAfterFifteenSeconds) {
    ASSERT_EQ(start({h264_channel("/a")}), 0);
    const int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_closed(fd, 25s));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 14s);
    EXPECT_TRUE(log->contains(" timed out")) << log->text();
    EXPECT_TRUE(log->contains("RTSP session ")) << log->text();
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
}

// A connection that completes no request within 10 s of connecting is closed, whatever part
// of one it sent.
TEST_F(Admission, ConnectionWithoutACompleteRequestIsClosedAfterTenSeconds) {
    ASSERT_EQ(start({h264_channel("/a")}), 0);
    const char *const starts[] = {"", "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSe", "$"};
    std::vector<int> fds;
    for (const char *start : starts) {
        fds.push_back(client());
        ASSERT_GE(fds.back(), 0);
        if (*start != '\0') {
            ASSERT_TRUE(send_all(fds.back(), start));
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(starts[i]);
        EXPECT_TRUE(peer_closed(fds[i], 14s));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
    }
    EXPECT_EQ(log->count("no complete request within 10 seconds; session closed"), 3) << log->text();
}

TEST_F(Admission, StopEndsEveryConnection) {
    ASSERT_EQ(start({h264_channel("/a")}, 3), 0);
    for (int i = 0; i < 3; ++i) ASSERT_GE(client(), 0);
    ASSERT_TRUE(wait_until([&] { return get_thread_counter(RTSP_THR_SRV) == 3; }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    for (int fd : clients) EXPECT_TRUE(peer_closed(fd, 2s));
    EXPECT_EQ(get_thread_counter(RTSP_THR_SRV), 0);
    EXPECT_TRUE(log->contains("RTSP server finished"));
}

// Many short connections, some of which vanish in the middle of a request: nothing may stay
// behind (the fixture's tear-down checks descriptors, threads and registries).
TEST_F(Admission, ManyConnectDisconnectCyclesLeaveNothingBehind) {
    ASSERT_EQ(start({h264_channel("/a")}, 8), 0);
    const int cycles = 500;
    for (int i = 0; i < cycles; ++i) {
        // From 250 loopback addresses: the lines counted below pass a limit per address,
        // which one address reconnecting this fast would exceed.
        const int fd = connect_tcp_from("127.0.0." + std::to_string(1 + i % 250), port);
        ASSERT_GE(fd, 0) << "cycle " << i;
        if (i % 3 == 1) send_all(fd, "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSe");
        if (i % 3 == 2) send_all(fd, "$\x01");
        if (i % 5 == 0) {
            // Reset instead of an orderly close.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        // Keep within the admission limit so every connection is really admitted: wait until
        // the listener has taken every connection so far and all of them have ended.
        if (i % 6 == 5) {
            ASSERT_TRUE(wait_until([&] { return log->count(" accepted via ") == i + 1; }, 5s));
            ASSERT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
        }
    }
    // Every connection is accepted and admitted, also those reset before the accept.
    EXPECT_TRUE(wait_until([&] { return log->count(" accepted via ") == cycles; }, 10s))
        << log->count(" accepted via ");
    EXPECT_FALSE(log->contains("Too many RTSP sessions"));
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 10s));
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_SRV) == 0; }, 10s));
    EXPECT_TRUE(wait_until([&] { return log->count(" closed\n") >= cycles; }, 10s));
}

TEST_F(Admission, IdleServerWithIdleClientsUsesNoCpu) {
    ASSERT_EQ(start({h264_channel("/a")}, 4), 0);
    for (int i = 0; i < 3; ++i) ASSERT_GE(client(), 0);
    ASSERT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_SRV) == 3; }, 5s));
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);  // measuring an idle interval, not synchronising
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    // A busy loop would burn a whole core; the loops wake twice a second.
    EXPECT_LT(cpu / wall, 0.05) << cpu << " s of CPU in " << wall << " s";
}

}  // namespace
}  // namespace zmr_test
