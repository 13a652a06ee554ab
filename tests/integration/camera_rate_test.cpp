// The rate adaptation end to end on the sample camera's live encoder: a receiver that reports
// heavy loss makes the library lower the encoder's rate, and the RTP byte rate the camera
// sends falls with it; reports without loss raise it again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <regex>
#include <string>
#include <utility>

#include "support/net.h"
#include "support/process.h"
#include "support/rtsp_client.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

using clock_type = std::chrono::steady_clock;

// A viewer of /live's video over UDP that counts the RTP bytes it receives and sends receiver
// reports (RFC 3550 6.4.2) with the loss and backlog a test gives it.
class rate_viewer {
public:
    bool play(uint16_t port) {
        if (!udp_.ok() || !rtsp_.connect(port)) return false;
        const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
        if (ask("DESCRIBE " + base, "").rfind("RTSP/1.0 200 OK", 0) != 0) return false;
        std::string id;
        const std::string reply = mask_session(
            ask("SETUP " + base + "/trackID=0", "Transport: RTP/AVP;unicast;client_port=" +
                                                    std::to_string(udp_.rtp_port()) + "-" +
                                                    std::to_string(udp_.rtcp_port()) + "\r\n"),
            &id);
        std::smatch m;
        if (!std::regex_search(reply, m, std::regex("server_port=[0-9]+-([0-9]+)"))) return false;
        server_rtcp_ = static_cast<uint16_t>(std::stoi(m[1].str()));
        return ask("PLAY " + base, "Session: " + id + "\r\n").rfind("RTSP/1.0 200 OK", 0) == 0;
    }

    // Receives for `how_long`. With `report`, sends a receiver report every 200 ms that gives
    // `fraction`/256 lost and an extended highest sequence number `behind` packets short of
    // the highest one received.
    void run(std::chrono::milliseconds how_long, bool report = false, uint8_t fraction = 0, uint16_t behind = 0) {
        const auto end = clock_type::now() + how_long;
        while (clock_type::now() < end) {
            if (const auto packet = recv_datagram(udp_.rtp_fd(), 10ms)) take(*packet);
            if (report && clock_type::now() >= next_report_ && ssrc_ != 0) {
                send_report(fraction, static_cast<uint16_t>(highest_ - behind));
                next_report_ = clock_type::now() + 200ms;
            }
        }
    }

    // RTP bytes per second received in the last `window` (packets with their headers).
    double bit_rate(std::chrono::milliseconds window) const {
        const auto from = clock_type::now() - window;
        double bytes = 0;
        for (const auto &a : arrivals_)
            if (a.first >= from) bytes += static_cast<double>(a.second);
        return bytes * 8 / std::chrono::duration<double>(window).count();
    }

private:
    std::string ask(const std::string &request_line, const std::string &headers) {
        const auto reply =
            rtsp_.exchange(request_line + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq_++) + "\r\n" + headers + "\r\n");
        return reply ? *reply : std::string();
    }

    void take(const std::string &packet) {
        if (packet.size() < 12) return;
        const auto now = clock_type::now();
        arrivals_.emplace_back(now, packet.size());
        while (!arrivals_.empty() && arrivals_.front().first < now - 10s) arrivals_.pop_front();
        uint32_t ssrc = 0;
        memcpy(&ssrc, packet.data() + 8, 4);
        ssrc_ = ntohl(ssrc);
        const uint16_t seq = static_cast<uint16_t>((static_cast<uint8_t>(packet[2]) << 8) | static_cast<uint8_t>(packet[3]));
        if (!have_seq_ || static_cast<int16_t>(seq - highest_) > 0) highest_ = seq;
        have_seq_ = true;
    }

    // V=2, one report block, PT=201, length 7 words; the block: the camera's SSRC, fraction
    // lost and cumulative lost, extended highest sequence number, jitter, LSR, DLSR.
    void send_report(uint8_t fraction, uint16_t highest) {
        const uint32_t words[8] = {htonl(0x81c90007u), htonl(0x5eed0001u), htonl(ssrc_),
                                   htonl(static_cast<uint32_t>(fraction) << 24 | (fraction != 0 ? 1000u : 0u)),
                                   htonl(highest), 0, 0, 0};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server_rtcp_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(udp_.rtcp_fd(), words, sizeof words, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    rtsp_client rtsp_;
    udp_pair udp_;
    int cseq_ = 1;
    uint16_t server_rtcp_ = 0;
    uint32_t ssrc_ = 0;
    uint16_t highest_ = 0;
    bool have_seq_ = false;
    clock_type::time_point next_report_{};
    std::deque<std::pair<clock_type::time_point, size_t>> arrivals_;
};

// The library asks for the middle of the camera's range (2.25 Mbit/s) when the first viewer
// sets up. A report of 100/256 lost with a growing backlog asks for the minimum, 0.5 Mbit/s; the
// encoder's output must fall by at least 2.5 times. Reports without loss then raise the rate
// by steps at most every two seconds; the output must at least double again. The windows
// are 2 s wide (a GOP: one key frame in each) and the deadlines long: CI runs this on 2
// cores under sanitizers.
TEST(CameraRateAdaptation, LossLowersTheEncodersOutputAndCleanReportsRaiseItAgain) {
#ifndef ZMR_CAMERA_BINARY
    GTEST_SKIP() << "built without the sample camera";
#else
    const uint16_t port = free_tcp_port();
    background_process camera;
    ASSERT_TRUE(camera.start({ZMR_CAMERA_BINARY, "--encode", "--port", std::to_string(port), "--http-port", "0",
                              "--stats", "--stats-interval", "1"}));
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string out = camera.output();
            return out.find("Press Ctrl-C") != std::string::npos || out.find("has no encoder") != std::string::npos;
        },
        15s))
        << camera.output();
    if (camera.output().find("has no encoder") != std::string::npos)
        GTEST_SKIP() << "the sample camera was built without x264: it has no live encoder";

    rate_viewer v;
    ASSERT_TRUE(v.play(port)) << camera.output();
    constexpr auto window = 2000ms;
    v.run(1000ms + window);
    const double before = v.bit_rate(window);
    ASSERT_GT(before, 1.0e6) << "the encoder does not reach the middle of its range\n" << camera.output();

    // Loss: polled until a whole window shows the lower rate, then measured over the next.
    bool fell = false;
    for (auto deadline = clock_type::now() + 20s; !fell && clock_type::now() < deadline;) {
        v.run(250ms, true, 100, 40);
        fell = v.bit_rate(window) < before / 2.5;
    }
    ASSERT_TRUE(fell) << "before " << before << " bit/s, under loss " << v.bit_rate(window) << " bit/s\n"
                      << camera.output();
    v.run(window, true, 100, 40);
    const double lossy = v.bit_rate(window);
    EXPECT_LT(lossy, before / 2.5) << "before " << before << " bit/s\n" << camera.output();

    bool rose = false;
    for (auto deadline = clock_type::now() + 30s; !rose && clock_type::now() < deadline;) {
        v.run(250ms, true, 0, 0);
        rose = v.bit_rate(window) > 2 * lossy;
    }
    EXPECT_TRUE(rose) << "under loss " << lossy << " bit/s, after clean reports " << v.bit_rate(window) << " bit/s\n"
                      << camera.output();
    EXPECT_EQ(camera.stop(15), 0);
#endif
}

}  // namespace
}  // namespace zmr_test
