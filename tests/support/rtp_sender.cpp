// What a talking client sends, and a recorder for the host's backchannel callback.
#include "support/rtp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace zmr_test {

// Builds RTP packets and interleaved frames as byte strings, sends datagrams from a bound socket,
// and records what the backchannel callback is given. A recorder makes itself reachable through
// one atomic pointer when it is constructed, and the static callback looks it up there on each
// call. A mutex in the recorder guards its entries, so a test can read them while another thread
// delivers.
std::string rtp_packet(uint16_t seq, uint32_t timestamp, const std::string &payload, uint8_t payload_type,
                       uint32_t ssrc) {
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    // The mask keeps the payload type to 7 bits, so the marker bit above it stays 0.
    p[1] = static_cast<char>(payload_type & 0x7f);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) {
        // The highest byte goes first, as network order needs: an ssrc of 0x5eed5eed is written as
        // 5e, ed, 5e, ed.
        p[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return p + payload;
}

std::string interleaved_frame(unsigned int channel, const std::string &payload) {
    // The length field has 16 bits, so the payload must not exceed 65535 bytes; 300 bytes give
    // 0x01 and 0x2c.
    std::string f = {'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size() & 0xff)};
    return f + payload;
}

udp_sender::udp_sender(const std::string &local_address, uint16_t port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    // Both views lie over the same storage, and the text itself decides the family: IPv6 is tried
    // only when the address does not parse as IPv4.
    if (inet_pton(AF_INET, local_address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, local_address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
        ipv6_ = true;
    } else {
        return;
    }
    fd_ = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    // With port 0 the kernel picks the port at bind, so the real number has to be read back from
    // the socket.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(ipv6_ ? v6->sin6_port : v4->sin_port);
}

udp_sender::~udp_sender() {
    if (fd_ >= 0) close(fd_);
}

// The destination must be of the same family as the local address given to the constructor; other
// text fails to parse and nothing is sent.
bool udp_sender::send_to(const std::string &address, uint16_t port, const std::string &datagram) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (ipv6_) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return false;
        len = sizeof *v6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) return false;
        len = sizeof *v4;
    }
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&a), len) ==
           static_cast<ssize_t>(datagram.size());
}

namespace {
std::atomic<backchannel_recorder *> current_recorder{nullptr};
}

backchannel_recorder::backchannel_recorder() { current_recorder = this; }
backchannel_recorder::~backchannel_recorder() {
    backchannel_recorder *self = this;
    // Clears the pointer only if it still names this recorder, so that destroying an older one
    // leaves a newer one installed.
    current_recorder.compare_exchange_strong(self, nullptr);
}

int backchannel_recorder::callback(int zero, const void *client, char *payload, int size, unsigned int timestamp,
                                   int format) {
    backchannel_recorder *r = current_recorder.load();
    if (r == nullptr) return 0;
    std::lock_guard<std::mutex> lock(r->m_);
    if (zero != 0) ++r->bad_first_;
    // The client is read as a NUL-terminated text, but the payload is copied by its size, so zero
    // bytes inside the audio are kept.
    r->payloads_.push_back({static_cast<const char *>(client), std::string(payload, static_cast<size_t>(size)),
                            timestamp, format});
    return 0;
}

std::vector<received_payload> backchannel_recorder::payloads() const {
    std::lock_guard<std::mutex> lock(m_);
    return payloads_;
}

size_t backchannel_recorder::count() const {
    std::lock_guard<std::mutex> lock(m_);
    return payloads_.size();
}

int backchannel_recorder::bad_first_argument() const {
    std::lock_guard<std::mutex> lock(m_);
    return bad_first_;
}

}  // namespace zmr_test
