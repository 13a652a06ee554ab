// Clients that attack the server rather than use it, over real loopback sockets: datagrams
// from another host aimed at a session's ports, connections that hold admission slots without
// ever completing a request, a '$' and then silence, transports mixed within a session, a UDP
// client that vanishes without TEARDOWN, floods of interleaved frames, and request bodies or
// frames longer than the receive buffer that carry requests.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/rtsp_server_state.h"
#include "support/clip_fixture.h"
#include "support/net.h"
#include "support/rtsp_client.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

using namespace std::chrono;
using clock_type = steady_clock;

void send_udp(int fd, uint16_t port, const std::string &data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// Bytes the server has not yet read from the connection whose client end is `client_fd`: the
// server's end is found among this process's descriptors by its addresses.
int server_side_unread(int client_fd) {
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(client_fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) return -1;
    len = sizeof peer;
    if (getpeername(client_fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) return -1;
    const auto port_of = [](const sockaddr_storage &a) {
        return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
    };
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int result = -1;
    while (dirent *e = readdir(dir)) {
        const int fd = atoi(e->d_name);
        if (fd <= 2 || fd == client_fd || fd == dirfd(dir)) continue;
        sockaddr_storage a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &la) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&b), &lb) != 0)
            continue;
        if (port_of(a) != port_of(peer) || port_of(b) != port_of(local)) continue;
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) == 0) result = n;
        break;
    }
    closedir(dir);
    return result;
}

// An interleaved frame: '$', channel, 16-bit length, payload.
std::string frame(unsigned channel, const std::string &payload) {
    return std::string{'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                       static_cast<char>(payload.size() & 0xFF)} +
           payload;
}

// The status code of a reply; 0 for none.
int status_of(const std::optional<std::string> &reply) {
    if (!reply || reply->compare(0, 9, "RTSP/1.0 ") != 0) return 0;
    return atoi(reply->c_str() + 9);
}

class HostileClients : public clip_fixture {
protected:
    void TearDown() override {
        clip_fixture::TearDown();
        rtsp_set_request_timeout(0);
        rtsp_set_session_timeout(0);
    }

    std::string request(const std::string &method, const std::string &path, int cseq, const std::string &headers = "") {
        return method + " " + url(path) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }
    std::string udp_transport(const udp_pair &p) {
        return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(p.rtp_port()) + "-" +
               std::to_string(p.rtcp_port()) + "\r\n";
    }
    // DESCRIBE, SETUP of the video track with `transport` and PLAY on `c`; the SETUP reply.
    std::string play(rtsp_client &c, const std::string &transport) {
        EXPECT_EQ(status_of(c.exchange(request("DESCRIBE", "/live", 1))), 200);
        const auto setup = c.exchange(request("SETUP", "/live/trackID=0", 2, transport));
        EXPECT_EQ(status_of(setup), 200) << setup.value_or("no reply");
        std::string id;
        if (setup) mask_session(*setup, &id);
        EXPECT_EQ(status_of(c.exchange(request("PLAY", "/live", 3, "Session: " + id + "\r\n"))), 200);
        return setup.value_or("");
    }
    // Starts the clip on /live and plays it over UDP to `victim` on the fixture's client; the
    // server's RTP and RTCP ports from the SETUP reply.
    void play_udp(udp_pair &victim, uint16_t *server_rtp, uint16_t *server_rtcp) {
        ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
        ASSERT_TRUE(victim.ok());
        ASSERT_TRUE(rtsp.connect(port));
        const std::string setup = play(rtsp, udp_transport(victim));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(setup, m, std::regex("server_port=([0-9]+)-([0-9]+)"))) << setup;
        *server_rtp = static_cast<uint16_t>(std::stoul(m[1]));
        *server_rtcp = static_cast<uint16_t>(std::stoul(m[2]));
    }
    // The RTP packets `victim` receives in 1.5 s.
    static int received_in_a_while(udp_pair &victim) {
        int received = 0;
        const auto until = clock_type::now() + 1500ms;
        while (clock_type::now() < until)
            if (victim.rtp(100ms)) ++received;
        return received;
    }
};

