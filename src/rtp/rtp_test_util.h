// Helpers for the RTP delivery tests: hand-made RTP sessions registered in the real registry,
// loopback UDP receivers, stream socket pairs, and parsing of packets and interleaved frames.
#ifndef ZMR_RTP_RTP_TEST_UTIL_H
#define ZMR_RTP_RTP_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rtp.h"
#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "net/socket.h"
#include "runtime/guards.h"

namespace zmr_rtp_test {

using bytes = std::vector<uint8_t>;

inline bytes pattern(size_t n, unsigned seed = 1) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

// A zero-filled track with dynamic payload type 96 on a 90 kHz clock.
inline rtp_media_t make_media(uint8_t payload = 96, uint32_t timescale = 90000) {
    rtp_media_t m{};
    m.payload = payload;
    m.timescale = timescale;
    m.async_buffer_size = 64 * 1024;
    return m;
}

// One RTP session made the way SETUP makes it: a zero-filled item with its ring in the same
// allocation, registered for as long as the object lives. Not playing until play() is called.
class rtp_session_fixture {
public:
    explicit rtp_session_fixture(rtp_media_t *media, uint32_t ssrc, size_t ring_size = 0) {
        raw_ = static_cast<char *>(calloc(1, sizeof(rtp_session_list_item_t) + ring_size));
        item_ = reinterpret_cast<rtp_session_list_item_t *>(raw_);
        item_->media = media;
        item_->session.ssrc = htonl(ssrc);
        item_->session.socket_rtp = -1;
        item_->session.socket_rtcp = -1;
        item_->session.socket_rtcp_out = -1;
        item_->session.need_key_frame = 1;
        item_->ref_count = 1;
        snprintf(item_->session.name, sizeof item_->session.name, "test session %u", ssrc);
        irb_init(&item_->rtp_async_data.buffer, ring_size ? raw_ + sizeof(rtp_session_list_item_t) : nullptr,
                 ring_size);
        rtp_sessions_list_insert(item_);
    }
    ~rtp_session_fixture() {
        rtp_sessions_list_delete(item_);
        if (item_->session.socket_rtp >= 0 && owns_socket_) close(item_->session.socket_rtp);
        if (item_->session.socket_rtcp >= 0) close(item_->session.socket_rtcp);
        free(raw_);
    }
    rtp_session_fixture(const rtp_session_fixture &) = delete;
    rtp_session_fixture &operator=(const rtp_session_fixture &) = delete;

    rtp_session_list_item_t *item() { return item_; }
    rtp_session_t &session() { return item_->session; }

    void play() {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        ++item_->acount;
    }
    void stop() {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        --item_->acount;
    }
    // Sends over UDP from a real RTP/RTCP socket pair to `dest`.
    void use_udp(const sockaddr_in6 &dest) {
        char err[128] = "";
        int rtp = -1, rtcp = -1;
        ASSERT_GT(rtp_sock_open_rtp_pair(&rtp, &rtcp, 0, nullptr, err, sizeof err), 0) << err;
        item_->session.socket_rtp = rtp;
        item_->session.socket_rtcp = rtcp;
        item_->session.rtp_endpoint = dest;
        owns_socket_ = true;
    }
    // Interleaved in `owner`'s connection on the given channel.
    void use_interleaved(rtsp_session_list_item_t *owner, unsigned char channel) {
        item_->rtsp_owner = owner;
        item_->session.channel_rtp = channel;
        item_->session.channel_rtcp = static_cast<unsigned char>(channel + 1);
        item_->session.socket_rtp = owner->session.tcp_socket;
        owns_socket_ = false;
    }

private:
    char *raw_;
    rtp_session_list_item_t *item_;
    bool owns_socket_ = false;
};

// A UDP receiver on 127.0.0.1; `endpoint` is its address as an IPv4-mapped IPv6 socket address,
// the way the sessions' dual-stack sockets address IPv4 clients. With `ipv6` it listens on ::1
// instead (valid() tells whether the machine has IPv6 loopback).
class udp_receiver {
public:
    explicit udp_receiver(bool ipv6 = false) {
        endpoint = sockaddr_in6{};
        endpoint.sin6_family = AF_INET6;
        const int big = 4 << 20;
        if (ipv6) {
            fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            endpoint.sin6_addr = in6addr_loopback;
            socklen_t len = sizeof endpoint;
            if (bind(fd_, reinterpret_cast<sockaddr *>(&endpoint), sizeof endpoint) != 0 ||
                getsockname(fd_, reinterpret_cast<sockaddr *>(&endpoint), &len) != 0) {
                close(fd_);
                fd_ = -1;
                return;
            }
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            return;
        }
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        endpoint.sin6_port = a.sin_port;
        endpoint.sin6_addr.s6_addr[10] = 0xFF;
        endpoint.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&endpoint.sin6_addr.s6_addr[12], &a.sin_addr, 4);
    }
    bool valid() const { return fd_ >= 0; }
    ~udp_receiver() {
        if (fd_ >= 0) close(fd_);
    }
    udp_receiver(const udp_receiver &) = delete;
    udp_receiver &operator=(const udp_receiver &) = delete;

