// Per-session RTP transports: one scatter-gather datagram for UDP sessions, and the interleaved
// "$" frame of RFC 2326 10.12 on the RTSP connection for TCP sessions.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "core/rtsp_write_lock.h"
#include "net/rtsp_addr.h"
#include "net/socket.h"
#include "rtp/rtp_async.h"
#include "rtp/rtsp_send.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/log_limit.h"
#include "runtime/rtsp_env.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime/rtsp_misc.h"
#if ZMR_TLS
#include "tls/tls_conn.h"
#endif

// Process-wide interleaved delivery mode, written by the host at any time and read by every
// frame thread: accessed with relaxed atomics (a change takes effect with the next packet).
int g_rtsp_tcp_copy = 0;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h, Linux 4.18
#endif

namespace {
// Whether UDP datagrams of equal size may go to the kernel as one segmented send: -1 not yet
// known, 0 off (ZMR_UDP_GSO=0, or the system lacks the support), 1 on. Any frame thread may
// set it; every writer stores a valid answer.
int udp_segmentation_state = -1;

// Whether the kernel knows UDP segmentation. A kernel before 4.18 does not, and its send path
// skips a control message it does not know: the datagrams of a message would leave as one.
// Such a kernel refuses the socket option of the same name, which this asks on a socket of
// the kind the sessions use.
bool segmentation_supported() {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int size = RTP_PACKET_MAX_PAYLOAD;
    const bool ok = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
    close(fd);
    return ok;
}

constexpr const char *source_file = "rtsp_send";
constexpr const char *tcp_function = "rtp_send_tcp";

// Interleaved frame: '$', channel, 16-bit big-endian packet length, then the packet.
constexpr uint8_t interleaved_magic = 0x24;
constexpr size_t interleaved_prefix = 4;

constexpr size_t error_text_size = 128;
constexpr size_t length_list_size = 128;

// Logs a failed datagram with its piece lengths and destination. errno is that of sendmsg.
void log_udp_failure(const rtp_session_t &s, const struct iovec *iov, unsigned int count) {
    char err[error_text_size];
    rtp_sock_get_error_str(nullptr, err, sizeof err);

    char lengths[length_list_size];
    lengths[0] = '\0';
    size_t pos = 0;
    for (unsigned int i = 0; i < count && iov[i].iov_len != 0 && pos < sizeof lengths; ++i) {
        const int n = snprintf(lengths + pos, sizeof lengths - pos, " %i", static_cast<int>(iov[i].iov_len));
        if (n < 0) break;
        pos += static_cast<size_t>(n);
    }

    char addr[INET6_ADDRSTRLEN + 1];
    addr[0] = '\0';
    unsigned int port;
    if (s.rtp_endpoint.sin6_family == AF_INET) {
        vexo_inet_ntop(AF_INET, &s.rtp_endpoint4.sin_addr, addr, sizeof addr);
        port = ntohs(s.rtp_endpoint4.sin_port);
    } else {
        vexo_inet_ntop(AF_INET6, &s.rtp_endpoint.sin6_addr, addr, sizeof addr);
        port = ntohs(s.rtp_endpoint.sin6_port);
    }
    __log_error(RTSP_LOG_NAME, "rtp_session_send: sendmsg (%i buffers: %s): %s: %s:%u", static_cast<int>(count),
                lengths, err, addr, port);
}

// A failed direct write: the session waits for the next key frame and the connection's error
// count grows (the connection thread ends the connection when it exceeds 10). A frame cut off
// part-way has left the TCP stream out of step with the client's parser, and every later frame
// would be read as garbage: the connection is shut down, so that the connection thread's next
// receive fails and it closes the session (the descriptor stays the connection thread's).
int direct_failure(rtp_session_list_item_t *curr, rtsp_srv_session_t *session, int sc, const char *what,
                   bool torn) {
    if (rtsp_trace_enabled()) {
        char text[error_text_size + 32];
        rtp_sock_get_error_str(what, text, sizeof text);
        rtsp_trace("%s\n", text);
    }
    if (torn) shutdown(sc, SHUT_RDWR);
    curr->session.need_key_frame = 1;
    const int count = __atomic_add_fetch(&session->tcp_send_error_count, 1, __ATOMIC_RELAXED);
    rtsp_trace("%s:%s:%d error count %d\n", source_file, tcp_function, __LINE__, count);
    return -1;
}

}  // namespace

void rtsp_send_set_tcp_mode(int copy) {
    __atomic_store_n(&g_rtsp_tcp_copy, copy, __ATOMIC_RELAXED);
}