// A datagram from another host to a playing session's server ports used to teach the session
// a new client port, which redirected its media to whoever sent it.
TEST_F(HostileClients, DatagramsFromAnotherHostDoNotMoveTheStream) {
    udp_pair victim;
    uint16_t server_rtp = 0, server_rtcp = 0;
    ASSERT_NO_FATAL_FAILURE(play_udp(victim, &server_rtp, &server_rtcp));
    ASSERT_TRUE(victim.rtp(3s)) << "no media before the attack";

    uint16_t attacker_port = 0;
    const int attacker = udp_socket(&attacker_port, "127.0.0.2");
    ASSERT_GE(attacker, 0);
    for (int i = 0; i < 200; ++i) {
        send_udp(attacker, server_rtp, "x");
        send_udp(attacker, server_rtcp, "\x80\xc9\x00\x01xxxx");
    }
    // The drops are logged through the connection's limiter: a datagram more now and then
    // until a line for each socket got through.
    const std::string from = "from 127.0.0.2:" + std::to_string(attacker_port) + " dropped: not from the client";
    const auto logged_while_spraying = [&](uint16_t to, const std::string &payload, const std::string &line) {
        return wait_until(
            [&] {
                send_udp(attacker, to, payload);
                return log->contains(line);
            },
            5s);
    };
    EXPECT_TRUE(logged_while_spraying(server_rtp, "x", "RTP datagram " + from)) << log->text();
    EXPECT_TRUE(logged_while_spraying(server_rtcp, "\x80\xc9\x00\x01xxxx", "RTCP datagram " + from)) << log->text();

    EXPECT_GT(received_in_a_while(victim), 10) << "the victim's stream stopped";
    EXPECT_FALSE(recv_datagram(attacker, 1000ms)) << "the attacker received the stream";
    EXPECT_FALSE(log->contains("Change RTP destination port"));
    EXPECT_FALSE(log->contains("Change RTCP destination port"));
    close(attacker);

    // The client's own host may still teach its port, as a client behind address translation
    // does with its first datagram.
    uint16_t moved_port = 0;
    const int moved = udp_socket(&moved_port);
    ASSERT_GE(moved, 0);
    send_udp(moved, server_rtp, "x");
    EXPECT_TRUE(recv_datagram(moved, 3000ms)) << "the client's own port change was not learned";
    EXPECT_TRUE(log->contains("Change RTP destination port"));
    close(moved);
}

// A process on the client's own host that sprays the server's ports after the client was
// heard from its negotiated ports used to move the stream to itself: a datagram that only
// confirmed the negotiated port did not settle it.
TEST_F(HostileClients, SprayerOnTheClientsHostDoesNotMoveTheStream) {
    udp_pair victim;
    uint16_t server_rtp = 0, server_rtcp = 0;
    ASSERT_NO_FATAL_FAILURE(play_udp(victim, &server_rtp, &server_rtcp));
    // The client opens its path from its own ports, as ffmpeg does, before the sprayer starts.
    const std::string empty_rr("\x80\xc9\x00\x01\x00\x00\x00\x00", 8);
    send_udp(victim.rtp_fd(), server_rtp, std::string("\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));
    send_udp(victim.rtcp_fd(), server_rtcp, empty_rr);
    uint16_t sprayer_port = 0;
    const int sprayer = udp_socket(&sprayer_port);
    ASSERT_GE(sprayer, 0);
    for (int i = 0; i < 100; ++i) {
        send_udp(sprayer, server_rtp, "x");
        send_udp(sprayer, server_rtcp, empty_rr);
    }
    EXPECT_GT(received_in_a_while(victim), 10) << "the victim's stream stopped";
    EXPECT_FALSE(recv_datagram(sprayer, 500ms)) << "the sprayer received the stream or its reports";
    EXPECT_FALSE(log->contains("Change RTP destination port")) << log->text();
    EXPECT_FALSE(log->contains("Change RTCP destination port")) << log->text();
    close(sprayer);
}

// Sixteen connections that sent nothing used to lock every other client out for as long as
// the attacker reconnected.
TEST_F(HostileClients, IdleAndDribblingConnectionsDoNotLockOthersOut) {
    ASSERT_EQ(start({h264_channel("/live")}, 4), 0);
    const std::string slow = request("OPTIONS", "/live", 1);
    std::atomic<bool> stop{false};
    std::atomic<int> reconnects{0};
    // Twenty connections: the even ones send nothing, the odd ones a byte every 300 ms. Each
    // reconnects as soon as the server has closed it.
    std::thread attacker([&] {
        std::vector<int> fds(20, -1);
        std::vector<size_t> sent(fds.size(), 0);
        for (unsigned tick = 0; !stop; ++tick) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] >= 0 && peer_closed(fds[i], 0ms)) {
                    close(fds[i]);
                    fds[i] = -1;
                    ++reconnects;
                }
                if (fds[i] < 0) {
                    fds[i] = connect_tcp(port);
                    sent[i] = 0;
                }
                if (fds[i] >= 0 && i % 2 == 1 && tick % 3 == 0 && sent[i] < slow.size() - 1)
                    send_all(fds[i], slow.substr(sent[i]++, 1));
            }
            std::this_thread::sleep_for(100ms);  // the attacker's pace, not synchronisation
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    // The attacker has filled the limit many times over and keeps reconnecting.
    EXPECT_TRUE(wait_until([&] { return reconnects >= 20; }, 10s)) << reconnects;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        rtsp_client c;
        const auto t0 = clock_type::now();
        EXPECT_TRUE(c.connect(port));
        const auto reply = c.exchange(request("DESCRIBE", "/live", 1), 2s);
        EXPECT_EQ(status_of(reply), 200) << reply.value_or("no reply");
        EXPECT_LT(clock_type::now() - t0, 1s);
    }
    stop = true;
    attacker.join();
    EXPECT_TRUE(log->contains("evicted for connection from 127.0.0.1:")) << log->text();
    EXPECT_TRUE(log->contains("evicted to admit a new connection; session closed"));
}