    // The next datagram, or an empty vector when none arrives within the time-out.
    bytes next(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
        bytes b(2048);
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    // Datagrams already queued, without waiting.
    int pending() const {
        int n = 0;
        ioctl(fd_, FIONREAD, &n);
        return n;
    }
    int fd() const { return fd_; }
    sockaddr_in6 endpoint;

private:
    int fd_;
};

// A connected stream socket pair: `local` is what the server writes to, `peer` the client.
struct stream_pair {
    int local = -1;
    int peer = -1;
    stream_pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        local = sv[0];
        peer = sv[1];
    }
    ~stream_pair() {
        if (local >= 0) close(local);
        if (peer >= 0) close(peer);
    }
    stream_pair(const stream_pair &) = delete;
    stream_pair &operator=(const stream_pair &) = delete;
    void close_peer() {
        close(peer);
        peer = -1;
    }
    // Bytes waiting at the peer.
    int readable() const {
        int n = 0;
        ioctl(peer, FIONREAD, &n);
        return n;
    }
    // Exactly n bytes from the peer (fewer when the time-out passes first).
    bytes read(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const {
        bytes b(n);
        size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t r = recv(peer, b.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        b.resize(got);
        return b;
    }
    // Fills the local side's send path until a non-blocking write would block.
    void fill() const {
        const int flags = fcntl(local, F_GETFL);
        fcntl(local, F_SETFL, flags | O_NONBLOCK);
        const bytes chunk(4096, 0x55);
        while (send(local, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        fcntl(local, F_SETFL, flags);
    }
};

// The interleaved connection a session belongs to, zero-filled like an admitted session.
struct owner_fixture {
    rtsp_session_list_item_t item{};
    explicit owner_fixture(int tcp_socket) {
        item.session.connection_mode = RTSP_CONN_MODE_INTERLEAVED;
        item.session.interface_socket = tcp_socket;
        item.session.data_socket = -1;
        item.session.tcp_socket = tcp_socket;
    }
    int errors() const { return __atomic_load_n(&item.session.tcp_send_error_count, __ATOMIC_RELAXED); }
};

// Fields of an RTP packet as received.
struct rtp_packet {
    uint8_t b0 = 0;
    bool marker = false;
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    bytes payload;
};

inline rtp_packet parse(const bytes &b) {
    rtp_packet p;
    EXPECT_GE(b.size(), 12u);
    if (b.size() < 12) return p;
    p.b0 = b[0];
    p.marker = (b[1] & 0x80) != 0;
    p.pt = b[1] & 0x7F;
    p.seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
    p.ts = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 | static_cast<uint32_t>(b[6]) << 8 |
           b[7];
    p.ssrc = static_cast<uint32_t>(b[8]) << 24 | static_cast<uint32_t>(b[9]) << 16 |
             static_cast<uint32_t>(b[10]) << 8 | b[11];
    p.payload.assign(b.begin() + 12, b.end());
    return p;
}

// Captures what the library writes to standard error while the object lives.
class stderr_capture {
public:
    // Traces are written at debug level only: the capture raises the level for its lifetime.
    stderr_capture() : saved_level_(__atomic_exchange_n(&RTSP_server_log_level, 7, __ATOMIC_SEQ_CST)) {
        fflush(stderr);
        fd_ = memfd_create("zmr-stderr", MFD_CLOEXEC);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~stderr_capture() {
        restore();
        close(fd_);
        __atomic_store_n(&RTSP_server_log_level, saved_level_, __ATOMIC_SEQ_CST);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    std::string text() {
        fflush(stderr);
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
    int saved_level_;
};

}  // namespace zmr_rtp_test

#endif
