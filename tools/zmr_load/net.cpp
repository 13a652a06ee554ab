// Sockets of the load client: epoll, the TCP control link, UDP port pairs.
#include "net.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "zmr_rtsp_srv.h"

namespace zmr::load {

// Supplies the monotonic microsecond clock, the epoll wrapper, the two kinds of control link, the
// UDP port pairs and the descriptor limit that the clients run on. Both links are non-blocking and
// follow one order: start begins a connect, finish_connect reads its outcome, and send and recv
// come after that. The HTTP link spreads one RTSP stream over two connections: a GET whose reply
// carries the server's bytes, and a POST that takes the requests in base64. Socket failures are
// reported through errno or as an errno value, so cleanup must not overwrite it.
int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

// The 16 bytes of an IPv6 address, an IPv4 address in its mapped form; false for other families.
bool host_bytes(const sockaddr_storage &a, unsigned char out[16]) {
    if (a.ss_family == AF_INET6) {
        memcpy(out, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, 16);
        return true;
    }
    if (a.ss_family == AF_INET) {
        static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        memcpy(out, mapped_prefix, sizeof mapped_prefix);
        memcpy(out + 12, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, 4);
        return true;
    }
    return false;
}

}  // namespace

// Ports are ignored, and an IPv4 address equals its mapped form as an IPv6 socket reports it. An
// address of any other family matches nothing, not even itself.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    unsigned char x[16], y[16];
    return host_bytes(a, x) && host_bytes(b, y) && memcmp(x, y, sizeof x) == 0;
}

// Closes the held descriptor before taking over the new one, so fd must not be the one already
// held.
void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

event_loop::event_loop() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}