// A connection that has played is never evicted: at the limit, a newcomer is refused.
TEST_F(HostileClients, PlayingConnectionsAreNotEvicted) {
    clip_ = bundled_clip();
    ASSERT_TRUE(clip_.ok());
    ASSERT_EQ(start({clip_.channel("/live")}, 2), 0);
    pusher_ = std::make_unique<clip_pusher>(clip_);
    rtsp_client a, b;
    ASSERT_TRUE(a.connect(port));
    play(a, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_TRUE(b.connect(port));
    play(b, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    const int third = client();
    ASSERT_GE(third, 0);
    EXPECT_TRUE(peer_closed(third, 5s));
    EXPECT_TRUE(log->wait_for("Too many RTSP sessions; reject connection from 127.0.0.1:", 5s));
    EXPECT_EQ(status_of(a.exchange(request("OPTIONS", "/live", 9))), 200);
    EXPECT_EQ(status_of(b.exchange(request("OPTIONS", "/live", 9))), 200);
}

// A '$' and then nothing used to pin the connection thread in a blocking receive of the frame
// header: the library's stop timed out and the channel table was never released.
TEST_F(HostileClients, DollarThenSilenceDoesNotDelayTheStop) {
    ASSERT_EQ(start({h264_channel("/live")}), 0);
    rtsp_client fresh, talked;
    ASSERT_TRUE(fresh.connect(port));
    ASSERT_TRUE(talked.connect(port));
    EXPECT_EQ(status_of(talked.exchange(request("OPTIONS", "/live", 1))), 200);
    ASSERT_TRUE(fresh.send("$"));
    ASSERT_TRUE(talked.send(std::string("$\x01", 2)));
    for (rtsp_client *c : {&fresh, &talked})
        ASSERT_TRUE(wait_until([&] { return server_side_unread(c->fd()) == 0; }, 3s)) << "the '$' was not read";
    const auto t0 = clock_type::now();
    EXPECT_EQ(zmr_rtsp_srv_term2(3), 0);
    started = false;
    EXPECT_LT(clock_type::now() - t0, 2s);
    EXPECT_TRUE(fresh.closed_within(1s));
    EXPECT_TRUE(talked.closed_within(1s));
}

// SETUP of one track interleaved and another over UDP: the UDP track's RTCP socket used to be
// the RTSP connection itself, read as RTCP until the thread blocked in a receive; the other
// order sent the UDP track's media interleaved.
TEST_F(HostileClients, MixedTransportsAreRefusedAndTheConnectionStaysUsable) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live", [](zmr_rtsp_ch_params_t &ch) { ch.audio_format = ZM_AUDIO_G711; }));
    udp_pair udp;
    ASSERT_TRUE(udp.ok());
    const std::string tcp_transport = "Transport: RTP/AVP/TCP;unicast;interleaved=";
    struct order {
        const char *name;
        bool video_interleaved;
    } const orders[] = {{"interleaved, then UDP", true}, {"UDP, then interleaved", false}};
    for (const order &o : orders) {
        SCOPED_TRACE(o.name);
        rtsp_client c;
        ASSERT_TRUE(c.connect(port));
        EXPECT_EQ(status_of(c.exchange(request("DESCRIBE", "/live", 1))), 200);
        const auto first =
            c.exchange(request("SETUP", "/live/trackID=0", 2, o.video_interleaved ? tcp_transport + "0-1\r\n" : udp_transport(udp)));
        ASSERT_EQ(status_of(first), 200) << first.value_or("no reply");
        std::string id;
        mask_session(*first, &id);
        const auto second =
            c.exchange(request("SETUP", "/live/trackID=1", 3, o.video_interleaved ? udp_transport(udp) : tcp_transport + "2-3\r\n"));
        ASSERT_TRUE(second);
        EXPECT_EQ(mask_session(*second), "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nSession: <id>\r\n\r\n");
        EXPECT_EQ(status_of(c.exchange(request("PLAY", "/live", 4, "Session: " + id + "\r\n"))), 200);
        if (o.video_interleaved) {
            EXPECT_TRUE(wait_until(
                [&] {
                    c.read_message(100ms);
                    for (const std::string &f : c.frames())
                        if (f[1] == 0) return true;
                    return false;
                },
                3s))
                << "no media on channel 0";
        } else {
            EXPECT_TRUE(udp.rtp(3s)) << "no media over UDP";
        }
        EXPECT_EQ(status_of(c.exchange(request("OPTIONS", "/live", 5))), 200);
        if (!o.video_interleaved) {
            EXPECT_TRUE(c.frames().empty()) << "UDP media came interleaved";
        }
        EXPECT_EQ(status_of(c.exchange(request("TEARDOWN", "/live", 6, "Session: " + id + "\r\n"))), 200);
        EXPECT_TRUE(c.closed_within(2s));
        while (udp.rtp(0ms)) {
        }
    }
}

// Whatever a client sent, its connection ends within the time-out that applies to where it
// stopped: the request time-out for an unfinished request or frame (2 s here), the 15 s idle
// rule before anything was described, the session time-out (3 s here) for a session that was
// set up but does not play or plays over UDP without RTCP, and the media watch for a session
// that plays while no media comes.
TEST_F(HostileClients, NoConnectionOutlivesItsTimeOuts) {
    rtsp_set_request_timeout(2);
    rtsp_set_session_timeout(3);
    ASSERT_EQ(start({h264_channel("/live")}), 0);
    udp_pair udp;
    ASSERT_TRUE(udp.ok());
    struct step {
        std::string bytes;
        int status;  // the reply's status, 0 when none is awaited, -1 for any reply
    };
    const std::string describe = request("DESCRIBE", "/live", 1);
    const std::string setup_udp = request("SETUP", "/live/trackID=0", 2, udp_transport(udp));
    const std::string setup_tcp = request("SETUP", "/live/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    const std::string audio_udp = request("SETUP", "/live/trackID=1", 3, udp_transport(udp));
    const std::string audio_tcp = request("SETUP", "/live/trackID=1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
    const std::string play = request("PLAY", "/live", 4);
    const std::string body_header = "SET_PARAMETER " + url("/live") + " RTSP/1.0\r\nCSeq: 5\r\nContent-Length: ";
    struct sequence {
        const char *name;
        std::vector<step> steps;
        seconds min, max;  // when the server closes the connection, after the last step
    };
    const std::vector<sequence> sequences = {
        {"nothing", {}, 1s, 5s},
        {"half a header", {{"OPTIONS " + url("/live") + " RTSP/1.0\r\nCSe", 0}}, 1s, 5s},
        {"a '$'", {{"$", 0}}, 1s, 5s},
        {"a frame cut short", {{request("OPTIONS", "/live", 1), 200}, {std::string("$\x01\x00\x20", 4) + "abc", 0}}, 1s, 5s},
        {"half a body", {{body_header + "100\r\n\r\nabc", 0}}, 1s, 5s},
        {"a too long body cut short", {{body_header + "20000\r\n\r\n" + std::string(9000, 'b'), -1}}, 1s, 5s},
        {"OPTIONS", {{request("OPTIONS", "/live", 1), 200}}, 14s, 18s},
        {"SETUP before DESCRIBE", {{setup_tcp, 455}}, 14s, 18s},
        {"DESCRIBE", {{describe, 200}}, 2s, 6s},
        {"SETUP over UDP", {{describe, 200}, {setup_udp, 200}}, 2s, 6s},
        {"SETUP interleaved", {{describe, 200}, {setup_tcp, 200}}, 2s, 6s},
        {"interleaved, UDP refused, PLAY", {{describe, 200}, {setup_tcp, 200}, {audio_udp, 461}, {play, 200}}, 4s, 9s},
        {"UDP, interleaved refused, PLAY", {{describe, 200}, {setup_udp, 200}, {audio_tcp, 461}, {play, 200}}, 2s, 6s},
        {"PLAY and a '$'", {{describe, 200}, {setup_tcp, 200}, {play, 200}, {"$", 0}}, 1s, 5s},
    };
    struct open_connection {
        const sequence *seq;
        rtsp_client c;
        clock_type::time_point quiet_since;
        std::optional<milliseconds> closed_after;
    };
    std::vector<std::unique_ptr<open_connection>> connections;
    for (const sequence &s : sequences) {
        auto oc = std::make_unique<open_connection>();
        oc->seq = &s;
        ASSERT_TRUE(oc->c.connect(port)) << s.name;
        for (const step &st : s.steps) {
            if (st.status == 0) {
                EXPECT_TRUE(oc->c.send(st.bytes)) << s.name;
                continue;
            }
            const auto reply = oc->c.exchange(st.bytes);
            if (st.status < 0) {
                EXPECT_GT(status_of(reply), 0) << s.name << ": no reply";
            } else {
                EXPECT_EQ(status_of(reply), st.status) << s.name << ": " << reply.value_or("no reply");
            }
        }
        oc->quiet_since = clock_type::now();
        connections.push_back(std::move(oc));
    }
    const auto deadline = clock_type::now() + 20s;
    size_t open = connections.size();
    while (open > 0 && clock_type::now() < deadline) {
        std::vector<pollfd> fds;
        for (auto &oc : connections)
            if (!oc->closed_after) fds.push_back(pollfd{oc->c.fd(), POLLIN, 0});
        poll(fds.data(), fds.size(), 100);
        for (auto &oc : connections) {
            if (oc->closed_after || !peer_closed(oc->c.fd(), 0ms)) continue;
            oc->closed_after = duration_cast<milliseconds>(clock_type::now() - oc->quiet_since);
            --open;
        }
    }
    for (auto &oc : connections) {
        SCOPED_TRACE(oc->seq->name);
        ASSERT_TRUE(oc->closed_after) << "still open after 20 s";
        EXPECT_GE(*oc->closed_after, oc->seq->min);
        EXPECT_LE(*oc->closed_after, oc->seq->max);
    }
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
}

// A UDP client that vanished without TEARDOWN (its RTSP connection left open) used to be
// served forever; one that keeps reporting stays.
TEST_F(HostileClients, SilentUdpClientIsDroppedAfterTheSessionTimeOut) {
    rtsp_set_session_timeout(2);
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    udp_pair silent_udp, reporting_udp;
    ASSERT_TRUE(silent_udp.ok() && reporting_udp.ok());
    rtsp_client silent, reporting;
    ASSERT_TRUE(silent.connect(port));
    EXPECT_NE(play(silent, udp_transport(silent_udp)).find("\r\nSession: "), std::string::npos);
    ASSERT_TRUE(reporting.connect(port));
    const std::string setup = play(reporting, udp_transport(reporting_udp));
    EXPECT_TRUE(std::regex_search(setup, std::regex("\r\nSession: [0-9A-F]{16};timeout=2\r\n"))) << setup;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(setup, m, std::regex("server_port=[0-9]+-([0-9]+)"))) << setup;
    const auto server_rtcp = static_cast<uint16_t>(std::stoul(m[1]));

    // An empty receiver report (RFC 3550 6.4.2) every 500 ms from the client's RTCP port.
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        const std::string rr("\x80\xc9\x00\x01\x12\x34\x56\x78", 8);
        while (!stop) {
            send_udp(reporting_udp.rtcp_fd(), server_rtcp, rr);
            std::this_thread::sleep_for(500ms);  // the client's report interval
        }
    });
    const auto t0 = clock_type::now();
    EXPECT_TRUE(silent.closed_within(6s)) << "a silent UDP client was still served";
    EXPECT_GE(clock_type::now() - t0, 1s);
    EXPECT_TRUE(log->contains("no request or RTCP report from the client for 2 seconds; session closed"));
    EXPECT_TRUE(reporting.silent_for(1500ms)) << "the reporting client's session ended";
    while (reporting_udp.rtp(0ms)) {
    }
    EXPECT_TRUE(reporting_udp.rtp(1s)) << "the reporting client no longer receives";
    stop = true;
    reporter.join();
}

