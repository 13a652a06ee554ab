// Request framing and interleaved frames of the connection receive step, over real socket pairs.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rtsp.h"
#include "rtsp/rtsp_server.h"
#include "runtime/errlog.h"
#include "support/log_capture.h"
#include "support/tunnel_client.h"
#include "zmr_rtsp_srv.h"

namespace {

constexpr int session_id = 4711;
constexpr size_t buffer_size = RTSP_RECV_BUFFER_SIZE;

std::string frame(unsigned char channel, const std::string &payload) {
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>((payload.size() >> 8) & 0xff);
    f += static_cast<char>(payload.size() & 0xff);
    return f + payload;
}

std::string frame_header(unsigned char channel, size_t announced) {
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>((announced >> 8) & 0xff);
    f += static_cast<char>(announced & 0xff);
    return f;
}

std::string payload_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(0x80 + (i * 7) % 97);
    return s;
}

// A request header of exactly `total` bytes: `lines` (each ending in CR LF) padded by an
// X-Pad header and closed by the empty line.
std::string padded_header(const std::string &lines, size_t total) {
    const std::string start = lines + "X-Pad: ";
    const std::string end = "\r\n\r\n";
    EXPECT_GE(total, start.size() + end.size());
    return start + std::string(total - start.size() - end.size(), 'p') + end;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// A connected stream pair: the session reads from `rx`, the test writes to `tx`. Receives
// time out after two seconds so that a framing fault fails the test instead of hanging it.
class RtspReceive : public ::testing::Test {
  protected:
    void SetUp() override {
        open_pair();
        log_.emplace(7);
    }

    void TearDown() override {
        log_.reset();
        close_pair();
    }

    void open_pair() {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        timeval tv{2, 0};
        ASSERT_EQ(setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        session_ = rtsp_srv_session_t{};
        session_.session_id = session_id;
        session_.interface_socket = fds_[0];
        session_.data_socket = -1;
        param_ = rtsp_recv_param_t{};
    }

    void close_pair() {
        for (int &fd : fds_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

    void send_bytes(const std::string &data) { send_to(fds_[1], data); }

    static void send_to(int fd, const std::string &data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            ASSERT_GT(n, 0) << strerror(errno);
            done += static_cast<size_t>(n);
        }
    }

    void close_writer() { ASSERT_EQ(shutdown(fds_[1], SHUT_WR), 0); }

    int receive() {
        return rtsp_receive(buf_, static_cast<int>(buffer_size), &session_, &param_);
    }

    bool readable(int timeout_ms = 0) {
        pollfd p{fds_[0], POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }

    // Calls the receive step while input waits, as the connection loop does, until a call
    // returns something other than 0; returns that, or 0 when the input ran out first.
    int drive() {
        for (int calls = 0; calls < 100000 && readable(); ++calls) {
            const int r = receive();
            if (r != 0) return r;
        }
        return 0;
    }

    int unread() {
        int n = -1;
        EXPECT_EQ(ioctl(fds_[0], FIONREAD, &n), 0);
        return n;
    }

    std::string log_text() const { return log_->text(); }

    // Forgets what was logged so far: a new capture holds only what comes from now on.
    void clear_log() {
        log_.reset();
        log_.emplace(7);
    }

    std::string buffer_string() const { return std::string(buf_); }

    // Two RTP sessions: channels 0/1 belong to slot 0, 2/3 to slot 1.
    void give_two_rtp_sessions() {
        slots_[0] = &rtp_items_[0];
        slots_[1] = &rtp_items_[1];
        session_.rtp_si = slots_;
        session_.rtp_si_size = 2;
    }

    int fds_[2] = {-1, -1};
    rtsp_srv_session_t session_{};
    rtsp_recv_param_t param_{};
    char buf_[buffer_size] = {};
    rtp_session_list_item_t rtp_items_[2] = {};
    rtp_session_list_item_t *slots_[2] = {};
    std::optional<zmr_test::log_capture> log_;
};

const std::string options_request = "OPTIONS rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 1\r\n\r\n";

TEST_F(RtspReceive, HeaderByteByByteCompletesOnFinalLf) {
    for (size_t i = 0; i < options_request.size(); ++i) {
        send_bytes(options_request.substr(i, 1));
        const int r = receive();
        ASSERT_EQ(r, i + 1 == options_request.size() ? 1 : 0) << "byte " << i;
    }
    EXPECT_EQ(buffer_string(), options_request);
    EXPECT_EQ(param_.state, rtsp_recv_none);
}

// An empty line ends the header, whether its lines end with CR LF or with a bare LF; a lone CR
// is no line end.
TEST_F(RtspReceive, EmptyLineEndsHeaderWithCrLfOrBareLf) {
    const char *const endings[] = {"\r\n\r\n", "\n\n", "\r\n\n", "\n\r\n"};
    for (const char *ending : endings) {
        SCOPED_TRACE(::testing::PrintToString(std::string(ending)));
        param_ = rtsp_recv_param_t{};
        const std::string header = std::string("OPTIONS * RTSP/1.0\nCSeq: 1") + ending;
        send_bytes(header + "x");
        EXPECT_EQ(drive(), 1);
        EXPECT_EQ(buffer_string(), header);
        EXPECT_EQ(param_.state, rtsp_recv_none);
        // The byte behind the empty line stays in the stream as the start of the next message.
        EXPECT_EQ(drive(), 0);
        EXPECT_EQ(param_.state, rtsp_recv_cmd_hdr);
        send_bytes("\r\n\r\n");
        EXPECT_EQ(drive(), 1);
        EXPECT_EQ(buffer_string(), "x\r\n\r\n");
    }
    const char *const near_misses[] = {"\r\r\n", "\r\n\r\r", "\r\r\r\r"};
    for (const char *ending : near_misses) {
        SCOPED_TRACE(::testing::PrintToString(std::string(ending)));
        param_ = rtsp_recv_param_t{};
        const std::string header = std::string("OPTIONS * RTSP/1.0") + ending + "x";
        send_bytes(header);
        EXPECT_EQ(drive(), 0);
        EXPECT_EQ(param_.state, rtsp_recv_cmd_hdr);
        send_bytes("\r\n\r\n");
        EXPECT_EQ(drive(), 1);
        EXPECT_EQ(buffer_string(), header + "\r\n\r\n");
    }
}

// A header that waits whole in the socket is taken in one receive after its first byte, up to
// its empty line and not a byte further: what follows (a frame, the next request) stays in the
// socket for the next message, with every form of the empty line.
TEST_F(RtspReceive, WaitingHeaderIsTakenAtOnceUpToItsEnd) {
    const char *const endings[] = {"\r\n\r\n", "\n\n", "\r\n\n", "\n\r\n"};
    const std::string behind = frame(3, "ab") + options_request;
    for (const char *ending : endings) {
        SCOPED_TRACE(::testing::PrintToString(std::string(ending)));
        param_ = rtsp_recv_param_t{};
        const std::string header = std::string("DESCRIBE rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 2\nAccept: x\r") + ending;
        send_bytes(header + behind);
        EXPECT_EQ(receive(), 0);  // the first byte: not a frame
        EXPECT_EQ(receive(), 1);
        EXPECT_EQ(buffer_string(), header);
        EXPECT_EQ(unread(), static_cast<int>(behind.size()));
        EXPECT_EQ(drive(), 1);  // the frame, then the request behind it
        EXPECT_EQ(buffer_string(), options_request);
        EXPECT_EQ(unread(), 0);
    }
}

TEST_F(RtspReceive, HeaderWithoutBodyIsCompleteAtEmptyLine) {
    const std::vector<std::string> headers = {
        options_request,
        "DESCRIBE rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 0\r\n\r\n",
        "DESCRIBE rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 3\r\ncontent-length:0\r\n\r\n",
        // atoi reads no number here, which means no body.
        "DESCRIBE rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 4\r\nContent-Length: none\r\n\r\n",
    };
    for (const std::string &h : headers) {
        SCOPED_TRACE(h);
        memset(buf_, 'x', sizeof buf_);
        send_bytes(h + "GET");  // the next message must stay unread
        EXPECT_EQ(drive(), 1);
        EXPECT_EQ(buffer_string(), h);
        EXPECT_EQ(param_.state, rtsp_recv_none);
        EXPECT_EQ(unread(), 3);
        EXPECT_EQ(drive(), 0);  // consume "GET" as the start of a header
        param_ = rtsp_recv_param_t{};
    }
}

TEST_F(RtspReceive, ContentLengthIsReadLikeAtoiInAnyCase) {
    struct Case {
        const char *line;
        size_t body;
    } const cases[] = {
        {"Content-Length: 12\r\n", 12},     {"CONTENT-LENGTH: 12\r\n", 12},
        {"cOnTeNt-LeNgTh:12\r\n", 12},      {"Content-Length:\t +12\r\n", 12},
        {"Content-Length: 12;x=1\r\n", 12}, {"Content-Length: 007\r\n", 7},
        // atoi skips line breaks as blanks as well.
        {"Content-Length:\r\n 5\r\n", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string header =
            std::string("SET_PARAMETER rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 9\r\n") + c.line + "\r\n";
        const std::string body(c.body, 'b');
        send_bytes(header + body + options_request);
        EXPECT_EQ(drive(), 1);
        EXPECT_EQ(buffer_string(), header + body);
        EXPECT_EQ(drive(), 1);
        EXPECT_EQ(buffer_string(), options_request);
    }
    EXPECT_EQ(log_text().find("RTSP session"), std::string::npos) << log_text();
}

TEST_F(RtspReceive, BodyInTwoPiecesIsOneString) {
    const std::string header =
        "SET_PARAMETER rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 200\r\n\r\n";
    const std::string body = std::string(100, 'a') + std::string(100, 'z');
    send_bytes(header + body.substr(0, 100));
    EXPECT_EQ(drive(), 0);
    EXPECT_EQ(param_.state, rtsp_recv_cmd_body);
    EXPECT_EQ(param_.recv_size, 100u);
    EXPECT_EQ(param_.recv_packet_size, 200u);
    EXPECT_EQ(param_.recv_cmd_body_ptr, buf_ + header.size());
    send_bytes(body.substr(100));
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(buffer_string(), header + body);
    EXPECT_EQ(param_.state, rtsp_recv_none);
}

// The rest of a body beyond the buffer is skipped after its request: whatever it holds, here
// a complete request, is never read as one.
TEST_F(RtspReceive, BodyLongerThanBufferIsTruncatedAndItsRestSkipped) {
    const std::string header = padded_header(
        "SET_PARAMETER rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 8000\r\n", 300);
    ASSERT_EQ(header.size(), 300u);
    const std::string kept(7891, 'k');
    const std::string rest = padded_header("OPTIONS rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 5\r\n", 109);
    send_bytes(header + kept + rest.substr(0, 50));

    EXPECT_EQ(drive(), 1);
    EXPECT_EQ(buffer_string(), header + kept);
    EXPECT_EQ(count_of(log_text(), "RTSP session 4711: command body is too long (8000 bytes); "
                                   "truncated to 7891 bytes"),
              1u)
        << log_text();
    EXPECT_EQ(param_.state, rtsp_recv_discard);
    EXPECT_EQ(drive(), 0);
    EXPECT_EQ(param_.state, rtsp_recv_discard);
    EXPECT_EQ(param_.discard_size, 59u);
    send_bytes(rest.substr(50) + options_request);
    EXPECT_EQ(drive(), 1);
    EXPECT_EQ(buffer_string(), options_request);
    EXPECT_EQ(unread(), 0);
}

// The body may use the buffer up to the byte before its end, which keeps the terminator.
TEST_F(RtspReceive, BodyFillsBufferUpToTerminator) {
    const std::string lines = "SET_PARAMETER * RTSP/1.0\r\nContent-Length: ";
    const size_t header_size = 100;
    const size_t room = buffer_size - header_size - 1;
    struct Case {
        size_t over;  // announced length minus the room left behind the header
        bool truncated;
    } const cases[] = {{0, false}, {1, true}, {2, true}};
    for (const Case &c : cases) {
        const size_t announced = room + c.over;
        SCOPED_TRACE(announced);
        close_pair();
        open_pair();
        clear_log();
        const std::string header =
            padded_header(lines + std::to_string(announced) + "\r\n", header_size);
        const std::string body = payload_bytes(announced);
        send_bytes(header + body);
        EXPECT_EQ(drive(), 1);
        const size_t kept = c.truncated ? room : announced;
        EXPECT_EQ(std::string(buf_, header_size + kept + 1),
                  header + body.substr(0, kept) + std::string(1, '\0'));
        EXPECT_EQ(unread(), static_cast<int>(announced - kept));
        EXPECT_EQ(count_of(log_text(), "command body is too long (" + std::to_string(announced) +
                                           " bytes); truncated to " + std::to_string(room) +
                                           " bytes"),
                  c.truncated ? 1u : 0u)
            << log_text();
    }
}

TEST_F(RtspReceive, HeaderMustLeaveRoomForTerminator) {
    struct Case {
        const char *name;
        std::string stream;
        int result;
    } const cases[] = {
        {"8191 bytes with empty line",
         padded_header("OPTIONS * RTSP/1.0\r\n", buffer_size - 1), 1},
        {"8192 bytes without empty line", std::string(buffer_size, 'A'), -1},
        // The empty line arrives one byte too late.
        {"8192 bytes with empty line", padded_header("OPTIONS * RTSP/1.0\r\n", buffer_size), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        param_ = rtsp_recv_param_t{};
        send_bytes(c.stream);
        EXPECT_EQ(drive(), c.result);
        EXPECT_EQ(unread(), 0);
        EXPECT_EQ(param_.state, rtsp_recv_none);
        EXPECT_EQ(count_of(log_text(), "RTSP session 4711: receive buffer overfilled"),
                  c.result < 0 ? 1u : 0u);
        if (c.result == 1) {
            EXPECT_EQ(buffer_string(), c.stream);
        }
    }
}

TEST_F(RtspReceive, BadContentLengthValues) {
    struct Case {
        const char *value;
        int result;
        const char *log;
    } const cases[] = {
        {"-1", -1, "RTSP session 4711: Invalid 'Content-Length' header"},
        {" -200", -1, "RTSP session 4711: Invalid 'Content-Length' header"},
        {"-99999999999999999999", -1, "RTSP session 4711: Invalid 'Content-Length' header"},
        // Too large for an int: read as the largest int, then cut to the room left.
        {"99999999999999999999", 0,
         "RTSP session 4711: command body is too long (2147483647 bytes); truncated to "},
        {"2147483648", 0,
         "RTSP session 4711: command body is too long (2147483647 bytes); truncated to "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        close_pair();
        open_pair();
        clear_log();
        send_bytes(std::string("SET_PARAMETER * RTSP/1.0\r\nContent-Length: ") + c.value +
                   "\r\n\r\n");
        EXPECT_EQ(drive(), c.result);
        EXPECT_EQ(count_of(log_text(), c.log), 1u) << log_text();
        EXPECT_EQ(param_.state, c.result < 0 ? rtsp_recv_none : rtsp_recv_cmd_body);
    }
}

TEST_F(RtspReceive, InterleavedFrameGoesToSlotOfItsRtcpChannel) {
    int backchannel_stream = 0;
    struct Case {
        const char *name;
        unsigned char channel;
        bool slot0;
        bool slot1;
        int backchannel_channel;  // -1: no backchannel bound
        bool wrong_session;
    } const cases[] = {
        {"RTCP of slot 1", 3, true, true, -1, false},
        {"RTCP of empty slot 0", 1, false, true, -1, true},
        {"beyond the slots", 5, true, true, -1, true},
        {"even channel", 2, true, true, -1, true},
        {"even channel of the backchannel", 2, true, true, 2, false},
        {"backchannel on an RTCP channel", 3, true, true, 3, false},
        {"backchannel elsewhere", 5, true, true, 6, true},
        {"no backchannel bound on channel 0", 0, true, true, -2, true},
    };
    const std::string payload = payload_bytes(60);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        give_two_rtp_sessions();
        if (!c.slot0) slots_[0] = nullptr;
        if (!c.slot1) slots_[1] = nullptr;
        session_.backchannel_params = rtsp_backchannel_t{};
        if (c.backchannel_channel >= 0) {
            session_.backchannel_params.backchannel_stream = &backchannel_stream;
            session_.backchannel_params.tcp_chnl_num = c.backchannel_channel;
        }
        param_ = rtsp_recv_param_t{};
        send_bytes(frame(c.channel, payload) + options_request);

        EXPECT_EQ(receive(), 0);  // '$'
        EXPECT_EQ(param_.state, rtsp_recv_interleaved_hdr);
        EXPECT_EQ(receive(), 0);  // the frame header
        EXPECT_EQ(param_.state, rtsp_recv_interleaved);
        EXPECT_EQ(param_.recv_rtcp_channel, c.channel);
        EXPECT_EQ(param_.recv_packet_size, 60u);
        EXPECT_EQ(receive(), 0);  // the payload
        EXPECT_EQ(param_.state, rtsp_recv_none);
        EXPECT_EQ(std::string(buf_, 60), payload);
        const std::string wrong = "RTSP session 4711: Got encapsulated RTCP report for wrong "
                                  "session " +
                                  std::to_string(c.channel);
        EXPECT_EQ(count_of(log_text(), wrong), c.wrong_session ? 1u : 0u) << log_text();
        EXPECT_EQ(drive(), 1);
        EXPECT_EQ(buffer_string(), options_request);
    }
}

TEST_F(RtspReceive, FrameWithoutSlotArrayIsForWrongSession) {
    session_.rtp_si = nullptr;
    session_.rtp_si_size = 2;
    send_bytes(frame(1, payload_bytes(4)));
    EXPECT_EQ(drive(), 0);
    EXPECT_EQ(param_.state, rtsp_recv_none);
    EXPECT_EQ(count_of(log_text(), "Got encapsulated RTCP report for wrong session 1"), 1u);
}

TEST_F(RtspReceive, EmptyFrameIsCompleteAtOnce) {
    give_two_rtp_sessions();
    send_bytes(frame(3, "") + frame(5, "") + options_request);
    EXPECT_EQ(receive(), 0);  // '$'
    EXPECT_EQ(receive(), 0);  // the frame header, and the frame is complete
    EXPECT_EQ(param_.state, rtsp_recv_none);
    EXPECT_EQ(log_text().find("wrong session"), std::string::npos) << log_text();
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(param_.state, rtsp_recv_none);
    EXPECT_EQ(count_of(log_text(), "Got encapsulated RTCP report for wrong session 5"), 1u);
    EXPECT_EQ(drive(), 1);
    EXPECT_EQ(buffer_string(), options_request);
}

// A frame longer than the buffer is skipped whole, never cut to the buffer and dispatched:
// its bytes, here a complete request among them, are not read as anything.
TEST_F(RtspReceive, FrameLongerThanBufferIsSkippedWhole) {
    give_two_rtp_sessions();
    const std::string kept = payload_bytes(buffer_size);
    const std::string rest = padded_header("OPTIONS rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 6\r\n", 808);
    send_bytes(frame_header(3, 9000) + kept + rest + options_request);

    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(param_.state, rtsp_recv_discard);
    EXPECT_EQ(param_.discard_size, 9000u);
    EXPECT_EQ(count_of(log_text(), "RTSP session 4711: packet size is too big (9000 bytes, room for 8192); skipped"),
              1u)
        << log_text();
    EXPECT_EQ(drive(), 1);
    EXPECT_EQ(buffer_string(), options_request);
    EXPECT_EQ(unread(), 0);
}

// A '$' alone, or a part of the frame header, ends the call: the connection thread goes on
// with its time-outs and its stop request instead of waiting for the rest.
TEST_F(RtspReceive, PartOfAFrameHeaderDoesNotHoldTheCall) {
    give_two_rtp_sessions();
    const std::string pieces[] = {"$", "\x03", std::string(1, '\0'), "\x04", payload_bytes(2)};
    for (const std::string &piece : pieces) {
        send_bytes(piece);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(receive(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_FALSE(readable());
    }
    EXPECT_EQ(param_.state, rtsp_recv_interleaved);
    EXPECT_EQ(param_.recv_size, 2u);
    send_bytes(payload_bytes(2));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(param_.state, rtsp_recv_none);
    EXPECT_EQ(log_text().find("wrong session"), std::string::npos) << log_text();
}

TEST_F(RtspReceive, PeerCloseFailsInEveryState) {
    const std::string body_header = "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 10\r\n\r\n";
    struct Case {
        const char *name;
        std::string sent;
        rtsp_recv_state state;
        std::vector<std::string> logs;
    } const cases[] = {
        {"between messages",
         "",
         rtsp_recv_none,
         {"recv returns zero bytes; tag 0; offset 0",
          "rtsp_receive(): state 0; _rtsp_recv returns 0"}},
        {"inside the frame header",
         "$\x03",
         rtsp_recv_interleaved_hdr,
         {"recv returns zero bytes; tag 101; offset 1",
          "rtsp_receive(): state 4; _rtsp_recv returns 0",
          "rtsp_receive(): state 4; 1 bytes received (3 needed)"}},
        {"inside the frame payload",
         frame_header(3, 16) + "12345",
         rtsp_recv_interleaved,
         {"recv returns zero bytes; tag 1; offset 5",
          "rtsp_receive(): state 1; _rtsp_recv returns 0"}},
        {"inside the header",
         "OPTIONS",
         rtsp_recv_cmd_hdr,
         {"recv returns zero bytes; tag 2; offset 7",
          "rtsp_receive(): state 2; _rtsp_recv returns 0"}},
        {"inside the body",
         body_header + "abc",
         rtsp_recv_cmd_body,
         {"recv returns zero bytes; tag 3; offset 3",
          "rtsp_receive(): state 3; _rtsp_recv returns 0"}},
        {"inside the skipped rest of a frame",
         frame_header(3, buffer_size + 10) + payload_bytes(buffer_size + 4),
         rtsp_recv_discard,
         {"recv returns zero bytes; tag 5; offset 0",
          "rtsp_receive(): state 5; _rtsp_recv returns 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_pair();
        open_pair();
        clear_log();
        send_bytes(c.sent);
        close_writer();
        EXPECT_EQ(drive(), -1);
        EXPECT_EQ(param_.state, c.state);
        const std::string log = log_text();
        size_t pos = 0;
        for (const std::string &line : c.logs) {
            const size_t found = log.find(line, pos);
            EXPECT_NE(found, std::string::npos) << line << "\nin\n" << log;
            if (found != std::string::npos) pos = found;
        }
    }
}

// One stream with a request with body, two frames (one for a wrong session, one empty) and a
// request without body, written in two pieces at every split point. The second piece is
// written only once the receive step has consumed the whole first one, so every split is
// really seen by the receiver, including splits inside the frame header.
TEST_F(RtspReceive, EverySplitPointGivesTheSameMessages) {
    const std::string request1 =
        "SET_PARAMETER rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 10\r\n\r\n"
        "param: 1\r\n";
    const std::string request2 = "GET_PARAMETER rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 8\r\n\r\n";
    const std::string stream =
        request1 + frame(3, payload_bytes(8)) + frame(5, "") + frame(3, "$$") + request2;
    const std::vector<std::string> expected = {"request " + request1, "frame", "frame",
                                               "frame", "request " + request2};

    for (size_t split = 1; split <= stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        close_pair();
        open_pair();
        give_two_rtp_sessions();
        clear_log();

        std::atomic<bool> writer_ok{true};
        const int tx = fds_[1];
        const int rx = fds_[0];
        std::thread writer([&] {
            send_to(tx, stream.substr(0, split));
            if (split == stream.size()) return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int n = 1;
            while (ioctl(rx, FIONREAD, &n) == 0 && n > 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    writer_ok = false;
                    return;
                }
                std::this_thread::yield();
            }
            send_to(tx, stream.substr(split));
        });

        std::vector<std::string> events;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (events.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            if (!readable(50)) continue;
            const int r = receive();
            if (r == 1)
                events.push_back("request " + buffer_string());
            else if (r == 0 && param_.state == rtsp_recv_none)
                events.push_back("frame");
            else if (r < 0) {
                events.push_back("failure");
                break;
            }
        }
        writer.join();
        EXPECT_TRUE(writer_ok);
        EXPECT_EQ(events, expected);
        EXPECT_EQ(unread(), 0);
        const std::string log = log_text();
        EXPECT_EQ(count_of(log, "Got encapsulated RTCP report for wrong session 5"), 1u) << log;
        EXPECT_EQ(count_of(log, "wrong session"), 1u) << log;
        if (HasFailure()) break;
    }
}

// A tunnel's POST stream goes through the same framing once decoded. A request, a frame and
// a second request, Base64-encoded and cut into 76-character lines, give the same events sent
// whole or in small pieces; a client that pauses inside a group or a frame header costs a
// call that yields 0, never a wait.
TEST_F(RtspReceive, TunnelStreamIsFramedLikeAPlainConnection) {
    const std::string plain = options_request + frame(5, "abcd") + options_request;
    const std::string encoded = zmr_test::base64_text(plain);
    std::string lines;
    for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    const std::vector<std::string> expected = {"request " + options_request, "frame",
                                               "request " + options_request};

    for (size_t piece : {lines.size(), size_t{1}, size_t{3}, size_t{7}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        close_pair();
        open_pair();
        session_.data_socket = fds_[1];  // marks the session as tunnelled; nothing is read there
        std::vector<std::string> events;
        for (size_t at = 0; at < lines.size() && !HasFailure(); at += piece) {
            send_bytes(lines.substr(at, piece));
            // As the connection loop does: call while input or decoded bytes wait.
            for (int calls = 0; calls < 10000 && (readable() || session_.decoded_pos > 0); ++calls) {
                const rtsp_recv_state before = param_.state;
                const int r = receive();
                if (r == 1) events.push_back("request " + buffer_string());
                if (r == 0 && before == rtsp_recv_interleaved && param_.state == rtsp_recv_none)
                    events.push_back("frame");
                if (r < 0) events.push_back("failure");
            }
        }
        EXPECT_EQ(events, expected);
        EXPECT_EQ(session_.encoded_pos, 0);
        EXPECT_EQ(session_.decoded_pos, 0);
        EXPECT_EQ(param_.state, rtsp_recv_none);
    }
    EXPECT_EQ(count_of(log_text(), "Got encapsulated RTCP report for wrong session 5"), 4u);
}

// A group that is not Base64 fails the receive; the connection loop then drops the POST.
TEST_F(RtspReceive, TunnelStreamWithInvalidGroupFails) {
    session_.data_socket = fds_[1];
    send_bytes("T1BU*U9O");
    EXPECT_EQ(receive(), 0);  // "OPT" decoded, the first byte taken
    int r = 0;
    for (int calls = 0; calls < 10 && r == 0; ++calls) r = receive();
    EXPECT_EQ(r, -1);
}

TEST_F(RtspReceive, PlainReceiveRefusesBadArgumentsWithoutReading) {
    send_bytes("abcdef");
    char small[10] = {};
    recvlen_t offset = 0;
    EXPECT_EQ(rtsp_recv(-1, small, sizeof small, &offset, 0), -1);
    EXPECT_EQ(rtsp_recv(fds_[0], nullptr, sizeof small, &offset, 0), -1);
    EXPECT_EQ(rtsp_recv(fds_[0], small, sizeof small, nullptr, 0), -1);
    offset = sizeof small;
    EXPECT_EQ(rtsp_recv(fds_[0], small, sizeof small, &offset, 0), -1);
    offset = sizeof small + 1;
    EXPECT_EQ(rtsp_recv(fds_[0], small, sizeof small, &offset, 0), -1);
    EXPECT_EQ(unread(), 6);

    offset = 3;
    EXPECT_EQ(rtsp_recv(fds_[0], small, 7, &offset, 0), 4);
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(std::string(small + 3, 4), "abcd");
    EXPECT_EQ(unread(), 2);
}

TEST_F(RtspReceive, PlainReceiveLogsSocketError) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char small[4];
    recvlen_t offset = 0;
    EXPECT_EQ(rtsp_recv(p[0], small, sizeof small, &offset, 7), -1);
    EXPECT_EQ(offset, 0u);
    close(p[0]);
    close(p[1]);
    const std::string log = log_text();
    EXPECT_NE(log.find(std::string("recv error (tag 7): ") + strerror(ENOTSOCK)),
              std::string::npos)
        << log;
}

}  // namespace
