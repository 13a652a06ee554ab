// What reaches standard error and the log: nothing at the default level for an ordinary
// client, no error line for a client that leaves however it leaves, and a client's bytes
// only ever escaped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/rtsp_server_state.h"
#include "runtime/log_limit.h"
#include "support/clip_fixture.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/rtsp_client.h"
#include "support/tunnel_client.h"

namespace zmr_test {
namespace {

class LogHygiene : public clip_fixture {
protected:
    std::string base() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/live"; }

    // DESCRIBE, SETUP of the video over `transport` and PLAY; the session id.
    std::string play(rtsp_client &c, const std::string &transport) {
        auto r = c.exchange("DESCRIBE " + base() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        EXPECT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
        r = c.exchange("SETUP " + base() + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n");
        EXPECT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
        std::string id;
        if (r) mask_session(*r, &id);
        r = c.exchange("PLAY " + base() + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
        EXPECT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
        return id;
    }
};

// A reset instead of an orderly close.
void reset(rtsp_client &c) {
    const linger l{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c.close();
}

// With no log sink at the default level every request and reply used to be traced to
// standard error, often a camera's serial console: 81 lines for one probe.
TEST_F(LogHygiene, DefaultLevelPlayCycleWritesNothingToStandardError) {
    log.reset();  // the library's own defaults: level and output as a host finds them
    ASSERT_EQ(RTSP_server_log_level, 6);
    stderr_capture err;
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    {
        rtsp_client c;
        ASSERT_TRUE(c.connect(port));
        const std::string id = play(c, "RTP/AVP/TCP;unicast;interleaved=0-1");
        EXPECT_TRUE(wait_until([&] { return c.read_message(100ms), !c.frames().empty(); }, 5s)) << "no media";
        const auto r = c.exchange("TEARDOWN " + base() + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n\r\n");
        EXPECT_TRUE(r && r->find("RTSP/1.0 200 OK") != std::string::npos);
    }
    {
        // One that vanishes while playing.
        rtsp_client c;
        ASSERT_TRUE(c.connect(port));
        play(c, "RTP/AVP/TCP;unicast;interleaved=0-1");
        reset(c);
    }
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
    pusher_.reset();
    stop();
    EXPECT_EQ(err.text(), "");
}

// A client that closed, reset or stalled without TEARDOWN used to be logged at error level
// ("recv error ... Connection reset by peer", "error on data connection").
TEST_F(LogHygiene, ClientsThatLeaveWithoutTeardownLogNoErrorLine) {
    rtsp_set_request_timeout(1);
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    struct departure {
        const char *name;
        const char *transport;  // null: leaves before any request is complete
        bool rst;
    };
    for (const departure &d : {departure{"fin_playing_tcp", "RTP/AVP/TCP;unicast;interleaved=0-1", false},
                               departure{"rst_playing_tcp", "RTP/AVP/TCP;unicast;interleaved=0-1", true},
                               departure{"rst_playing_udp", "RTP/AVP;unicast;client_port=5000-5001", true},
                               departure{"rst_mid_request", nullptr, true},
                               departure{"stalls_mid_request", nullptr, false}}) {
        SCOPED_TRACE(d.name);
        const size_t before = log->text().size();
        rtsp_client c;
        ASSERT_TRUE(c.connect(port));
        if (d.transport != nullptr) {
            play(c, d.transport);
        } else {
            ASSERT_TRUE(c.send("DESCRIBE " + base() + " RTSP/1.0\r\nCSe"));
        }
        ASSERT_TRUE(wait_until([&] { return registered_sessions() == 1; }, 5s));
        if (std::string(d.name) == "stalls_mid_request") {
            EXPECT_TRUE(c.closed_within(5s)) << "the request time-out ends it";
        } else if (d.rst) {
            reset(c);
        } else {
            c.close();
        }
        EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
        EXPECT_TRUE(log->wait_for(" closed", 5s));
        const std::string text = log->text().substr(before);
        for (const char *priority : {" <1> ", " <3> ", " <4> "}) EXPECT_EQ(text.find(priority), std::string::npos) << text;
    }
    rtsp_set_request_timeout(0);
}

// Whether `text` holds only line feeds, printable ASCII and well-formed UTF-8 without C1
// controls; the offset of the first offending byte otherwise.
size_t first_raw_byte(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
            ++i;
            continue;
        }
        size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (len == 0 || i + len > text.size() || (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0))
            return i;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return i;
        i += len;
    }
    return std::string::npos;
}

// Client bytes used to reach standard error and the log raw: terminal escape sequences, bytes
// that are not UTF-8, and lines that imitate the log's own. Requests, a user name and the
// header values of a tunnel request, at debug level where all of them are logged or traced.
TEST_F(LogHygiene, ClientBytesReachTheLogAndStandardErrorOnlyEscaped) {
    clip_http_port = free_tcp_port();
    zmr_rtsp_authentication_init([](int, const char *, const char *) { return 401; });
    stderr_capture err;
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    const std::string forged = "[RTSP server] 00:00:00 <3> forged";
    const std::string hostile = "\x1b[2J\x1b]0;title\x07\xff\xfe\xc2\x9b" "6n\r";
    {
        rtsp_client c;
        ASSERT_TRUE(c.connect(port));
        c.exchange("OPTIONS " + base() + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: " + hostile + "\r\n" + forged +
                   "\r\n\r\n");
        // Basic credentials of a user whose name carries the same bytes.
        c.exchange("DESCRIBE " + base() + " RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic " +
                   base64_text("\x1b[31m" + forged + "\xff:pw") + "\r\n\r\n");
        c.exchange("GET_PARAMETER " + base() + "\x1b[5m RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    }
    for (const std::string &request :
         {"GET /live HTTP/1.0\r\nx-sessioncookie: abcdef\r\nAccept: " + hostile + "\r\n\r\n",
          "POST /live HTTP/1.0\r\nx-sessioncookie: abcdef\r\nContent-Type: " + hostile + "\r\n\r\n",
          std::string("G\x1b[1mET /live HTTP/1.0\r\nx-sessioncookie: abcdef\r\n\r\n")}) {
        const int fd = connect_tcp(clip_http_port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(send_all(fd, request));
        EXPECT_TRUE(peer_closed(fd, 5s));
        close(fd);
    }
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
    pusher_.reset();
    stop();
    zmr_rtsp_authentication_init(nullptr);
    for (const auto &[name, text] : {std::pair<const char *, std::string>{"log", log->text()}, {"stderr", err.text()}}) {
        SCOPED_TRACE(name);
        const size_t at = first_raw_byte(text);
        EXPECT_EQ(at, std::string::npos) << text.substr(at == std::string::npos ? 0 : (at < 80 ? 0 : at - 80), 160);
        // The imitation is there, but never at the start of a line.
        EXPECT_NE(text.find(forged), std::string::npos);
        EXPECT_EQ(text.find("\n" + forged), std::string::npos);
        EXPECT_NE(text.rfind(forged, 0), 0u);
    }
    EXPECT_NE(err.text().find("\\x1B[2J"), std::string::npos) << "the escape sequence, escaped";
    EXPECT_TRUE(log->contains("invalid 'accepted' header: '\\x1B[2J")) << "the tunnel's header value";
    EXPECT_TRUE(log->contains("for user '\\x1B[31m[RTSP server]")) << "the user name";
}

// Lines in `text`.
size_t lines_in(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// At the default level a client could make the library log without bound: pipelined requests
// logged outside the connection's limiter, and the listener's lines for every connection and
// the tunnel's refusals with no limit at all. Every such line now passes the limit of the
// client's address: a burst, then ten a second, with the account of the rest.
TEST_F(LogHygiene, FloodsFromOneAddressLogABoundedNumberOfLines) {
    log.reset();  // the fixture's capture restores the settings it found first
    log = std::make_unique<log_capture>(6);
    clip_http_port = free_tcp_port();
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    struct flood {
        const char *name;
        std::function<void()> run;
        bool beyond_burst;  // logs more than the burst without the limit
    };
    const auto pipelined = [&] {
        rtsp_client c;
        ASSERT_TRUE(c.connect(port));
        std::string burst;
        for (int cseq = 1; cseq <= 5000; ++cseq) burst += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
        std::thread sender([&] { c.send(burst); });
        bool last = false;
        while (!last) {
            const auto r = c.read_message(10s);
            if (!r) break;
            last = r->find("CSeq: 5000\r\n") != std::string::npos;
        }
        sender.join();
        EXPECT_TRUE(last) << "the last request was not answered";
    };
    const auto reconnecting = [&] {
        for (int i = 0; i < 400; ++i) {
            const int fd = connect_tcp(port);
            ASSERT_GE(fd, 0);
            send_all(fd, "OPTIONS * RTSP/1.0\r\n\r\n");  // no CSeq: an error line each
            close(fd);
        }
    };
    const auto refused_tunnels = [&] {
        for (int i = 0; i < 400; ++i) {
            const int fd = connect_tcp(clip_http_port);
            ASSERT_GE(fd, 0);
            send_all(fd, "GET /live HTTP/1.0\r\n\r\n");  // no cookie
            peer_closed(fd, 5s);
            close(fd);
        }
    };
    for (const flood &f : {flood{"pipelined_options", pipelined, false}, flood{"reconnecting", reconnecting, true},
                           flood{"refused_tunnels", refused_tunnels, true}}) {
        SCOPED_TRACE(f.name);
        zm_log_sources_flush(1);  // each flood starts with a full bucket
        const size_t before = log->text().size();
        const auto t0 = std::chrono::steady_clock::now();
        f.run();
        EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 10s));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The accounts come at most once a second.
        if (f.beyond_burst) {
            EXPECT_TRUE(wait_until(
                [&] { return log->text().substr(before).find("client 127.0.0.1: ") != std::string::npos; }, 5s))
                << "no account of the lines held back";
        }
        const size_t lines = lines_in(log->text().substr(before));
        const double bound = ZM_LOG_SOURCE_BURST + (ZM_LOG_SOURCE_LINES + 2) * (took + 6) + 10;
        printf("[ flood    ] %-18s %5zu log lines in %.1f s (bound %.0f)\n", f.name, lines, took, bound);
        EXPECT_LE(lines, bound) << log->text().substr(before, 4000);
    }
}

}  // namespace
}  // namespace zmr_test