// A flood of interleaved frames that the server cannot use used to write one error line per
// frame: megabytes of log.
TEST_F(HostileClients, InterleavedFloodWritesLittleLog) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    ASSERT_TRUE(rtsp.connect(port));
    play(rtsp, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    const int fd = rtsp.fd();
    // Reads the stream while the flood goes out and keeps the text messages.
    std::mutex m;
    std::string replies;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::string in;
        char buf[65536];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            size_t pos = 0;
            while (pos < in.size()) {
                if (in[pos] == '$') {
                    if (in.size() - pos < 4) break;
                    const size_t len = static_cast<unsigned char>(in[pos + 2]) << 8 | static_cast<unsigned char>(in[pos + 3]);
                    if (in.size() - pos < 4 + len) break;
                    pos += 4 + len;
                    continue;
                }
                const size_t end = in.find("\r\n\r\n", pos);
                if (end == std::string::npos) break;
                std::lock_guard<std::mutex> lock(m);
                replies.append(in, pos, end + 4 - pos);
                pos = end + 4;
            }
            in.erase(0, pos);
        }
    });
    // Invalid RTCP on the session's channel, frames on channels of no session, and frames
    // longer than the receive buffer.
    std::string burst;
    for (int i = 0; burst.size() < 200000; ++i) {
        burst += frame(1, std::string(100 + i % 50, static_cast<char>(i)));
        burst += frame(7, std::string(300, 'w'));
        burst += frame(0, std::string(50, 'e'));
        burst += frame(1, std::string(9000, 'l'));
    }
    const size_t log_before = log->text().size();
    size_t sent = 0;
    while (sent < 50u * 1000 * 1000 && send_all(fd, burst)) sent += burst.size();
    EXPECT_GE(sent, 50u * 1000 * 1000) << "the server closed the connection during the flood";
    EXPECT_TRUE(send_all(fd, request("OPTIONS", "/live", 99)));
    EXPECT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return replies.find("CSeq: 99\r\n") != std::string::npos;
        },
        60s))
        << "no answer after the flood";
    stop = true;
    reader.join();
    // The connection's end accounts for the lines its limiter held back.
    rtsp.close();
    EXPECT_TRUE(log->wait_for(" similar lines suppressed", 5s));
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
    const size_t logged = log->text().size() - log_before;
    EXPECT_LT(logged, 100u * 1000) << "log bytes written for " << sent << " bytes of frames";
}

