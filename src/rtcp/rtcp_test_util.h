// Helpers for the RTCP unit tests: a stepped clock and a fixed random source, hand-made RTP
// sessions with real loopback UDP sockets, reading datagrams with a deadline, and builders of
// RTCP packets.
#ifndef ZMR_RTCP_RTCP_TEST_UTIL_H
#define ZMR_RTCP_RTCP_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "rtcp/rtcp_tools.h"
#include "runtime/FromWin.h"
#include "support/udp_sink.h"

namespace zmr_rtcp_test {

using bytes = std::vector<uint8_t>;

// 64 bits: the offset itself exceeds a 32-bit time_t.
constexpr int64_t ntp_offset = RTCP_NTP_EPOCH_OFFSET;

// The RTCP clock, stepped by the test. Installed for the object's lifetime.
class fake_clock {
public:
    explicit fake_clock(time_t sec, long usec = 0) {
        set(sec, usec);
        rtcp_set_clock(&read);
    }
    ~fake_clock() { rtcp_set_clock(nullptr); }
    fake_clock(const fake_clock &) = delete;
    fake_clock &operator=(const fake_clock &) = delete;

    static void set(time_t sec, long usec = 0) {
        sec_.store(sec);
        usec_.store(usec);
    }
    static void advance(time_t sec) { sec_.fetch_add(sec); }
    static time_t now() { return sec_.load(); }

private:
    static void read(struct timeval *tv) {
        tv->tv_sec = sec_.load();
        tv->tv_usec = static_cast<suseconds_t>(usec_.load());
    }
    static inline std::atomic<time_t> sec_{0};
    static inline std::atomic<long> usec_{0};
};

// The interval's random source fixed to one value for the object's lifetime.
class fixed_random {
public:
    explicit fixed_random(long value) {
        value_.store(value);
        rtcp_set_random(&read);
    }
    ~fixed_random() { rtcp_set_random(nullptr); }
    fixed_random(const fixed_random &) = delete;
    fixed_random &operator=(const fixed_random &) = delete;

private:
    static long read() { return value_.load(); }
    static inline std::atomic<long> value_{0};
};

constexpr long random_max = 2147483647L;

// A loopback IPv4 UDP socket bound to a free port.
using zmr_test::udp_socket;

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Waits up to timeout_ms for fd to become readable.
inline bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// One datagram (or stream read) within the deadline; empty when none came.
inline bytes receive(int fd, int timeout_ms = 2000) {
    bytes b(2048);
    if (!readable(fd, timeout_ms)) return {};
    const ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// An RTP session as SETUP makes one: zero-filled, member mutex initialised, RTCP state reset,
// then named and given its SSRC. Not registered unless register_item() is called.
class session_fixture {
public:
    explicit session_fixture(uint32_t ssrc, const char *name = "trackID=0 for 10.0.0.2:5000",
                             rtp_rr_callback_t cb = nullptr) {
        item_ = static_cast<rtp_session_list_item_t *>(calloc(1, sizeof(rtp_session_list_item_t)));
        mt_init(&item_->session.src_mutex);
        rtcp_clean_stat(&item_->session, name, cb);
        item_->session.ssrc = htonl(ssrc);
        item_->session.socket_rtp = -1;
        item_->session.socket_rtcp = -1;
        item_->session.socket_rtcp_out = -1;
        item_->ref_count = 1;
    }
    ~session_fixture() {
        if (registered_) rtp_sessions_list_delete(item_);
        rtp_session_t &s = item_->session;
        if (s.socket_rtcp >= 0) close(s.socket_rtcp);
        if (s.socket_rtcp_out >= 0 && s.socket_rtcp_out != s.socket_rtcp) close(s.socket_rtcp_out);
        rtcp_clean_stat(&s, "", nullptr);  // frees the member table
        pthread_mutex_destroy(&s.src_mutex);
        free(item_);
    }
    session_fixture(const session_fixture &) = delete;
    session_fixture &operator=(const session_fixture &) = delete;

    rtp_session_list_item_t *item() { return item_; }
    rtp_session_t &session() { return item_->session; }

    void register_item() {
        rtp_sessions_list_insert(item_);
        registered_ = true;
    }

    // Members in list order (newest first), SSRCs in host order.
    std::vector<uint32_t> members() {
        std::vector<uint32_t> out;
        pthread_mutex_lock(&item_->session.src_mutex);
        for (source_item_t *m = item_->session.sources; m != nullptr; m = m->next)
            out.push_back(ntohl(m->ssrc));
        pthread_mutex_unlock(&item_->session.src_mutex);
        return out;
    }
    source_item_t *member(uint32_t ssrc) { return find_member(&item_->session, htonl(ssrc), 0); }

private:
    rtp_session_list_item_t *item_;
    bool registered_ = false;
};

// ---- Packet builders (fields in host order, written big-endian) ----

inline void put16(bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put32(bytes &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
inline uint32_t get32(const bytes &b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
inline uint16_t get16(const bytes &b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Common header with the length field computed from the body.
inline bytes packet(uint8_t count, uint8_t type, const bytes &body) {
    bytes b;
    b.push_back(static_cast<uint8_t>(0x80 | (count & 0x1F)));
    b.push_back(type);
    put16(b, static_cast<uint16_t>((4 + body.size()) / 4 - 1));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

struct block {
    uint32_t ssrc;
    uint8_t fraction = 0;
    uint32_t lost24 = 0;
    uint32_t last_seq = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    uint32_t dlsr = 0;
};

inline bytes rr(uint32_t sender, const std::vector<block> &blocks) {
    bytes body;
    put32(body, sender);
    for (const block &k : blocks) {
        put32(body, k.ssrc);
        body.push_back(k.fraction);
        body.push_back(static_cast<uint8_t>(k.lost24 >> 16));
        body.push_back(static_cast<uint8_t>(k.lost24 >> 8));
        body.push_back(static_cast<uint8_t>(k.lost24));
        put32(body, k.last_seq);
        put32(body, k.jitter);
        put32(body, k.lsr);
        put32(body, k.dlsr);
    }
    return packet(static_cast<uint8_t>(blocks.size()), RTCP_RR, body);
}

// An SDES packet with one CNAME chunk per SSRC.
inline bytes sdes(const std::vector<std::pair<uint32_t, std::string>> &chunks) {
    bytes body;
    for (const auto &c : chunks) {
        const size_t start = body.size();
        put32(body, c.first);
        body.push_back(RTCP_SDES_CNAME);
        body.push_back(static_cast<uint8_t>(c.second.size()));
        body.insert(body.end(), c.second.begin(), c.second.end());
        do body.push_back(0);
        while ((body.size() - start) % 4 != 0);
    }
    return packet(static_cast<uint8_t>(chunks.size()), RTCP_SDES, body);
}

inline bytes bye(const std::vector<uint32_t> &ssrcs) {
    bytes body;
    for (uint32_t s : ssrcs) put32(body, s);
    return packet(static_cast<uint8_t>(ssrcs.size()), RTCP_BYE, body);
}

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace zmr_rtcp_test

#endif