bool rtp_tcp_queues(rtp_session_list_item_t *curr) {
    // The queue changes only under the registry lock the caller holds, so the answer stands
    // while this packet is sent; a record the connection thread took out and is still
    // finishing holds the write lock, which a direct write then cannot have: it queues.
    return __atomic_load_n(&g_rtsp_tcp_copy, __ATOMIC_RELAXED) != 0 || irb_get_used(&curr->rtp_async_data.buffer) > 0;
}

int rtp_session_send(rtp_session_list_item_t *curr, struct iovec *iov, unsigned int count, bool key_frame) {
    rtp_session_t &s = curr->session;
    msghdr msg{};
    msg.msg_name = &s.rtp_endpoint;
    msg.msg_namelen = sizeof(struct sockaddr_in6);
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    errno = 0;
    const ssize_t rc = sendmsg(s.socket_rtp, &msg, 0);
    if (rc >= 0) {
        if (key_frame) s.need_key_frame = 0;
        return 0;
    }
    log_udp_failure(s, iov, count);
    s.need_key_frame = 1;
    return static_cast<int>(rc);
}

int rtp_session_send_many(rtp_session_list_item_t *curr, struct mmsghdr *msgs, unsigned int count) {
    if (count == 0) return 0;
    rtp_session_t &s = curr->session;
    errno = 0;
    // After at least one datagram the kernel reports how many went and drops the error of the
    // one that stopped it; the caller's next call from there then fails on it and reports it.
    const int rc = sendmmsg(s.socket_rtp, msgs, count, 0);
    if (rc > 0) return rc;
    log_udp_failure(s, msgs[0].msg_hdr.msg_iov, static_cast<unsigned int>(msgs[0].msg_hdr.msg_iovlen));
    s.need_key_frame = 1;
    return -1;
}