// A body longer than the receive buffer used to be cut and its rest read as further requests:
// a 20 KB body of requests got one reply per request. The rest of a frame longer than the
// buffer likewise.
TEST_F(HostileClients, OverLongBodiesAndFramesAreNeverParsedAsRequests) {
    ASSERT_EQ(start({h264_channel("/live")}), 0);
    std::string requests;
    for (int cseq = 100; requests.size() < 20000; ++cseq) requests += request("OPTIONS", "/live", cseq);
    const std::string frame_payload = requests.substr(0, 12000);
    struct carrier {
        const char *name;
        std::string bytes;
        int replies;
    } const carriers[] = {
        {"request body",
         "SET_PARAMETER " + url("/live") + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(requests.size()) +
             "\r\n\r\n" + requests,
         1},
        {"interleaved frame", frame(1, frame_payload), 0},
    };
    for (const carrier &c : carriers) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rtsp.connect(port));
        ASSERT_TRUE(rtsp.send(c.bytes + request("OPTIONS", "/live", 2)));
        std::vector<std::string> got;
        while (auto reply = rtsp.read_message(1s)) got.push_back(*reply);
        ASSERT_EQ(got.size(), static_cast<size_t>(c.replies) + 1u);
        if (c.replies == 1) {
            EXPECT_NE(got[0].find("CSeq: 1\r\n"), std::string::npos) << got[0];
        }
        EXPECT_NE(got.back().find("CSeq: 2\r\n"), std::string::npos) << got.back();
    }
}

}  // namespace
}  // namespace zmr_test