// The tag is stored as a bare pointer and handed back with each event, so it must outlive the
// registration.
bool event_loop::add(int fd, uint32_t events, void *tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    return epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// EPOLL_CTL_MOD replaces the whole entry, so the tag has to be passed again along with the events.
bool event_loop::modify(int fd, uint32_t events, void *tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    return epoll_ctl(ep_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

int open_tcp_connection(const sockaddr_storage &addr, socklen_t len) {
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 || errno == EINPROGRESS) return fd;
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
}

int connection_outcome(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

bool tcp_link::start(const sockaddr_storage &addr, socklen_t len) {
    const int fd = open_tcp_connection(addr, len);
    const int e = errno;
    fd_.reset(fd);
    errno = e;
    return fd >= 0;
}

int tcp_link::finish_connect() { return connection_outcome(fd_.get()); }

ssize_t tcp_link::send(const uint8_t *data, size_t size) { return ::send(fd_.get(), data, size, MSG_NOSIGNAL); }

ssize_t tcp_link::recv(uint8_t *data, size_t size) { return ::recv(fd_.get(), data, size, 0); }

namespace {

constexpr size_t max_http_reply = 4096;

// The library's exported codec, as a camera's clients would use any.
std::string base64(const uint8_t *data, size_t size) {
    // Four characters for every started group of three bytes, plus a terminator: 100 bytes need
    // 136 + 1.
    std::string out((size + 2) / 3 * 4 + 1, '\0');
    const int n = Encode64_2(out.data(), static_cast<int>(out.size()),
                             reinterpret_cast<char *>(const_cast<uint8_t *>(data)), static_cast<int>(size));
    // Cuts the string to the encoded length; a count that is not positive or fills the whole
    // buffer yields an empty string.
    out.resize(n > 0 && static_cast<size_t>(n) < out.size() ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

bool http_link::start(const sockaddr_storage &addr, socklen_t len) {
    addr_ = addr;
    addr_len_ = len;
    // The cookie is what ties the GET and the POST together. The counter gives each tunnel of this
    // link a new one, so a POST is not paired with an earlier GET.
    cookie_ = cookie_base_ + "-" + std::to_string(++tunnels_);
    reply_seen_ = false;
    reply_.clear();
    out_.clear();
    post_error_ = 0;
    get_.reset(socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!get_.valid()) return false;
    const int one = 1;
    setsockopt(get_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(get_.get(), reinterpret_cast<const sockaddr *>(&addr), len) == 0 || errno == EINPROGRESS) return true;
    const int e = errno;
    get_.reset();
    errno = e;
    return false;
}

int http_link::finish_connect() {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(get_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
    const std::string get = "GET " + path_ + " HTTP/1.0\r\nUser-Agent: zmr_load\r\nx-sessioncookie: " + cookie_ +
                            "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
                            "Cache-Control: no-cache\r\n\r\n";
    // A fresh connection has room for the request.
    if (::send(get_.get(), get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
        return errno != 0 ? errno : EIO;
    post_.reset(socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!post_.valid()) return errno;
    const int one = 1;
    setsockopt(post_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // This second connect may still be in progress on return; its outcome shows up when flush_post
    // sends.
    if (connect(post_.get(), reinterpret_cast<const sockaddr *>(&addr_), addr_len_) != 0 && errno != EINPROGRESS)
        return errno;
    // Assigned rather than sent, so the header waits for the connection and stays ahead of the
    // base64 text that send appends.
    out_ = "POST " + path_ + " HTTP/1.0\r\nUser-Agent: zmr_load\r\nx-sessioncookie: " + cookie_ +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
           "Content-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
    return 0;
}

// True means no hard error, though bytes may remain in out_. A failure is kept in post_error_ and
// fails every later send until start clears it.
bool http_link::flush_post() {
    while (!out_.empty()) {
        const ssize_t n = ::send(post_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Still connecting, or no room: kept for later.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        post_error_ = n < 0 ? errno : EPIPE;
        return false;
    }
    return true;
}

ssize_t http_link::send(const uint8_t *data, size_t size) {
    if (post_error_ != 0 || !post_.valid()) {
        errno = post_error_ != 0 ? post_error_ : ENOTCONN;
        return -1;
    }
    // A tunnel keeps a few requests at most; a client that cannot send them is stuck.
    if (out_.size() > 65536) {
        errno = EAGAIN;
        return -1;
    }
    // Each call is encoded on its own, so padding can occur in mid-stream: 100 bytes become 136
    // characters ending in two pads.
    out_ += base64(data, size);
    if (!flush_post()) {
        errno = post_error_;
        return -1;
    }
    // The full size is reported even when part still waits in out_, so the caller must not send
    // the rest again.
    return static_cast<ssize_t>(size);
}

ssize_t http_link::recv(uint8_t *data, size_t size) {
    // Output left over from an earlier send gets another try on each receive.
    if (!out_.empty() && !flush_post()) {
        errno = post_error_;
        return -1;
    }
    while (!reply_seen_) {
        // The HTTP reply header, byte by byte up to its empty line; the RTSP stream follows.
        char c;
        const ssize_t n = ::recv(get_.get(), &c, 1, 0);
        // No data yet, end of stream or an error; the part of the header read so far stays in
        // reply_ for the next call.
        if (n <= 0) return n;
        reply_ += c;
        if (reply_.size() > max_http_reply) {
            errno = EPROTO;
            return -1;
        }
        if (reply_.size() >= 4 && reply_.compare(reply_.size() - 4, 4, "\r\n\r\n") == 0) {
            // rfind at position 0 is a prefix test. Any status other than 200 is reported as a
            // refused connection.
            if (reply_.rfind("HTTP/1.0 200", 0) != 0 && reply_.rfind("HTTP/1.1 200", 0) != 0) {
                errno = ECONNREFUSED;
                return -1;
            }
            reply_seen_ = true;
        }
    }
    return ::recv(get_.get(), data, size, 0);
}

void http_link::close() {
    get_.reset();
    post_.reset();
    out_.clear();
}

port_pairs::port_pairs() {
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
    if (f != nullptr) {
        unsigned int lo = 0, hi = 0;
        // The range is taken only if it is sane and wide enough for some pairs; otherwise low_ and
        // high_ keep their initial values.
        if (fscanf(f, "%u %u", &lo, &hi) == 2 && lo >= 1024 && hi <= 65535 && hi > lo + 4) {
            low_ = lo;
            high_ = hi;
        }
        fclose(f);
    }
    // RTP takes the even port and RTCP the odd one after it.
    if (low_ % 2 != 0) ++low_;
    // Start at a place of its own so that two runs side by side do not race for the same ports.
    const uint32_t pairs = (high_ - low_ + 1) / 2;
    next_ = static_cast<uint32_t>((static_cast<uint64_t>(getpid()) * 7919u + static_cast<uint64_t>(now_us())) % pairs);
}

bool port_pairs::open(int family, unique_fd &rtp, unique_fd &rtcp, uint16_t &rtp_port) {
    // For the range 32768 to 60999 this gives 14116 pairs, the last being 60998 and 60999, so port
    // + 1 stays within the range.
    const uint32_t pairs = (high_ - low_ + 1) / 2;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const uint32_t port = low_ + 2 * (next_ % pairs);
        // Moves on before the outcome is known, so a busy pair is not tried again at once and the
        // next caller starts further along.
        next_ = (next_ + 1) % pairs;
        unique_fd a(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        unique_fd b(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!a.valid() || !b.valid()) return false;  // out of descriptors: no point in retrying
        sockaddr_storage sa{};
        socklen_t len = 0;
        auto bind_port = [&](int fd, uint32_t p) {
            if (family == AF_INET6) {
                auto *s6 = reinterpret_cast<sockaddr_in6 *>(&sa);
                *s6 = sockaddr_in6{};
                s6->sin6_family = AF_INET6;
                s6->sin6_addr = in6addr_any;
                s6->sin6_port = htons(static_cast<uint16_t>(p));
                len = sizeof *s6;
            } else {
                auto *s4 = reinterpret_cast<sockaddr_in *>(&sa);
                *s4 = sockaddr_in{};
                s4->sin_family = AF_INET;
                s4->sin_addr.s_addr = htonl(INADDR_ANY);
                s4->sin_port = htons(static_cast<uint16_t>(p));
                len = sizeof *s4;
            }
            return bind(fd, reinterpret_cast<sockaddr *>(&sa), len) == 0;
        };
        // If either port is taken, a and b close both sockets on leaving this pass, which frees a
        // half-bound pair.
        if (!bind_port(a.get(), port) || !bind_port(b.get(), port + 1)) continue;
        // Room for bursts of a large key frame while the loop serves other clients.
        const int rcvbuf = 1 << 20;
        // Only the RTP socket gets the larger buffer. The kernel may grant less, so the result is
        // not checked.
        setsockopt(a.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // The caller's descriptors and port are written only once both binds have succeeded.
        rtp = std::move(a);
        rtcp = std::move(b);
        rtp_port = static_cast<uint16_t>(port);
        return true;
    }
    return false;
}

uint64_t raise_descriptor_limit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
    if (l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        // A process may raise its soft limit to the hard one without privileges. The result is
        // ignored because the limit is read back, so the value returned is the one in force.
        setrlimit(RLIMIT_NOFILE, &l);
        getrlimit(RLIMIT_NOFILE, &l);
    }
    return l.rlim_cur;
}

}  // namespace zmr::load