namespace {

// What a direct write did.
enum class direct_write { written, blocked, failed };

// Makes the connection thread look at its queue now rather than at the end of its wait.
void wake_connection(const rtsp_srv_session_t *session) {
    const int fd = __atomic_load_n(&session->wake_fd, __ATOMIC_RELAXED);
    if (fd <= 0) return;
    const uint64_t one = 1;
    // Non-blocking: a descriptor already at its limit is readable anyway.
    (void)!write(fd, &one, sizeof one);
}

// Writes out[0..n_out), whole interleaved frames ending at the byte offsets frame_ends[0..
// n_frames) of the stream (the last is the total), packet k of them made of packets[k]
// (counts[k] entries), under the connection's write lock. Never waits: the frame thread holds
// the registry lock, which every channel's frames need, so a connection whose write lock is
// busy, whose socket has no room, or which still owes the client the rest of a cut frame takes
// what it can at once and the rest is queued by the caller (the connection thread writes it
// out when the socket has room). *whole receives the frames handed over: written whole, or cut
// by the socket and queued with the bytes that went (rtp_queue_cut_record, under the same write
// lock, so that no other message can land inside the frame). written when all went; blocked
// when frames from *whole on must be queued; failed after direct_failure (a socket error, or a
// cut frame that could not be queued: the stream is then torn and the connection shut down).
direct_write write_frames(rtp_session_list_item_t *curr, rtsp_srv_session_t *session, int sc, struct iovec *out,
                          int n_out, const size_t *frame_ends, unsigned int n_frames,
                          const struct iovec *const *packets, const unsigned int *counts, unsigned int *whole) {
    *whole = 0;
    if (rtsp_write_trylock(session) != 0) return direct_write::blocked;
    struct unlock_at_end {
        rtsp_srv_session_t *session;
        ~unlock_at_end() { rtsp_write_unlock(session); }
    } unlock{session};
    if (session->tcp_cut != nullptr) return direct_write::blocked;
    msghdr msg{};
    msg.msg_iov = out;
    msg.msg_iovlen = static_cast<size_t>(n_out);
    ssize_t rc;
#if ZMR_TLS
    // A connection that runs its own TLS encrypts here, under the write lock that guards its
    // TLS state; the TLS write does not wait either.
    if (rtsp_tls_conn_t *tls = session->tls ? rtsp_tls_conn_of(sc) : nullptr)
        rc = rtsp_tls_conn_send(tls, out, n_out);
    else
#endif
    do {
        rc = sendmsg(sc, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return direct_write::blocked;
    if (rc < 1) {
        direct_failure(curr, session, sc, "rtp_send_tcp_send", false);
        return direct_write::failed;
    }
    const size_t done = static_cast<size_t>(rc);
    if (__atomic_load_n(&session->tcp_send_error_count, __ATOMIC_RELAXED) != 0)
        __atomic_store_n(&session->tcp_send_error_count, 0, __ATOMIC_RELAXED);
    unsigned int k = 0;
    while (k < n_frames && frame_ends[k] <= done) ++k;
    *whole = k;
    if (k == n_frames) return direct_write::written;
    const size_t frame_start = k > 0 ? frame_ends[k - 1] : 0;
    if (done == frame_start) return direct_write::blocked;
    if (rtp_queue_cut_record(curr, packets[k], counts[k], done - frame_start) != 0) {
        errno = ENOBUFS;
        direct_failure(curr, session, sc, "rtp_send_tcp_send", true);
        return direct_write::failed;
    }
    *whole = k + 1;
    return direct_write::blocked;
}

// The packet's length, or 0 when it is empty or too long for a direct interleaved write.
size_t frame_payload(const struct iovec *iov, int num) {
    size_t total = 0;
    for (int i = 0; i < num; ++i) total += iov[i].iov_len;
    return total;
}

}  // namespace

int rtp_session_send_segmented(rtp_session_list_item_t *curr, struct mmsghdr *msgs, unsigned int count) {
    if (count == 0) return 0;
    const int rc = sendmmsg(curr->session.socket_rtp, msgs, count, 0);
    if (rc > 0) return rc;
    // The system or the path cannot segment (no support, a route through a tunnel or an
    // interface without checksum offload, a path MTU below the segment size): the caller sends
    // the same datagrams one by one, which either succeed or fail as usual.
    if (errno == ENOPROTOOPT || errno == EOPNOTSUPP) __atomic_store_n(&udp_segmentation_state, 0, __ATOMIC_RELAXED);
    return -1;
}

void rtp_udp_segmentation_set(bool on) {
    __atomic_store_n(&udp_segmentation_state, on && segmentation_supported() ? 1 : 0, __ATOMIC_RELAXED);
}

bool rtp_udp_segmentation(void) {
    int state = __atomic_load_n(&udp_segmentation_state, __ATOMIC_RELAXED);
    if (state < 0) {
        state = rtsp_env_udp_gso_off() != 0 ? 0 : (segmentation_supported() ? 1 : 0);
        __atomic_store_n(&udp_segmentation_state, state, __ATOMIC_RELAXED);
    }
    return state == 1;
}

int rtp_send_tcp(rtp_session_list_item_t *curr, rtsp_srv_session_t *session, const struct iovec *iov, int num,
                 int key_frame) {
    if (rtp_tcp_queues(curr))
        return rtp_session_send_async(curr, const_cast<struct iovec *>(iov), num > 0 ? static_cast<unsigned int>(num) : 0,
                                      key_frame != 0);

    // PLAY sets tcp_socket on the connection thread while frames flow.
    const int sc = __atomic_load_n(&session->tcp_socket, __ATOMIC_RELAXED);
    if (sc < 1) return 0;

    const size_t total = frame_payload(iov, num);
    if (total == 0) return 0;
    if (total > RTP_TCP_MAX_PACKET || num > RTP_PACKET_MAX_IOV) {
        rtsp_trace("%s:%s:%d error !!!\n", source_file, tcp_function, __LINE__);
        return -1;
    }

    // The prefix and the packet pieces go out in one gathering send: the frame leaves whole
    // (other writers of the connection emit whole messages too) and the payload is not copied.
    const uint8_t prefix[interleaved_prefix] = {interleaved_magic, curr->session.channel_rtp,
                                                 static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total & 0xFF)};
    struct iovec out[1 + RTP_PACKET_MAX_IOV];
    out[0].iov_base = const_cast<uint8_t *>(prefix);
    out[0].iov_len = interleaved_prefix;
    for (int i = 0; i < num; ++i) out[i + 1] = iov[i];
    const size_t end = total + interleaved_prefix;
    unsigned int whole = 0;
    const unsigned int count = static_cast<unsigned int>(num);
    const direct_write rc = write_frames(curr, session, sc, out, num + 1, &end, 1, &iov, &count, &whole);
    if (rc == direct_write::failed) return -1;
    if (rc == direct_write::blocked) wake_connection(session);
    if (whole == 0) {
        // No room: the packet waits in the queue, under its lag and room rules, which open
        // the key-frame gate themselves. A session without a queue sheds it like a failed write.
        if (curr->rtp_async_data.capacity == 0) {
            errno = EAGAIN;
            return direct_failure(curr, session, sc, "rtp_send_tcp_send", false);
        }
        return rtp_session_send_async(curr, const_cast<struct iovec *>(iov), count, key_frame != 0);
    }
    if (key_frame) curr->session.need_key_frame = 0;
    return 0;
}

int rtp_send_tcp_many(rtp_session_list_item_t *curr, rtsp_srv_session_t *session, const struct iovec *const *packets,
                      const unsigned int *counts, unsigned int n, int *outcome) {
    *outcome = RTP_TCP_WRITTEN;
    if (n == 0) return 0;
    const int sc = __atomic_load_n(&session->tcp_socket, __ATOMIC_RELAXED);
    if (sc < 1) {
        *outcome = RTP_TCP_NOT_PLAYING;
        return static_cast<int>(n);
    }
    if (n > RTP_TCP_MANY_PACKETS) n = RTP_TCP_MANY_PACKETS;

    uint8_t prefixes[RTP_TCP_MANY_PACKETS][interleaved_prefix];
    size_t ends[RTP_TCP_MANY_PACKETS];
    struct iovec out[RTP_TCP_MANY_IOV];
    int n_out = 0;
    size_t end = 0;
    unsigned int frames = 0;
    for (unsigned int k = 0; k < n; ++k) {
        const int num = static_cast<int>(counts[k]);
        const size_t total = frame_payload(packets[k], num);
        if (total > RTP_TCP_MAX_PACKET || num > RTP_PACKET_MAX_IOV || n_out + 1 + num > RTP_TCP_MANY_IOV) break;
        uint8_t *prefix = prefixes[frames];
        prefix[0] = interleaved_magic;
        prefix[1] = curr->session.channel_rtp;
        prefix[2] = static_cast<uint8_t>(total >> 8);
        prefix[3] = static_cast<uint8_t>(total & 0xFF);
        out[n_out].iov_base = prefix;
        out[n_out].iov_len = interleaved_prefix;
        ++n_out;
        for (int i = 0; i < num; ++i) out[n_out++] = packets[k][i];
        end += total + interleaved_prefix;
        ends[frames++] = end;
    }
    // A packet the frames cannot carry goes through the single-packet path, which refuses it.
    if (frames == 0) {
        if (rtp_send_tcp(curr, session, packets[0], static_cast<int>(counts[0]), 0) == 0) return 1;
        *outcome = RTP_TCP_FAILED;
        return -1;
    }
    unsigned int whole = 0;
    const direct_write rc = write_frames(curr, session, sc, out, n_out, ends, frames, packets, counts, &whole);
    if (rc == direct_write::written) return static_cast<int>(frames);
    if (rc == direct_write::blocked) {
        wake_connection(session);
        *outcome = RTP_TCP_BLOCKED;
        return static_cast<int>(whole);
    }
    *outcome = RTP_TCP_FAILED;
    return whole > 0 ? static_cast<int>(whole) : -1;
}

void rtp_read_peer_addr(rtp_session_t *rtp_s) {
    if (rtp_s == nullptr || rtp_s->socket_rtp < 0) return;
    // Anyone can send to the session's RTP port. Only the client's own host may teach it the
    // port its media goes to: a datagram from elsewhere would redirect the stream. Several
    // datagrams per call, so that a spray of them does not keep the socket readable for pass
    // after pass.
    constexpr int max_peer_datagrams_per_call = 32;
    for (int i = 0; i < max_peer_datagrams_per_call; ++i) {
        char byte;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        if (recvfrom(rtp_s->socket_rtp, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len) < 0) return;
        if (isMulticast(&rtp_s->rtp_endpoint) == 1) continue;
        if (rtp_sock_same_host(&from, &rtp_s->rtp_endpoint) != 1) {
            ++rtp_s->foreign_datagrams;
            const zmr::address_text peer(&from);
            // Counted against the sender's address, not the client's (see the RTCP side).
            const zmr::log_limit_scope sender(zm_log_limit_current(), &from);
            __log_info(RTSP_LOG_NAME, "RTP session '%s': RTP datagram from %s:%u dropped: not from the client (%u so far)",
                       rtp_s->name, peer.addr, peer.port, static_cast<unsigned int>(rtp_s->foreign_datagrams));
            continue;
        }
        rtp_s->endpoint_flags |= 4;
        // The first datagram of the client's host settles the port, also when it confirms the
        // negotiated one: another process on that host that sprays the port later must not
        // move the stream to itself.
        if ((rtp_s->endpoint_flags & 2) != 0) continue;
        rtp_s->endpoint_flags |= 2;
        const unsigned int port = rtsp_addr_port(reinterpret_cast<const sockaddr *>(&from));
        const unsigned int old_port = ntohs(rtp_s->rtp_endpoint.sin6_port);
        if (port == 0 || port == old_port) continue;
        __log_info(RTSP_LOG_NAME, "RTP session '%s': Change RTP destination port %hd -> %hd", rtp_s->name,
                   static_cast<short>(old_port), static_cast<short>(port));
        {
            // The frame threads send to the endpoint while they hold the registry lock.
            zmr::sm4_guard lock(&rtp_sessions_sm4);
            rtp_s->rtp_endpoint.sin6_port = htons(static_cast<uint16_t>(port));
        }
    }
}
