// Socket helpers: error texts, time-limited sends, buffer limits, multicast tests and the
// RTP/RTCP UDP socket pair (RFC 3550 11), with the multicast options of RFC 3493 5.2 and
// RFC 1112 for IPv4 groups reached through IPv4-mapped addresses.
#include "net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "runtime/errlog.h"
#include "runtime/platform.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime/rtsp_misc.h"

namespace {

constexpr const char *module_name = "socket";

// Ports of RTP sessions without a destination: even ports in the upper half of the range.
constexpr int first_random_port = 32768;
constexpr int random_port_span = 32766;
constexpr int last_random_port = 65534;
constexpr long random_max = 2147483647L;
constexpr int bind_attempts = 32;

// Owns one descriptor and closes it on every path that does not hand it out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;  // closing must not replace the error being reported
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Writes "<prefix>: <system text>" for the current errno into errstr, when there is one.
void report(char *errstr, size_t size, const char *prefix) {
    if (errstr != nullptr && size > 0) rtp_sock_get_error_str(prefix, errstr, size);
}

// An IPv6 UDP socket that also carries IPv4 traffic through mapped addresses.
int open_udp6() {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Some systems default to IPv6-only sockets; IPv4 peers and groups need dual-stack ones.
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    return fd;
}

int bind_any(int fd, int port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    return bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
}

// Sets one option on the RTP socket, then on the RTCP socket; on failure writes the text that
// names the socket and returns false.
bool set_on_both(int rtp, int rtcp, int level, int name, const void *value, socklen_t len, const char *rtp_text,
                 const char *rtcp_text, char *errstr, size_t errstrsize) {
    if (setsockopt(rtp, level, name, value, len) != 0) {
        report(errstr, errstrsize, rtp_text);
        return false;
    }
    if (setsockopt(rtcp, level, name, value, len) != 0) {
        report(errstr, errstrsize, rtcp_text);
        return false;
    }
    return true;
}

constexpr const char *ttl_rtp = "Can't set MULTICAST_TTL option for RTP socket";
constexpr const char *ttl_rtcp = "Can't set MULTICAST_TTL option for RTCP socket";
constexpr const char *join_rtp = "Can't set IPV6_ADD_MEMBERSHIP option for RTP socket";
constexpr const char *join_rtcp = "Can't set IPV6_ADD_MEMBERSHIP option for RTCP socket";
constexpr const char *loop_rtp = "Can't set IP_MULTICAST_LOOP option for RTP socket";
constexpr const char *loop_rtcp = "Can't set IP_MULTICAST_LOOP option for RTCP socket";

// Joins both sockets to the group with hop limit ttl and without loop-back, so that the
// server never receives its own packets.
bool join_group(int rtp, int rtcp, int ttl, const sockaddr_in6 &group, char *errstr, size_t errstrsize) {
    if (!set_on_both(rtp, rtcp, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl, ttl_rtp, ttl_rtcp, errstr,
                     errstrsize))
        return false;

    if (IN6_IS_ADDR_V4MAPPED(&group.sin6_addr)) {
        // An IPv4 group: its traffic leaves through the IPv4 stack, which has options of its own.
        if (!set_on_both(rtp, rtcp, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl, ttl_rtp, ttl_rtcp, errstr,
                         errstrsize))
            return false;
        ip_mreq mreq{};
        memcpy(&mreq.imr_multiaddr, &group.sin6_addr.s6_addr[12], sizeof mreq.imr_multiaddr);
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (!set_on_both(rtp, rtcp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq, join_rtp, join_rtcp, errstr,
                         errstrsize))
            return false;
        const int loop = 0;
        if (!set_on_both(rtp, rtcp, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop, loop_rtp, loop_rtcp, errstr,
                         errstrsize))
            return false;
        // These are IPv6 sockets: Linux decides the loop-back of their IPv4 multicast by the
        // IPv6 option, so that one is cleared too, or the server would read its own reports.
        const unsigned int loop6 = 0;
        return set_on_both(rtp, rtcp, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop6, sizeof loop6, loop_rtp, loop_rtcp,
                           errstr, errstrsize);
    }

    ipv6_mreq mreq6{};
    mreq6.ipv6mr_multiaddr = group.sin6_addr;
    mreq6.ipv6mr_interface = 0;
    if (!set_on_both(rtp, rtcp, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq6, sizeof mreq6, join_rtp, join_rtcp, errstr,
                     errstrsize))
        return false;
    const unsigned int loop6 = 0;
    return set_on_both(rtp, rtcp, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop6, sizeof loop6, loop_rtp, loop_rtcp, errstr,
                       errstrsize);
}

// Reads an int-sized socket option; false unless the call succeeds and returns an int.
bool read_int_option(int fd, int level, int name, int *value) {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, name, &v, &len) != 0 || len != sizeof v) return false;
    *value = v;
    return true;
}

