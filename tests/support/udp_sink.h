// UDP sockets for tests: one bound to a free loopback port, an RTP/RTCP port pair (even port
// and the next one) on 127.0.0.1, reading datagrams with a deadline.
#ifndef ZMR_TESTS_SUPPORT_UDP_SINK_H
#define ZMR_TESTS_SUPPORT_UDP_SINK_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zmr_test {

// A UDP socket bound to a free port of the IPv4 address `host` (another loopback address, such
// as 127.0.0.2, stands for another machine); its port goes to *port when given. -1 on failure.
int udp_socket(uint16_t *port = nullptr, const char *host = "127.0.0.1");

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

// One received datagram with what the kernel says about it: its bytes, the hop limit it
// arrived with and its sender.
struct datagram {
    std::string bytes;
    int ttl = -1;
    std::string source;
    uint16_t source_port = 0;
};

// A UDP socket on one port, reporting each datagram's TTL: on 127.0.0.1, or bound to a
// multicast group and joined to it on the interface with address `iface`. Open it on a thread
// inside the receiving network namespace; it can be read from any thread.
class udp_receiver {
public:
    udp_receiver() = default;
    ~udp_receiver();
    udp_receiver(const udp_receiver &) = delete;
    udp_receiver &operator=(const udp_receiver &) = delete;

    bool open(uint16_t port, const char *group = nullptr, const std::string &iface = "");
    void close();

    // The next datagram, or none within `timeout`.
    std::optional<datagram> next(std::chrono::milliseconds timeout);

    // Reads away what is queued or still on its way, until nothing came for `quiet`; false
    // when datagrams kept coming for `limit`.
    bool drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    int fd_ = -1;
};

// One datagram from fd within timeout; the sender's port into *from_port.
std::optional<std::string> recv_datagram(int fd, std::chrono::milliseconds timeout, uint16_t *from_port = nullptr);

}  // namespace zmr_test

#endif
