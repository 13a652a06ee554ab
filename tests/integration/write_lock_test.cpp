// One writer at a time on a connection: while frames flow to a slowly reading interleaved
// client, its keep-alive replies and the media frames must reach it whole, never mixed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/rtsp_hooks.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

int get_parameter(int, const char *, char *, size_t *size) {
    *size = 0;
    return 0;
}

// What a client made of the byte stream it received.
struct stream_check {
    int replies = 0;
    int frames = 0;
    int next_cseq;
    std::string error;  // first inconsistency, empty while the stream is sound
};

// Walks the received bytes: each message is either a whole "$" frame or a whole reply to the
// next keep-alive (CSeq in order, no body).
stream_check parse_stream(const std::string &in, int first_cseq) {
    stream_check r{0, 0, first_cseq, ""};
    size_t pos = 0;
    while (pos < in.size() && r.error.empty()) {
        if (in[pos] == '$') {
            if (in.size() - pos < 4) break;  // the rest was still on its way
            const size_t len = (static_cast<unsigned char>(in[pos + 2]) << 8) | static_cast<unsigned char>(in[pos + 3]);
            if (in[pos + 1] != 0 && in[pos + 1] != 1) r.error = "frame on channel " + std::to_string(in[pos + 1]);
            if (in.size() - pos < 4 + len) break;
            // An RTP or RTCP packet starts with version 2.
            if ((static_cast<unsigned char>(in[pos + 4]) >> 6) != 2) r.error = "frame without RTP version 2";
            pos += 4 + len;
            ++r.frames;
            continue;
        }
        const std::string expected = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.next_cseq) + "\r\nSession: ";
        if (in.compare(pos, expected.size(), expected) != 0) {
            if (in.size() - pos < expected.size() && expected.compare(0, in.size() - pos, in, pos) == 0) break;
            r.error = "unexpected bytes at " + std::to_string(pos) + ": " + in.substr(pos, 40);
            break;
        }
        const size_t end = in.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        const std::string header = in.substr(pos, end + 4 - pos);
        if (header.find('$') != std::string::npos) r.error = "reply cut by a frame: " + header;
        pos = end + 4;
        ++r.replies;
        ++r.next_cseq;
    }
    return r;
}

class WriteLock : public server_fixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        server_fixture::SetUp();
        zmr_rtsp_parameters_init(get_parameter, nullptr);
        zmr_set_rtsp_tcp_mode(GetParam());
        ASSERT_EQ(start({h264_channel("/live")}), 0);
    }
    void TearDown() override {
        stop_pushing();
        if (fd >= 0) close(fd);
        fd = -1;
        zmr_set_rtsp_tcp_mode(0);
        server_fixture::TearDown();
        rtsp_get_par_cb = nullptr;
    }
    void stop_pushing() {
        pushing = false;
        if (pusher.joinable()) pusher.join();
    }

    int fd = -1;
    std::atomic<bool> pushing{false};
    std::thread pusher;
};

TEST_P(WriteLock, RepliesAndFramesNeverMix) {
    // A small receive buffer, so that the server's writes often go out in pieces.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int rcvbuf = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    auto ask = [&](const std::string &request) {
        EXPECT_TRUE(send_all(fd, request));
        std::string in;
        while (in.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (recv(fd, &c, 1, 0) != 1) break;
            in += c;
        }
        const size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos) {
            std::string body(std::stoul(in.substr(cl + 16)), '\0');
            EXPECT_EQ(recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
        }
        return in;
    };
    ASSERT_EQ(ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_EQ(ask("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
                  .rfind("RTSP/1.0 200 OK", 0),
              0u);
    ASSERT_EQ(ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);

    // Key frames of 12 KB (9 FU-A packets each) every 5 ms: about 2.4 MB/s, more than the small
    // receive buffer holds, less than the reader takes on average, so that the server's
    // writes keep going out in pieces without the client stalling for good.
    pushing = true;
    pusher = std::thread([&] {
        std::vector<char> frame(12000, 0x11);
        frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1, frame[4] = 0x65;
        uint32_t time = 0;
        while (pushing) {
            zmr_rtsp_rtp_send(0, 1, frame.data(), static_cast<int>(frame.size()), time += 3600, 4000, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // Keep-alives every few milliseconds, read slowly in small pieces.
    const int first_cseq = 10;
    int sent = 0;
    std::string in;
    const auto end = std::chrono::steady_clock::now() + 2s;
    auto last_request = std::chrono::steady_clock::now() - 1s;
    while (std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() - last_request > 3ms) {
            ASSERT_TRUE(send_all(fd, "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(first_cseq + sent) +
                                         "\r\n\r\n"));
            ++sent;
            last_request = std::chrono::steady_clock::now();
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) {
            char buf[1024];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "the server closed the connection";
            in.append(buf, static_cast<size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop_pushing();
    // Collect the replies still on their way.
    ASSERT_TRUE(wait_until(
        [&] {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                char buf[4096];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            const stream_check r = parse_stream(in, first_cseq);
            return r.replies == sent || !r.error.empty();
        },
        10s))
        << parse_stream(in, first_cseq).replies << " of " << sent << " replies; ";
    const stream_check r = parse_stream(in, first_cseq);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.replies, sent);
    EXPECT_GT(r.frames, 100);
    EXPECT_GT(sent, 100);
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteLock, ::testing::Values(0, 1), [](const auto &info) {
    return info.param == 0 ? std::string("Direct") : std::string("Copy");
});

}  // namespace
}  // namespace zmr_test