// Waits until fd can be written: 1 ready, 0 time-out, -1 error. poll is used rather than
// select so that descriptors above FD_SETSIZE are safe; readiness includes a pending error,
// which the following send then reports.
int wait_writable(int fd, int timeout_ms) {
    if (timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
}

socklen_t address_length(const void *addr) {
    switch (static_cast<const sockaddr *>(addr)->sa_family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return sizeof(sockaddr_storage);
    }
}

}  // namespace

extern "C" {

void sock_log_recv_error(const char *log_name, int tag) {
    const int saved = errno;
    char err[256];
    rtp_sock_get_error_str(nullptr, err, sizeof err);
    if (rtsp_peer_departed(saved))
        __log_debug(log_name, 0, "recv error (tag %d): %s", tag, err);
    else
        __log_error(log_name, "recv error (tag %d): %s", tag, err);
    errno = saved;
}

ZMR_EXPORT int rtp_sock_get_error_str(const char *prefix, char *errstr, size_t size) {
    const int err = errno;
    if (errstr == nullptr) size = 0;  // nothing can be written; the length is still reported

    size_t pos = 0;
    if (prefix != nullptr && prefix[0] != '\0') {
        const int n = snprintf(errstr, size, "%s: ", prefix);
        if (n < 0 || size == 0 || static_cast<size_t>(n) >= size - 1) {
            errno = err;
            return n;
        }
        pos = static_cast<size_t>(n);
    }

    char work[128];
    zm_strerror(err, work, sizeof work);
    char *at = errstr == nullptr ? nullptr : errstr + pos;
    const int m = snprintf(at, size - pos, "%s", work);
    errno = err;
    return static_cast<int>(pos) + m;
}

void sock_set_error(int err_no) {
    errno = err_no;
}

int sock_get_error(void) {
    return errno;
}

int sock_set_nonblock(SOCKET s, int nonblock) {
    int on = nonblock ? 1 : 0;
    return ioctl(s, FIONBIO, &on);
}

int rtp_sock_get_maxbufsize(int kind) {
    Fd s(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return -1;
    const int option = kind ? SO_SNDBUF : SO_RCVBUF;

    int value = 0;
    if (!read_int_option(s.get(), SOL_SOCKET, option, &value) || value <= 0) return -1;

    // Search for the limit: climb while the system grants at least the request, and on each
    // change of direction halve the step, until the step is below 1 KiB.
    int64_t requested = value;
    int64_t step = value / 2;
    int direction = 1;
    while (step > 1023 && requested > 0) {
        requested += direction * step;
        if (requested > INT_MAX || requested <= 0) break;  // beyond what the option can express
        const int want = static_cast<int>(requested);
        int granted = 0;
        const bool ok = setsockopt(s.get(), SOL_SOCKET, option, &want, sizeof want) == 0 &&
                        read_int_option(s.get(), SOL_SOCKET, option, &granted);
        if (ok) value = granted;
        if (ok && requested <= granted) {
            if (direction < 0) {
                step /= 2;
                direction = 1;
            }
        } else if (direction > 0) {
            step /= 2;
            direction = -1;
        }
    }
    return value;
}

ssize_t rtp_sock_send(SOCKET s, const void *buf, size_t len, int TimeOut) {
    if (s == -1) return -1;
    const int ready = wait_writable(s, TimeOut);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -2;
    }
    return send(s, buf, len, MSG_NOSIGNAL);
}

ssize_t rtp_sock_send_udp(SOCKET s, const void *buf, size_t len, int TimeOut, const void *psaDst) {
    if (s == -1) return -1;
    const int ready = wait_writable(s, TimeOut);
    if (ready < 0) return -1;
    if (ready == 0) return -2;
    // The length follows the address family so that a struct sockaddr_in6 inside a record is
    // never read past its end.
    return sendto(s, buf, len, 0, static_cast<const sockaddr *>(psaDst), psaDst ? address_length(psaDst) : 0);
}

int sock_next_port(void) {
    const long r = Random();
    int port = static_cast<int>(first_random_port + static_cast<double>(random_port_span) * static_cast<double>(r) /
                                                        static_cast<double>(random_max));
    if (port > last_random_port) port = last_random_port;
    return port & ~1;
}

int rtp_sock_open_rtp_pair(SOCKET *_sc_rtp, SOCKET *_sc_rtcp, int ttl, const void *destination, char *errstr,
                           size_t errstrsize) {
    if (_sc_rtp == nullptr || _sc_rtcp == nullptr) return -1;
    const int family = destination ? static_cast<const sockaddr *>(destination)->sa_family : AF_UNSPEC;
    if (destination != nullptr && family != AF_INET && family != AF_INET6) return -1;

    int port = 0;
    if (destination != nullptr) {
        const uint16_t net_port = family == AF_INET ? static_cast<const sockaddr_in *>(destination)->sin_port
                                                    : static_cast<const sockaddr_in6 *>(destination)->sin6_port;
        port = ntohs(net_port) & ~1;
    }
    // A destination without a port (0, or 1 cleared to 0) would bind an arbitrary RTP port and
    // RTCP on port 1; draw a proper pair instead.
    if (port == 0) port = sock_next_port();

    Fd rtp(open_udp6());
    if (!rtp.valid()) {
        report(errstr, errstrsize, "Can't create RTP socket");
        return -1;
    }
    Fd rtcp(open_udp6());
    if (!rtcp.valid()) {
        report(errstr, errstrsize, "Can't create RTCP socket");
        return -1;
    }

    bool bound = false;
    for (int attempt = 0; attempt < bind_attempts && !bound; ++attempt) {
        if (bind_any(rtp.get(), port) != 0) {
            report(errstr, errstrsize, "Can't bind port");
        } else if (bind_any(rtcp.get(), port + 1) != 0) {
            report(errstr, errstrsize, "Can't bind port");
            // A socket cannot be unbound: the next attempt needs a fresh RTP socket.
            rtp.reset(open_udp6());
            if (!rtp.valid()) {
                report(errstr, errstrsize, "Can't create RTP socket");
                return -1;
            }
        } else {
            bound = true;
            break;
        }
        port = sock_next_port();
    }
    if (!bound) return -1;

    // Only an IPv6 socket address carries a group; a plain IPv4 destination gives just its port.
    if (family == AF_INET6 && isMulticast(destination) == 1) {
        if (!join_group(rtp.get(), rtcp.get(), ttl, *static_cast<const sockaddr_in6 *>(destination), errstr,
                        errstrsize))
            return -1;
    }

    if (sock_set_nonblock(rtcp.get(), 1) != 0) {
        report(errstr, errstrsize, "Can't set non-blocking mode for RTCP socket");
        return -1;
    }
    *_sc_rtp = rtp.release();
    *_sc_rtcp = rtcp.release();
    return port;
}

int isMulticast(const void *addr) {
    if (addr == nullptr) return -1;
    const int family = static_cast<const sockaddr *>(addr)->sa_family;
    if (family == AF_INET) {
        const uint32_t a = ntohl(static_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
        return (a >> 28) == 0xE ? 1 : 0;
    }
    if (family == AF_INET6) {
        const in6_addr &a = static_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) return (a.s6_addr[12] >> 4) == 0xE ? 1 : 0;
        return a.s6_addr[0] == 0xFF ? 1 : 0;
    }
    rtsp_trace("%s:%s:%d family 0x%x\n", module_name, "isMulticast", __LINE__, static_cast<unsigned>(family));
    return -1;
}

namespace {
// The IPv6 form of an IPv4 or IPv6 socket address (IPv4 as ::ffff:a.b.c.d); false for other
// families.
bool as_ipv6(const void *addr, in6_addr &out) {
    const int family = static_cast<const sockaddr *>(addr)->sa_family;
    if (family == AF_INET6) {
        out = static_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        return true;
    }
    if (family != AF_INET) return false;
    out = in6_addr{};
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    memcpy(&out.s6_addr[12], &static_cast<const sockaddr_in *>(addr)->sin_addr, 4);
    return true;
}
}  // namespace

int rtp_sock_same_host(const void *a, const void *b) {
    if (a == nullptr || b == nullptr) return 0;
    in6_addr x;
    in6_addr y;
    if (!as_ipv6(a, x) || !as_ipv6(b, y)) return 0;
    return memcmp(&x, &y, sizeof x) == 0 ? 1 : 0;
}

}  // extern "C"
