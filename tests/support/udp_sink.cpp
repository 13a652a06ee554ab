// UDP receivers for tests.
#include "support/udp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace zmr_test {
namespace {

// Opens IPv4 UDP sockets in several forms and reads datagrams from them with a time-out. Single
// sockets and port pairs are bound through one helper, which returns -1 on failure and leaves no
// socket behind. The receiver sets up its own socket, because it may join a multicast group and
// also reports TTL and sender. Received data is returned as a string, so an empty datagram is a
// value and differs from nothing having arrived.
int bound_udp(uint16_t port, const char *host = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

int udp_socket(uint16_t *port, const char *host) {
    // Port 0 makes the kernel choose a free port, which is then read back for the caller.
    const int fd = bound_udp(0, host);
    if (fd < 0) return -1;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port != nullptr) *port = ntohs(a.sin_port);
    return fd;
}

// Finds an even port with the next odd one also free, the usual layout for RTP and RTCP. A probe
// socket suggests a number, and both ports are then bound for real; up to 64 tries are made
// because either may be taken.
udp_pair::udp_pair() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int probe = bound_udp(0);
        if (probe < 0) return;
        // Clearing the lowest bit rounds down to even: a probe on 40001 gives the pair 40000 and
        // 40001.
        const uint16_t p = static_cast<uint16_t>(port_of(probe) & ~1u);
        // The probe must be closed before binding, since its own port is one of the two wanted.
        close(probe);
        if (p == 0 || p == 0xfffe) continue;
        rtp_ = bound_udp(p);
        rtcp_ = rtp_ >= 0 ? bound_udp(static_cast<uint16_t>(p + 1)) : -1;
        if (ok()) {
            port_ = p;
            return;
        }
        // Gives back the half that did bind, so that failed tries do not use up descriptors or
        // ports.
        if (rtp_ >= 0) close(rtp_);
        if (rtcp_ >= 0) close(rtcp_);
        rtp_ = rtcp_ = -1;
    }
}

udp_pair::~udp_pair() {
    if (rtp_ >= 0) close(rtp_);
    if (rtcp_ >= 0) close(rtcp_);
}

std::optional<std::string> recv_datagram(int fd, std::chrono::milliseconds timeout, uint16_t *from_port) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload over IPv4, so a datagram is not cut short.
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) return std::nullopt;
    // The storage fits both families, so this also works on an IPv6 socket passed in by a caller.
    if (from_port != nullptr)
        *from_port = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port
                                                      : reinterpret_cast<sockaddr_in *>(&from)->sin_port);
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> udp_pair::rtp(std::chrono::milliseconds timeout, uint16_t *from_port) {
    return recv_datagram(rtp_, timeout, from_port);
}

std::optional<std::string> udp_pair::rtcp(std::chrono::milliseconds timeout, uint16_t *from_port) {
    return recv_datagram(rtcp_, timeout, from_port);
}

udp_receiver::~udp_receiver() { close(); }

bool udp_receiver::open(uint16_t port, const char *group, const std::string &iface) {
    close();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Without a group the receiver listens on loopback only, and iface is not looked at.
    if (group == nullptr)
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else if (inet_pton(AF_INET, group, &a.sin_addr) != 1)
        return false;
    ip_mreq join{};
    join.imr_multiaddr = a.sin_addr;
    if (group != nullptr && inet_pton(AF_INET, iface.c_str(), &join.imr_interface) != 1) return false;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // The order matters: address reuse must be set before bind to have an effect on it, and the
    // group is joined last. The first failing step skips the rest, and the socket is then closed.
    const bool ok = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                    setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one) == 0 &&
                    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                    (group == nullptr || setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0);
    if (!ok) close();
    return ok;
}

void udp_receiver::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Uses recvmsg rather than recvfrom because the TTL comes as a control message beside the data, as
// requested by IP_RECVTTL in open().
std::optional<datagram> udp_receiver::next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    char control[256];
    sockaddr_in from{};
    iovec iov{&buf[0], buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    datagram d;
    buf.resize(static_cast<size_t>(n));
    d.bytes = std::move(buf);
    // Control messages may be of several kinds, so the list is searched; without a TTL entry d.ttl
    // keeps its initial value.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    d.source = text;
    d.source_port = ntohs(from.sin_port);
    return d;
}

// Discards datagrams until none comes for `quiet`. The limit is checked only after a datagram was
// read: with quiet 100 ms, limit 1 s and one datagram every 20 ms, it returns false at the first
// one read after the second is over.
bool udp_receiver::drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (next(quiet)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

}  // namespace zmr_test
