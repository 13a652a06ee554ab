// UDP receivers for tests: an RTP/RTCP port pair (even port and the next one) on 127.0.0.1,
// reading datagrams with a deadline.
#ifndef ZMR_TESTS_SUPPORT_UDP_SINK_H
#define ZMR_TESTS_SUPPORT_UDP_SINK_H

#include <chrono>
#include <optional>
#include <string>

namespace zmr_test {

class udp_pair {
public:
    udp_pair();  // binds a free even port and the next one; ok() tells
    ~udp_pair();
    udp_pair(const udp_pair &) = delete;
    udp_pair &operator=(const udp_pair &) = delete;

    bool ok() const { return rtp_ >= 0 && rtcp_ >= 0; }
    uint16_t rtp_port() const { return port_; }
    uint16_t rtcp_port() const { return static_cast<uint16_t>(port_ + 1); }
    int rtp_fd() const { return rtp_; }
    int rtcp_fd() const { return rtcp_; }

    // The next datagram on the RTP (or RTCP) port; empty when none arrives in time. The
    // sender's port goes to *from_port when given.
    std::optional<std::string> rtp(std::chrono::milliseconds timeout, uint16_t *from_port = nullptr);
    std::optional<std::string> rtcp(std::chrono::milliseconds timeout, uint16_t *from_port = nullptr);

private:
    int rtp_ = -1;
    int rtcp_ = -1;
    uint16_t port_ = 0;
};

// One datagram from fd within timeout; the sender's port into *from_port.
std::optional<std::string> recv_datagram(int fd, std::chrono::milliseconds timeout, uint16_t *from_port = nullptr);

}  // namespace zmr_test

#endif
