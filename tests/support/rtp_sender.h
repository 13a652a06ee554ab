// What a talking client sends: RTP packets (RFC 3550 5.1) over UDP from a chosen local
// address, or as interleaved frames, and a recorder for the host's backchannel callback.
#ifndef ZMR_TESTS_SUPPORT_RTP_SENDER_H
#define ZMR_TESTS_SUPPORT_RTP_SENDER_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace zmr_test {

// An RTP packet: version 2, no padding, extension or CSRC, the given fields and payload.
std::string rtp_packet(uint16_t seq, uint32_t timestamp, const std::string &payload, uint8_t payload_type = 0,
                       uint32_t ssrc = 0x5eed5eed);

// An interleaved frame: '$', channel, 16-bit length, payload.
std::string interleaved_frame(unsigned int channel, const std::string &payload);

// A UDP socket bound to `local_address` (IPv4 or IPv6 text) and a free port.
class udp_sender {
public:
    explicit udp_sender(const std::string &local_address = "127.0.0.1", uint16_t port = 0);
    ~udp_sender();
    udp_sender(const udp_sender &) = delete;
    udp_sender &operator=(const udp_sender &) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Sends one datagram to `address`:`port`; false on failure.
    bool send_to(const std::string &address, uint16_t port, const std::string &datagram);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    bool ipv6_ = false;
};

// One payload the host's callback received.
struct received_payload {
    std::string client;
    std::string payload;
    unsigned int timestamp;
    int format;
};

// Records what the host's backchannel callback gets; the callback is a plain function that
// writes into the recorder installed last.
class backchannel_recorder {
public:
    backchannel_recorder();
    ~backchannel_recorder();
    static int callback(int zero, const void *client, char *payload, int size, unsigned int timestamp, int format);
    std::vector<received_payload> payloads() const;
    size_t count() const;
    int bad_first_argument() const;

private:
    mutable std::mutex m_;
    std::vector<received_payload> payloads_;
    int bad_first_ = 0;
};

}  // namespace zmr_test

#endif
