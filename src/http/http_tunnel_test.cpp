// The tunnel's opening requests, its GET reply and its Base64 POST stream, over real socket
// pairs.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_halves.h"
#include "http/http_tunnel.h"
#include "runtime/errlog.h"
#include "support/log_capture.h"
#include "support/tunnel_client.h"

namespace {

// Runs the HTTP tunnel functions in-process on one end of a connected socket pair while the test
// plays the client on the other. Each test writes request or stream bytes into fds_[1], calls the
// function under test on fds_[0] or on the session that holds it, and then compares the results,
// the captured log and the bytes still queued. Those queued bytes matter as much as the results,
// because the header reader and the Base64 stream reader share one socket, so reading too far
// would lose stream data. Tables that run many cases over one pair have to empty the socket, and
// for streams reset the decoder positions, between cases.
const std::string get_request =
    "GET /live HTTP/1.0\r\nUser-Agent: test\r\nx-sessioncookie: abc\r\nACCEPT: application/x-rtsp-tunnelled\r\n"
    "Pragma: no-cache\r\n\r\n";

using zmr_test::base64_text;

// The fixture gives each test a fresh socket pair, log capture and zeroed session, so nothing
// carries over between tests; within one test all three are shared by its cases.
class HttpTunnel : public ::testing::Test {
protected:
    // The pair is made first: if that fails, the fatal assertion leaves before the session is
    // filled in, and TearDown finds both descriptors still at -1.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // Built here and not with the fixture object, so that the capture lasts from SetUp to
        // TearDown.
        log_.emplace(7);
        session_.session_id = 99;
        session_.interface_socket = fds_[0];
        session_.data_socket = fds_[1];
    }
    // The capture ends before the sockets are closed, and the check for negative descriptors
    // covers a SetUp that failed.
    void TearDown() override {
        log_.reset();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // The data arrives at fds_[0]. A fatal assertion in a helper leaves only the helper, so after
    // a short write the test itself goes on and fails at its later checks too.
    void send_bytes(const std::string &data) {
        ASSERT_EQ(write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // Counts what is queued at fds_[0] without consuming it, so a test can tell how far the code
    // has read. When the ioctl fails n stays -1, which no expected count equals.
    int unread() {
        int n = -1;
        EXPECT_EQ(ioctl(fds_[0], FIONREAD, &n), 0);
        return n;
    }
    std::string log_text() const { return log_->text(); }
    // Everything the POST stream gives for `size` bytes, asked for `ask` bytes at a time.
    std::string drain(size_t size, size_t ask, int *last = nullptr) {
        // `ask` may be at most 64, the size of buf. The loop ends when `size` bytes are collected
        // or at the first result of 0 or less; `last` receives that final result, so with a `size`
        // larger than the stream can give it tells why the stream stopped.
        std::string out;
        char buf[64];
        int r = 1;
        while (out.size() < size) {
            // The offset starts at 0 again for each call, so buf holds only the new bytes and off
            // is their count afterwards.
            recvlen_t off = 0;
            r = rtsp_http_recv(&session_, buf, ask, &off, 0);
            if (r <= 0) break;
            out.append(buf, off);
        }
        if (last != nullptr) *last = r;
        return out;
    }

    // -1 marks a descriptor that was not opened, which TearDown relies on.
    int fds_[2] = {-1, -1};
    std::optional<zmr_test::log_capture> log_;
    // Value-initialized, so encoded_pos and decoded_pos start at 0, with no group begun and no
    // decoded bytes waiting.
    rtsp_srv_session_t session_{};
};

struct request_case {
    const char *name;
    // A std::string and not a C string, because one case carries a NUL byte that would otherwise
    // cut the request short.
    std::string request;
    int result;
    // A refused GET or POST leaves the type alone; an unknown method stores RTSP_HTTP_INVAL_CONN
    // although the call returns -1.
    int type;           // expected *conn_type (-1: left unchanged)
    const char *cookie;  // on success
    const char *log;     // expected in the log
};

// Header names match in any case, values only exactly; blanks after the colon are optional;
// a value stays within its line; the cookie is needed first and must fit the record.
TEST_F(HttpTunnel, OpeningRequestsAreCheckedByTable) {
    // The two lengths sit on either side of the limit: 127 characters are accepted and 128
    // refused. The accepted string must outlive the table, since its row keeps only a pointer from
    // c_str().
    const std::string cookie127(127, 'c');
    const std::string cookie128(128, 'c');
    const std::string post_head = "POST /live HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n";
    const std::vector<request_case> cases = {
        {"names in any case", get_request, 0, RTSP_HTTP_GET_CONN, "abc", nullptr},
        {"no blank after the colon",
         "GET / HTTP/1.0\r\nX-SessionCookie:k1\r\nAccept:application/x-rtsp-tunnelled\r\n\r\n", 0,
         RTSP_HTTP_GET_CONN, "k1", nullptr},
        {"blanks and tabs around values",
         "  GET / HTTP/1.0\r\nX-SessionCookie: \t k2 \t\r\nAccept:   application/x-rtsp-tunnelled  \r\n\r\n", 0,
         RTSP_HTTP_GET_CONN, "k2", nullptr},
        {"bare LF line ends", "GET / HTTP/1.0\nX-SessionCookie: k3\nAccept: application/x-rtsp-tunnelled\n\n", 0,
         RTSP_HTTP_GET_CONN, "k3", nullptr},
        {"post", post_head + "X-SessionCookie: p1\r\nContent-Length: 32767\r\n\r\n", 0, RTSP_HTTP_POST_CONN, "p1",
         nullptr},
        {"first cookie line wins",
         "GET / HTTP/1.0\r\nX-SessionCookie: one\r\nX-SessionCookie: two\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
         0, RTSP_HTTP_GET_CONN, "one", nullptr},
        {"cookie of 127 characters",
         "GET / HTTP/1.0\r\nX-SessionCookie: " + cookie127 + "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", 0,
         RTSP_HTTP_GET_CONN, cookie127.c_str(), nullptr},
        {"cookie with a NUL inside",
         "GET / HTTP/1.0\r\nX-SessionCookie: ab" + std::string(1, '\0') + "cd\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
         -1, -1, nullptr, "'cookie' header with invalid characters"},
        {"cookie of 128 characters",
         "GET / HTTP/1.0\r\nX-SessionCookie: " + cookie128 + "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", -1,
         -1, nullptr, "'cookie' header too long (128 chars)"},
        {"accept with a parameter",
         "GET / HTTP/1.0\r\nX-SessionCookie: a\r\nAccept: application/x-rtsp-tunnelled; q=1\r\n\r\n", -1, -1, nullptr,
         "rtsp_http_check_connection(type 1): invalid 'accepted' header: 'application/x-rtsp-tunnelled; q=1'"},
        {"accept value in another case",
         "GET / HTTP/1.0\r\nX-SessionCookie: a\r\nAccept: Application/X-RTSP-Tunnelled\r\n\r\n", -1, -1, nullptr,
         "invalid 'accepted' header"},
        {"get without accept", "GET / HTTP/1.0\r\nX-SessionCookie: a\r\n\r\n", -1, -1, nullptr,
         "rtsp_http_check_connection(): no 'accepted' header"},
        {"post without content type", "POST / HTTP/1.0\r\nX-SessionCookie: a\r\n\r\n", -1, -1, nullptr,
         "rtsp_http_check_connection(): no 'content_type' header"},
        {"post with the wrong content type",
         "POST / HTTP/1.0\r\nX-SessionCookie: a\r\nContent-Type: text/plain\r\n\r\n", -1, -1, nullptr,
         "rtsp_http_check_connection(type 2): invalid 'content_type' header: 'text/plain'"},
        {"no cookie, checked before the method", "PUT / HTTP/1.0\r\nAccept: x\r\n\r\n", -1, -1, nullptr,
         "rtsp_http_check_connection(): no 'cookie' header"},
        {"empty cookie does not take the next line",
         "GET / HTTP/1.0\r\nX-SessionCookie:\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", -1, -1, nullptr,
         "no 'cookie' header"},
        {"put", "PUT / HTTP/1.0\r\nX-SessionCookie: a\r\n\r\n", -1, RTSP_HTTP_INVAL_CONN, nullptr,
         "rtsp_http_check_connection(): invalid HTTP request type: 'PUT / HTTP/1.0'"},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only an accepted POST gets a stream behind its header: "OPTIONS" is 7 bytes, so 12
        // Base64 characters, and exactly those 12 must still be queued after the check. In the
        // other cases the count must be 0, for refused requests as well.
        const std::string body = c.type == RTSP_HTTP_POST_CONN ? base64_text("OPTIONS") : "";
        send_bytes(c.request + body);
        // Starts at -1 so that a call which does not store a type can be told from one that does.
        int type = -1;
        char *cookie = nullptr;
        EXPECT_EQ(rtsp_http_check_connection(fds_[0], &type, &cookie), c.result);
        EXPECT_EQ(type, c.type);
        if (c.result == 0) {
            ASSERT_NE(cookie, nullptr);
            EXPECT_STREQ(cookie, c.cookie);
        }
        // Nothing behind the empty line is read: the POST's stream stays in the socket.
        EXPECT_EQ(unread(), static_cast<int>(body.size()));
        // The cases share one socket pair, so the stream is taken out here; left in, it would
        // stand in front of the next case's request.
        char sink[64];
        if (!body.empty()) {
            ASSERT_EQ(read(fds_[0], sink, body.size()), static_cast<ssize_t>(body.size()));
        }
        if (c.log != nullptr) {
            EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
        }
    }
}

// 8192 characters of header are taken; a header without its empty line within them is too
// large: answered 431, and what had arrived of it is read away so that closing does not reset
// the reply away.
TEST_F(HttpTunnel, RequestWithoutEmptyLineWithin8192BytesIsAnswered431) {
    // 16 + 7 + 9000 = 9023 bytes, so 831 are still in the socket once 8192 have been taken; the
    // unread count of 0 below shows that these were read away too.
    const std::string request = "GET / HTTP/1.0\r\nX-Pad: " + std::string(9000, 'p');
    send_bytes(request);
    int type = -1;
    char *cookie = nullptr;
    EXPECT_EQ(rtsp_http_check_connection(fds_[0], &type, &cookie), -1);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(unread(), 0);
    EXPECT_NE(log_text().find("HTTP request (8192 chars):"), std::string::npos);
    EXPECT_NE(log_text().find("rtsp_http_check_connection(): no empty line"), std::string::npos);
    // Zeroed and filled to one byte less than its size, so the reply ends in a NUL for the string
    // comparison. MSG_DONTWAIT makes a missing reply fail the test instead of blocking it.
    char reply[256] = {};
    ASSERT_GT(recv(fds_[1], reply, sizeof reply - 1, MSG_DONTWAIT), 0);
    EXPECT_STREQ(reply, "HTTP/1.0 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// Closing only the write side gives the reader an end of stream after 16 + 9 = 25 characters, the
// count the log must show, so the failure does not depend on the deadline.
TEST_F(HttpTunnel, RequestCutShortByTheClientFails) {
    send_bytes("GET / HTTP/1.0\r\nX-Session");
    ASSERT_EQ(shutdown(fds_[1], SHUT_WR), 0);
    int type = -1;
    char *cookie = nullptr;
    EXPECT_EQ(rtsp_http_check_connection(fds_[0], &type, &cookie), -1);
    EXPECT_NE(log_text().find("rtsp_http_check_connection(): invalid request (25 chars)"), std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("HTTP_REQ:"), std::string::npos);
}

// The whole header has one deadline (10 s, shortened here), however the bytes trickle in.
TEST_F(HttpTunnel, RequestThatDoesNotArriveInTimeFails) {
    // The timeout is a global, so it is put back for the tests that follow; the checks between are
    // non-fatal, so the restoring line is reached even when they fail. Nothing is sent and the
    // client's end stays open, which leaves the deadline as the only way out.
    const int saved = rtsp_http_request_timeout_ms;
    rtsp_http_request_timeout_ms = 300;
    int type = -1;
    char *cookie = nullptr;
    EXPECT_EQ(rtsp_http_check_connection(fds_[0], &type, &cookie), -1);
    rtsp_http_request_timeout_ms = saved;
    EXPECT_NE(log_text().find("rtsp_http_check_connection(): invalid request (0 chars)"), std::string::npos)
        << log_text();
}

// The resumable reader takes a request that arrives in pieces, never past its empty line.
TEST_F(HttpTunnel, RequestReadInPiecesStopsAtTheEmptyLine) {
    rtsp_http_request_t req{};
    const std::string header =
        "POST / HTTP/1.0\r\nX-SessionCookie: z\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
    // With nothing in the socket the reader returns 0 for "not complete yet" and does not wait.
    EXPECT_EQ(rtsp_http_read_request(fds_[0], &req), 0);
    // Holds back the last three characters, so the pieces stop after the first CR of the closing
    // CR LF CR LF. The reader therefore has to recognise an empty line that is split between two
    // calls.
    const size_t head = header.size() - 3;
    for (size_t i = 0; i < head; i += 5) {
        send_bytes(header.substr(i, std::min<size_t>(5, head - i)));
        EXPECT_EQ(rtsp_http_read_request(fds_[0], &req), 0);
    }
    // The end of the header and the start of the stream arrive together.
    send_bytes(header.substr(head) + "T1BU");
    // The three held-back characters complete the header, so the result turns to 1 and the four
    // stream characters behind them must stay queued.
    EXPECT_EQ(rtsp_http_read_request(fds_[0], &req), 1);
    const std::string post = header + "T1BU";
    EXPECT_EQ(std::string(req.text), post.substr(0, post.size() - 4));
    EXPECT_EQ(unread(), 4);
    int type = -1;
    char *cookie = nullptr;
    // The check works on the gathered request alone and is given no socket, so the same parsing
    // serves a reader that collects the header over several calls.
    EXPECT_EQ(rtsp_http_check_request(&req, &type, &cookie), 0);
    EXPECT_EQ(type, RTSP_HTTP_POST_CONN);
    EXPECT_STREQ(cookie, "z");
}

// The ends swap roles here: the reply is written into fds_[1] so that unread() and read() can see
// it at fds_[0]. For the other two connection types the result is 0 and nothing is sent.
TEST_F(HttpTunnel, OnlyAGetGetsTheReply) {
    EXPECT_EQ(rtsp_http_1st_reply(fds_[1], RTSP_HTTP_POST_CONN), 0);
    EXPECT_EQ(rtsp_http_1st_reply(fds_[1], RTSP_HTTP_INVAL_CONN), 0);
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(rtsp_http_1st_reply(-1, RTSP_HTTP_GET_CONN), -1);
    // 166 is the length of the whole reply text with its empty line and without a terminating NUL;
    // the zeroed buffer of 200 supplies that for the comparison.
    EXPECT_EQ(rtsp_http_1st_reply(fds_[1], RTSP_HTTP_GET_CONN), 166);
    char reply[200] = {};
    ASSERT_EQ(read(fds_[0], reply, sizeof reply), 166);
    EXPECT_STREQ(reply,
                 "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nDate: Tue, Jan 1 1970 00:00:00 GMT\r\n"
                 "Cache-Control: no-store\r\nPragma: no-cache\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n");
}

TEST_F(HttpTunnel, RequestReceiveKeepsItsContract) {
    char buf[8];
    int pos = 0;
    errno = 0;
    EXPECT_EQ(rtsp_http_req_receive(-1, buf, sizeof buf, &pos), -1);
    EXPECT_EQ(errno, EINVAL);
    // A position equal to the buffer size leaves no room, which is refused as a bad argument and
    // not reported as a read of nothing.
    pos = 8;
    EXPECT_EQ(rtsp_http_req_receive(fds_[0], buf, sizeof buf, &pos), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rtsp_http_req_receive(fds_[0], nullptr, sizeof buf, &pos), -1);
    // Starting at 2 in a buffer of 8 leaves room for 6, so "abcdef" lands behind the first two
    // bytes, pos becomes 8 and "gh" stays in the socket. The result is 1 for success, not the byte
    // count.
    pos = 2;
    send_bytes("abcdefgh");
    EXPECT_EQ(rtsp_http_req_receive(fds_[0], buf, sizeof buf, &pos), 1);
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(std::string(buf + 2, 6), "abcdef");
    // Takes out the remaining "gh", so that the next receive meets the end of the stream, which is
    // reported as -1 with ECONNABORTED.
    ASSERT_EQ(read(fds_[0], buf, 2), 2);
    ASSERT_EQ(shutdown(fds_[1], SHUT_WR), 0);
    pos = 0;
    EXPECT_EQ(rtsp_http_req_receive(fds_[0], buf, sizeof buf, &pos), -1);
    EXPECT_EQ(errno, ECONNABORTED);
}

struct stream_case {
    const char *name;
    std::string sent;
    std::string decoded;
    int last;  // result once the decoded bytes are handed over
};

// Padding, line breaks and blanks anywhere, invalid characters, and a group that is still
// incomplete: "need more", not a failure.
TEST_F(HttpTunnel, PostStreamDecodesByTable) {
    const std::vector<stream_case> cases = {
        {"two padding characters give one byte", "QQ==", "A", RTSP_HTTP_NEED_MORE},
        {"one padding character gives two bytes", "QUI=", "AB", RTSP_HTTP_NEED_MORE},
        {"line breaks and blanks inside groups", "T1\r\nBU\nSU\t9O UyA=", "OPTIONS ", RTSP_HTTP_NEED_MORE},
        {"an incomplete group waits", "T1BUSU9", "OPT", RTSP_HTTP_NEED_MORE},
        {"an invalid character fails", "T1BU*U9O", "OPT", -1},
        {"padding alone fails", "====", "", -1},
    };
    for (const stream_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A case may leave a partial group behind, as "T1BUSU9" does with its last three
        // characters; without the reset they would be joined to the next case's first characters.
        session_.encoded_pos = 0;
        session_.decoded_pos = 0;
        send_bytes(c.sent);
        int last = 0;
        // 64 is more than any case decodes to, so draining ends only when the stream has no more
        // to give, and `last` is the result under test. Asking for one byte at a time makes the
        // session keep the rest of each decoded group between calls.
        EXPECT_EQ(drain(64, 1, &last), c.decoded);
        EXPECT_EQ(last, c.last);
        char sink[64];
        // Whatever a failed case left unread is removed, so it cannot run into the next one.
        if (unread() > 0) {
            ASSERT_GT(read(fds_[0], sink, sizeof sink), 0);
        }
    }
}

TEST_F(HttpTunnel, PostStreamInPiecesGivesTheSameBytes) {
    const std::string request = "DESCRIBE rtsp://cam/live RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
    const std::string encoded = base64_text(request);
    // The 71 bytes of the request become 96 characters, so the cut is tried at each place from 1
    // to 95, inside and between groups. A cut at 6, for example, gives 3 bytes at first while two
    // characters wait for the rest of their group.
    for (size_t split = 1; split < encoded.size(); ++split) {
        SCOPED_TRACE(split);
        session_.encoded_pos = 0;
        session_.decoded_pos = 0;
        send_bytes(encoded.substr(0, split));
        std::string got = drain(request.size(), 5);
        send_bytes(encoded.substr(split));
        got += drain(request.size() - got.size(), 5);
        EXPECT_EQ(got, request);
        // Stops at the first cut that fails, since the session and socket may then hold leftovers
        // that would spoil the following cuts.
        if (HasFailure()) break;
    }
}

TEST_F(HttpTunnel, PostStreamReportsTheClose) {
    send_bytes("QUJD");
    ASSERT_EQ(shutdown(fds_[1], SHUT_WR), 0);
    // Starts at 1 so that the 0 for a closed stream has to come from the call. The decoded "ABC"
    // is handed over first, as 2 bytes and then 1.
    int last = 1;
    EXPECT_EQ(drain(64, 2, &last), "ABC");
    EXPECT_EQ(last, 0);
    // A range that is already full asks for nothing.
    char buf[4];
    recvlen_t off = 4;
    EXPECT_EQ(rtsp_http_recv(&session_, buf, 4, &off, 0), 0);
}

// A POST that broke off inside a group leaves that partial group behind; the next POST starts
// on a group boundary, and the bytes already decoded are kept.
TEST_F(HttpTunnel, PartialGroupIsDroppedForTheNextPost) {
    send_bytes("QUJDRA");  // "ABC" and the first half of the next group
    char buf[2];
    recvlen_t off = 0;
    EXPECT_EQ(rtsp_http_recv(&session_, buf, 1, &off, 0), 1);
    EXPECT_EQ(buf[0], 'A');
    off = 0;
    EXPECT_EQ(rtsp_http_recv(&session_, buf, 2, &off, 0), 2);  // the decoded bytes first
    // The waiting "BC" satisfied the call, so "RA" has not been taken into the group buffer yet;
    // the next call does that and leaves encoded_pos at 2.
    EXPECT_EQ(session_.encoded_pos, 0);
    // The assignment yields off itself in C++, so this resets the offset and passes its address in
    // one expression.
    EXPECT_EQ(rtsp_http_recv(&session_, buf, 1, &(off = 0), 0), RTSP_HTTP_NEED_MORE);
    EXPECT_EQ(session_.encoded_pos, 2);
    // Without the drop, "RA" and the new "RU" would form one group and decode to "D", 0x04 and "T"
    // instead of the start of "EF".
    rtsp_http_drop_partial_group(&session_);
    send_bytes("RUY=");
    EXPECT_EQ(drain(2, 2), "EF");
}

// Result 0 means still open and 1 means closed. Stray bytes are read and thrown away, because an
// end of stream becomes visible only once the data queued in front of it is gone.
TEST_F(HttpTunnel, ClosedGetConnectionIsNoticed) {
    EXPECT_EQ(rtsp_http_get_closed(fds_[0]), 0);
    send_bytes("stray bytes");
    EXPECT_EQ(rtsp_http_get_closed(fds_[0]), 0);
    EXPECT_EQ(unread(), 0);
    ASSERT_EQ(shutdown(fds_[1], SHUT_WR), 0);
    EXPECT_EQ(rtsp_http_get_closed(fds_[0]), 1);
}

}  // namespace
