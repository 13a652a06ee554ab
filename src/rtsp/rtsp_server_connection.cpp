// Connection loop: one thread per RTSP session. It watches the request socket and the RTCP
// sockets of its RTP sessions, enforces the idle and media time-outs, reads and frames
// requests, hands each to the request handler, and finally closes the session and frees it.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "backchannel/rtsp_backchannel.h"
#include "core/rtp_sessions.h"
#include "core/rtsp_server_state.h"
#include "core/rtsp_sessions.h"
#include "core/rtsp_wake.h"
#include "core/rtsp_write_lock.h"
#include "http/http_tunnel.h"
#include "net/rtsp_addr.h"
#include "net/socket.h"
#include "rtcp/rtcp_tools.h"
#include "rtp/rtp_async.h"
#include "rtp/rtp_clock.h"
#include "rtp/rtsp_send.h"
#include "rtsp/rtsp_conn_stats.h"
#include "rtsp/rtsp_connection.h"
#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_setup.h"
#include "runtime/asan_marks.h"
#include "runtime/clock.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/log_limit.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime/thread_glue.h"
#if ZMR_TLS
#include "tls/tls_conn.h"
#include "tls/tls_server.h"
#endif

namespace {

constexpr const char *source_file = "rtsp_server";
constexpr const char *loop_function = "rtsp_connection";
constexpr int max_tcp_send_errors = 10;
constexpr int media_silence_seconds = 5;
constexpr uint32_t media_silence_ms = media_silence_seconds * 1000u;
constexpr int idle_request_seconds = 15;
constexpr long rtcp_max_interval_seconds = 15;
constexpr int tunnel_quick_time_seconds = 2;
constexpr int max_wait_ms = 500;
constexpr int interleaved_idle_wait_ms = 10;
// While a playing session waits for its first packet, the loop looks this often, so that the
// session's first sender report follows its first RTP packet closely: players map each
// track's RTP time to the common clock from it.
constexpr long first_packet_wait_ms = 20;
constexpr uint32_t first_packet_fresh_ms = 1000;
constexpr int keepalive_count = 3;
constexpr int keepalive_idle_seconds = 30;
constexpr int keepalive_interval_seconds = 3;
constexpr int stalled_peer_timeout_ms = 20000;
// How long an interleaved connection's queues stay empty before their storage goes back.
constexpr long long idle_queue_release_ms = 10000;


using error_text = zmr::errno_text;

// The client's address, for log lines.
struct peer_text : zmr::address_text {
    explicit peer_text(const rtsp_srv_session_t *s) : address_text(&s->client) {}
};

bool tunnelled(const rtsp_srv_session_t *s) { return (s->connection_mode & RTSP_CONN_MODE_TUNNEL) != 0; }
bool interleaved(const rtsp_srv_session_t *s) {
    return (s->connection_mode & RTSP_CONN_MODE_INTERLEAVED) != 0;
}

int load_interface_socket(rtsp_srv_session_t *s) {
    return __atomic_load_n(&s->interface_socket, __ATOMIC_ACQUIRE);
}
void store_interface_socket(rtsp_srv_session_t *s, int fd) {
    __atomic_store_n(&s->interface_socket, fd, __ATOMIC_RELEASE);
}

rtp_session_list_item_t *slot(const rtsp_srv_session_t *s, unsigned int i) {
    return s->rtp_si != nullptr && i < s->rtp_si_size ? s->rtp_si[i] : nullptr;
}

bool owned(const rtsp_connection_t *c, const rtp_session_list_item_t *rtp) {
    return rtp != nullptr && rtp->rtsp_owner == c->item;
}

// Media watch while playing: a disabled track closes the session at once; otherwise the
// session closes after more than 5 seconds in which no track's sequence number moved.
// Returns false when the session must close. The watch looks at the sequence numbers at
// every pass; a move counts from the moment of the track's last frame (when the track's clock
// places it after the previous look), so that the loop need not look every second to tell
// how long the media has been still.
bool watch_media(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    const uint32_t now = rtp_clock_ms();
    const uint32_t since_look = now - c->media_look_ms;
    bool alive = false;
    uint32_t progress = now;
    for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
        rtp_session_list_item_t *rtp = slot(s, i);
        if (rtp == nullptr || rtp->media == nullptr) continue;
        rtp_media_t *media = rtp->media;
        if (__atomic_load_n(&media->disabled, __ATOMIC_RELAXED)) {
            const char *name = __atomic_load_n(&media->track_name, __ATOMIC_RELAXED);
            __log_info(RTSP_LOG_NAME, "RTSP session %i: media '%.32s' disabled; session closed",
                       s->session_id, name != nullptr ? name : "");
            return false;
        }
        const uint16_t seq = __atomic_load_n(&media->data.seq, __ATOMIC_RELAXED);
        if (c->last_seq != nullptr && c->last_seq[i] != seq) {
            c->last_seq[i] = seq;
            if (!alive) progress = now - since_look;
            alive = true;
            uint32_t age = 0;
            // The newest frame among the tracks that moved; a frame older than the previous
            // look cannot be what moved the number since, and the move then counts as now.
            const uint32_t moved_at = rtp_clock_age(media, now, &age) && age <= since_look ? now - age : now;
            if (static_cast<int32_t>(moved_at - progress) > 0) progress = moved_at;
        }
    }
    if (s->recv_backchannel_started == 1) {
        alive = true;
        progress = now;
    }
    c->media_look_ms = now;
    if (alive || !c->media_watched) {
        c->media_progress_ms = progress;
        c->media_watched = 1;
        return true;
    }
    if (now - c->media_progress_ms > media_silence_ms) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: no input data for %i seconds; session closed",
                    s->session_id, media_silence_seconds);
        return false;
    }
    return true;
}

// Watch of a described stream in every state: while the channel is being reconfigured, or
// once it was reconfigured after this connection described it, the description the client
// holds is no longer what the tracks carry, so the connection closes (a playing one through
// its media watch, which names the disabled track). Returns false when the session must close.
bool watch_description(rtsp_connection_t *c) {
    const rtsp_url_t *url = c->current_url;
    if (url == nullptr) return true;
    if (c->state != RTSP_conn_played && rtsp_url_reconfiguring(url)) {
        for (unsigned int i = 0; i < url->media_count; ++i) {
            const rtp_media_t &m = url->media[i];
            if (__atomic_load_n(&m.disabled, __ATOMIC_RELAXED) == 0) continue;
            const char *name = __atomic_load_n(&m.track_name, __ATOMIC_RELAXED);
            __log_info(RTSP_LOG_NAME, "RTSP session %i: media '%.32s' disabled; session closed",
                       c->session->session_id, name != nullptr ? name : "");
            return false;
        }
    }
    if (__atomic_load_n(&url->generation, __ATOMIC_ACQUIRE) != c->described_generation) {
        __log_info(RTSP_LOG_NAME, "RTSP session %i: stream '%s' reconfigured; session closed",
                   c->session->session_id, url->url);
        return false;
    }
    return true;
}

// A tunnel whose POST connection was lost adopts the new one the server stored.
void adopt_reopened_socket(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    if (!tunnelled(s) || c->sc >= 0) return;
    const int fd = load_interface_socket(s);
    if (fd < 0) return;
    c->sc = fd;
#if ZMR_TLS
    if (s->tls) c->tls = rtsp_tls_conn_of(fd);
#endif
    rtsp_apply_socket_options(fd, s);
    for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
        rtp_session_list_item_t *rtp = slot(s, i);
        if (rtp != nullptr && rtp->session.socket_rtcp < 0) rtp->session.socket_rtcp = fd;
    }
    __log_info(RTSP_LOG_NAME, "RTSP session %i: Incoming socket re-opened", s->session_id);
}

// RTCP schedule: sends the sender reports that are due on this connection's own sessions
// while playing and returns the poll time-out in milliseconds (the smallest interval, at most
// 15 s; with to_second_start, up to the start of the second it ends in). A tunnel that sent
// the QuickTime probe schedules no reports and waits 2 seconds.
long rtcp_schedule_ms(rtsp_connection_t *c, bool to_second_start) {
    rtsp_srv_session_t *s = c->session;
    if (s->data_socket >= 0 && c->quick_time) return tunnel_quick_time_seconds * 1000L;
    time_t seconds = rtcp_max_interval_seconds;
    bool sent = false;
    bool first_packet_pending = false;
    if (c->state == RTSP_conn_played) {
        for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
            rtp_session_list_item_t *rtp = slot(s, i);
            if (!owned(c, rtp) || rtp->session.socket_rtcp_out < 0) continue;
            // Only while frames come: a track without input would keep the loop busy for nothing.
            if (__atomic_load_n(&rtp->session.t_rtp, __ATOMIC_RELAXED) == 0 &&
                rtp_clock_fresh(rtp->media, rtp_clock_ms(), first_packet_fresh_ms))
                first_packet_pending = true;
            time_t interval = rtcp_max_interval_seconds;
            if (rtcp_calc_next_time(&rtp->session, &interval)) {
                rtcp_send_sr_pkt(rtp, 0);
                sent = true;
            }
            if (interval < seconds) seconds = interval;
        }
    }
    if (seconds > rtcp_max_interval_seconds) seconds = rtcp_max_interval_seconds;
    if (seconds < 0) seconds = 0;
    if (seconds != c->last_select_seconds || sent) {
        __log_debug(RTSP_LOG_NAME, 0,
                    "RTSP session %i: new RTCP interval is %li seconds, session state %d",
                    s->session_id, static_cast<long>(seconds), static_cast<int>(c->recv_param.state));
        c->last_select_seconds = seconds;
    }
    if (first_packet_pending && seconds * 1000L > first_packet_wait_ms) return first_packet_wait_ms;
    long ms = static_cast<long>(seconds) * 1000L;
    // The schedule counts whole seconds of the RTCP clock: a report falls due at the start of
    // its second. A loop that waits longer than half a second ends its wait there rather than
    // up to a second late. Interleaved connections keep their half-second waits and the
    // moments their reports always left at: there the reports share the connection and its
    // write lock with the frame threads' writes.
    if (ms > 0 && to_second_start) ms -= static_cast<long>(rtcp_ntp_now().tv_usec / 1000);
    return ms > 0 ? ms : 0;
}

// Releases the connection's RTP sessions: the play counts, the BYE of the sessions this
// connection created, the holder counts, then those sessions themselves.
void release_rtp_sessions(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    if (s->rtp_si == nullptr) return;
    // Media stop first, so that no RTP packet follows the BYE and the frame threads no longer
    // write to a connection that may be stuck while its BYE is sent.
    if (c->state == RTSP_conn_played)
        rtp_sessions_stop_playing(s->rtp_si, s->rtp_si_size, "acount");
    // RTCP BYE (RFC 3550 6.6) for the sessions this connection created.
    for (unsigned int i = 0; i < s->rtp_si_size; ++i)
        if (owned(c, slot(s, i))) rtcp_send_sr_pkt(slot(s, i), 1);
    {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
            rtp_session_list_item_t *rtp = slot(s, i);
            if (rtp == nullptr) continue;
            if (rtp->ref_count == 0)
                __log_error(RTSP_LOG_NAME, "RTP session ref_count is zero: %s", rtp->session.name);
            else
                --rtp->ref_count;
            // A shared session this connection only held may be freed by its own thread as
            // soon as the lock is released: its slot is let go here, and nothing of it is
            // read afterwards.
            if (!owned(c, rtp)) s->rtp_si[i] = nullptr;
        }
    }
    for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
        rtp_session_list_item_t *rtp = slot(s, i);
        if (rtp == nullptr) continue;
        rtp_session_t &rs = rtp->session;
        // Interleaved sessions send on the connection's own socket, closed below with it.
        if (rs.socket_rtp >= 0 && rs.socket_rtp != c->sc && rs.socket_rtp != c->data_sc) close(rs.socket_rtp);
        if (rs.socket_rtcp >= 0 && rs.socket_rtcp != c->sc && rs.socket_rtcp != c->data_sc &&
            rs.socket_rtcp != rs.socket_rtp)
            close(rs.socket_rtcp);
        rs.socket_rtp = -1;
        rs.socket_rtcp = -1;
        rs.socket_rtcp_out = -1;
        rtp_sessions_list_delete(rtp);
        s->rtp_si[i] = nullptr;
        unsigned int refs;
        {
            zmr::sm4_guard lock(&rtp_sessions_sm4);
            refs = rtp->ref_count;
        }
        if (refs != 0) {
            // Another holder still uses it; it is not freed under that holder's feet. The
            // holder that drops the last reference releases it.
            __log_error(RTSP_LOG_NAME, "RTP session is still referenced: %s", rs.name);
            continue;
        }
        rtcp_clean_stat(&rs, "", nullptr);
        pthread_mutex_destroy(&rs.src_mutex);
        rtp_free_async_data(rtp);
        rtp_session_item_delete(rtp);
    }
    free(s->rtp_si);
    s->rtp_si = nullptr;
    s->rtp_si_size = 0;
    s->tcp_cut = nullptr;  // its session is gone with the others
    // The channel's session count and rate state, and the host, learn that these ended.
    if (c->current_url != nullptr)
        for (unsigned int i = 0; i < c->current_url->media_count; ++i)
            if (__atomic_load_n(&c->current_url->media[i].track_name, __ATOMIC_RELAXED) != nullptr)
                rtp_check_sessions_4_media(&c->current_url->media[i]);
}

void close_session(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    rtsp_stats_publish_closing(s);
    // However the session ends, its backchannel threads are stopped and joined first.
    rtsp_backchannel_release(s);
    release_rtp_sessions(c);
    free(c->last_seq);
    c->last_seq = nullptr;
    rtsp_sessions_list_delete(c->item);
    const int sc = load_interface_socket(s);
#if ZMR_TLS
    if (s->tls) {
        // No frame thread writes here any more (the sessions left the registry above); the
        // lock keeps the order with a last writer of this thread's own.
        zmr::write_guard lock(s);
        if (sc >= 0) rtsp_tls_conn_detach(sc);
        if (s->data_socket >= 0 && s->data_socket != sc) rtsp_tls_conn_detach(s->data_socket);
        c->tls = nullptr;
    }
#endif
    if (sc >= 0) {
        shutdown(sc, SHUT_RDWR);
        close(sc);
    }
    store_interface_socket(s, -1);
    if (s->data_socket >= 0 && s->data_socket != sc) {
        shutdown(s->data_socket, SHUT_RDWR);
        close(s->data_socket);
    }
    s->data_socket = -1;
    // The connection's sessions have left the registry: no frame thread wakes it any more.
    __atomic_store_n(&s->wake_fd, -1, __ATOMIC_RELAXED);
    rtsp_wake_close(c->wake_fd);
    c->wake_fd = -1;
    zm_log_limit_flush(&s->log_limit);
    const peer_text peer(s);
    __log_info(RTSP_LOG_NAME, "RTSP session %i from %s:%u closed", s->session_id, peer.addr,
               peer.port);
    rtsp_write_lock_destroy(s);
    free(c->item);
}

// The request socket of a tunnel failed: the session goes on over its GET connection and
// waits for a new POST connection.
void drop_tunnel_request_socket(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    {
        // The server thread attaches a new POST connection under this lock when the slot is
        // empty. The slot is emptied only while it still holds the connection dropped here
        // (a new one attached meanwhile stays), and before that descriptor is closed, so that
        // a new connection given the same number is not taken for the old one.
        zmr::sm4_guard lock(&rtsp_sessions_sm4);
        int expected = c->sc;
        if (expected >= 0)
            __atomic_compare_exchange_n(&s->interface_socket, &expected, -1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE);
    }
    if (c->sc >= 0) {
#if ZMR_TLS
        if (s->tls) {
            zmr::write_guard lock(s);
            rtsp_tls_conn_detach(c->sc);
            c->tls = nullptr;
        }
#endif
        shutdown(c->sc, SHUT_RDWR);
        close(c->sc);
    }
    for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
        rtp_session_list_item_t *rtp = slot(s, i);
        if (rtp != nullptr && c->sc >= 0 && rtp->session.socket_rtcp == c->sc) rtp->session.socket_rtcp = -1;
    }
    c->sc = -1;
    // The next POST connection starts on a group boundary; bytes already decoded stay.
    rtsp_http_drop_partial_group(s);
    __log_info(RTSP_LOG_NAME, "RTSP session %i: Incoming socket closed", s->session_id);
}

// Whether the client's host was heard on the session's RTP socket. Until then the loop waits
// on that socket too, so that the client's first datagrams (sent to open a path through address
// translation, which may show another source port than the client named) teach the port at
// once. Afterwards it only reads the socket at each pass: a socket that a thread waits on costs
// every datagram sent from it a look at its waiters, and a client sends little there.
bool rtp_port_heard(const rtp_session_t &rtp) { return (rtp.endpoint_flags & 4) != 0; }

// Sockets of one wait: the wake descriptor, the request socket, the data socket when queued
// interleaved packets wait for room, a tunnel's GET connection for its close, and per UDP
// session its RTCP socket and its RTP socket (a client behind address translation shows its
// real RTP source port there).
struct wait_set {
    static constexpr unsigned int max_sessions = 3;
    pollfd fds[4 + 2 * max_sessions];
    nfds_t n = 0;
    int wake = -1;
    int request = -1;
    int data = -1;
    int get = -1;
    int rtcp[max_sessions] = {-1, -1, -1};
    int rtp[max_sessions] = {-1, -1, -1};

    int add(int fd, short events) {
        fds[n] = {fd, events, 0};
        return static_cast<int>(n++);
    }
    bool ready(int index) const {
        return index >= 0 && (fds[index].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) != 0;
    }
};

bool any_async_data(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    for (unsigned int i = 0; i < s->rtp_si_size; ++i)
        if (slot(s, i) != nullptr && rtp_has_async_data(slot(s, i)) > 0) return true;
    return false;
}

// Writes queued interleaved packets; false when the connection failed.
bool drain_async_data(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
#if ZMR_TLS
    if (c->tls != nullptr && rtsp_tls_conn_unsent(c->tls) > 0) {
        // Records the socket had no room for go first, before any queued plain bytes.
        const size_t before = rtsp_tls_conn_unsent(c->tls);
        int rc;
        {
            zmr::write_guard lock(s);
            rc = rtsp_tls_conn_flush(c->tls);
        }
        if (rc < 0) {
            __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: 'send' returns error", s->session_id);
            return false;
        }
        if (rtsp_tls_conn_unsent(c->tls) < before) c->queue_progress_ms = rtsp_monotonic_ms();
        if (rc > 0) return true;
    }
#endif
    for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
        rtp_session_list_item_t *rtp = slot(s, i);
        if (rtp == nullptr) continue;
        const int rc = rtp_send_async(c->data_sc, rtp);
        if (rc < 0) {
            if (rtsp_peer_departed(errno))
                __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: 'send' returns error", s->session_id);
            else
                __log_error(RTSP_LOG_NAME, "RTSP session %i: 'send' returns error", s->session_id);
            return false;
        }
        if (rc > 0) c->queue_progress_ms = rtsp_monotonic_ms();
    }
    return true;
}

// A client whose queued media has not moved for as long as the kernel lets data wait
// unacknowledged has stopped reading: its frames have been shed to the queue's half-second
// lag for all that time. True (after its line) when the connection must end. Looked at while
// something is queued; an empty queue counts as progress.
bool queue_stalled(rtsp_connection_t *c, bool queued) {
    const long long now = rtsp_monotonic_ms();
    if (!queued) {
        // The storage of queues that stayed empty for a while goes back (direct mode only: a
        // client whose socket was full for a moment would otherwise keep megabytes).
        if (c->queue_empty_ms == 0) c->queue_empty_ms = now;
        if (now - c->queue_empty_ms >= idle_queue_release_ms) {
            rtsp_srv_session_t *s = c->session;
            for (unsigned int i = 0; i < s->rtp_si_size; ++i) rtp_release_empty_queue(slot(s, i));
            c->queue_empty_ms = now;
        }
    } else {
        c->queue_empty_ms = 0;
    }
    if (!queued || c->queue_progress_ms == 0) {
        c->queue_progress_ms = now;
        return false;
    }
    if (now - c->queue_progress_ms < stalled_peer_timeout_ms) return false;
    __log_info(RTSP_LOG_NAME, "RTSP session %i: the client has read none of its queued media for %i s; session closed",
               c->session->session_id, stalled_peer_timeout_ms / 1000);
    return true;
}

// True while some RTP session of this connection sends over unicast UDP: the client's RTCP
// then shows that it is still there.
bool plays_unicast_udp(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    if (interleaved(s)) return false;
    for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
        rtp_session_list_item_t *rtp = slot(s, i);
        if (owned(c, rtp) && isMulticast(&rtp->session.rtp_endpoint) != 1) return true;
    }
    return false;
}

// True (after its line) when admission gave the session's place to a new connection.
bool evicted(const rtsp_srv_session_t *s) {
    if (__atomic_load_n(&s->evicted, __ATOMIC_RELAXED) == 0) return false;
    __log_info(RTSP_LOG_NAME, "RTSP session %i: evicted to admit a new connection; session closed", s->session_id);
    return true;
}

// The time-outs that a client cannot hold off by merely keeping its connection open. False
// (after the line that says why) when the session must close.
bool within_time_outs(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    if (evicted(s)) return false;
#if ZMR_TLS
    // A client that completed the handshake and says nothing leaves at the handshake's
    // deadline, as it would have had it stopped during the handshake.
    if (c->tls != nullptr && c->tls_deadline_ms > 0 && !rtsp_tls_conn_heard(c->tls) &&
        rtsp_monotonic_ms() >= c->tls_deadline_ms) {
        __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: no request after the TLS handshake; session closed",
                    s->session_id);
        return false;
    }
#endif
    const time_t now = zm_now();
    // Connections that never complete a request, or leave one (or an interleaved frame)
    // unfinished, would otherwise hold their admission slot for as long as they like.
    const time_t request_timeout = static_cast<time_t>(rtsp_get_request_timeout());
    if ((!c->completed_request && now - c->item->creation_time > request_timeout) ||
        (c->recv_param.state != rtsp_recv_none && now - c->message_start > request_timeout)) {
        __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: no complete request within %i seconds; session closed",
                    s->session_id, static_cast<int>(request_timeout));
        return false;
    }
    // Session liveness (RFC 2326 12.37): a client that plays over UDP keeps its session with
    // requests or RTCP reports; one that does not play, with requests. A client that plays
    // interleaved keeps it with its connection, whose loss ends the session anyway.
    const time_t session_timeout = static_cast<time_t>(rtsp_get_session_timeout());
    const time_t last_request = s->last_cmd_time;
    if (c->state == RTSP_conn_played) {
        if (!plays_unicast_udp(c)) return true;
        const time_t last = c->last_client_rtcp > last_request ? c->last_client_rtcp : last_request;
        if (now - last > session_timeout) {
            __log_debug(RTSP_LOG_NAME, 0,
                        "RTSP session %i: no request or RTCP report from the client for %i seconds; session closed",
                        s->session_id, static_cast<int>(session_timeout));
            return false;
        }
    } else if (s->rtp_si != nullptr && now - last_request > session_timeout) {
        __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: no request for %i seconds; session closed", s->session_id,
                    static_cast<int>(session_timeout));
        return false;
    } else if (s->rtp_si == nullptr && now - last_request > idle_request_seconds) {
        // Checked at every pass, not only after a quiet wait: a client that keeps sending
        // bytes that are never answered must not hold the connection open.
        __log_info(RTSP_LOG_NAME, "RTSP session %i timed out", s->session_id);
        return false;
    }
    return true;
}

// Milliseconds from now to the start of second `second` of zm_now()'s clock, at most `most`.
long ms_until_second(time_t second, time_t now, long most) {
    if (second <= now) return 0;
    if (second - now > most / 1000 + 1) return most;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long ms = static_cast<long>(second - now) * 1000L - static_cast<long>(ts.tv_nsec / 1000000);
    if (ms < 0) return 0;
    return ms < most ? ms : most;
}

// How long a connection that can be woken may wait before one of its time-outs, its media
// watch or its buffer release is due, at most `most` milliseconds. Everything else that must end
// its wait wakes it: a request, a report or a datagram on its sockets, an eviction (which shuts
// its socket down), a server stop or a reconfiguration (its wake descriptor). At hundreds of
// clients, looking twice a second whether something was due was a large part of the serving CPU.
long next_look_ms(rtsp_connection_t *c, long most) {
    rtsp_srv_session_t *s = c->session;
    const time_t now = zm_now();
    // The second at which each check first fires (they compare whole seconds with ">").
    time_t due = now + static_cast<time_t>(most / 1000 + 2);
    const auto take = [&due](time_t at) {
        if (at < due) due = at;
    };
    const auto request_timeout = static_cast<time_t>(rtsp_get_request_timeout());
    if (!c->completed_request) take(c->item->creation_time + request_timeout + 1);
    if (c->recv_param.state != rtsp_recv_none) take(c->message_start + request_timeout + 1);
    const auto session_timeout = static_cast<time_t>(rtsp_get_session_timeout());
    const time_t last_request = __atomic_load_n(&s->last_cmd_time, __ATOMIC_RELAXED);
    if (c->state == RTSP_conn_played) {
        if (plays_unicast_udp(c))
            take((c->last_client_rtcp > last_request ? c->last_client_rtcp : last_request) + session_timeout + 1);
        if (c->buffers_used && c->recv_param.state == rtsp_recv_none)
            take(last_request + static_cast<time_t>(rtsp_buffer_release_delay()));
    } else if (s->rtp_si != nullptr) {
        take(last_request + session_timeout + 1);
    } else {
        take(last_request + idle_request_seconds + 1);
    }
    long ms = ms_until_second(due, now, most);
    if (c->state == RTSP_conn_played && c->media_watched) {
        // The first moment at which the media has been still for more than its limit.
        const int32_t media_ms =
            static_cast<int32_t>(c->media_progress_ms + media_silence_ms + 1u - rtp_clock_ms());
        if (media_ms < ms) ms = media_ms > 0 ? media_ms : 0;
    }
    return ms;
}

// Reads what waits on the UDP sockets of this connection's sessions: RTCP reports (a report
// from the client's host shows that the client is still there) and datagrams on the RTP
// sockets: at once while the loop waits on them, else whatever came since the last pass.
void read_udp_sockets(rtsp_connection_t *c, const wait_set &w) {
    rtsp_srv_session_t *s = c->session;
    zmr::log_limit_scope limited(&s->log_limit);
    for (unsigned int i = 0; i < wait_set::max_sessions; ++i) {
        if (w.ready(w.rtcp[i]) && rtcp_read_packet(slot(s, i)) == 0) c->last_client_rtcp = zm_now();
        rtp_session_list_item_t *rtp = slot(s, i);
        if (w.ready(w.rtp[i]) || (w.rtp[i] < 0 && owned(c, rtp) && rtp_port_heard(rtp->session)))
            rtp_read_peer_addr(&rtp->session);
    }
}

// True when bytes wait on the socket.
bool input_waiting(int fd) {
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

#if ZMR_TLS
// True when request bytes wait to be received: decrypted ones on a TLS connection, else on the
// socket.
bool more_input(const rtsp_connection_t *c) {
    if (c->tls != nullptr) return rtsp_tls_conn_buffered(c->tls) > 0;
    return input_waiting(c->sc);
}

// Ciphertext that waits for room in the socket.
bool tls_unsent(const rtsp_connection_t *c) { return c->tls != nullptr && rtsp_tls_conn_unsent(c->tls) > 0; }

// Whether a readable TLS socket holds request bytes: the records that arrived are taken in,
// and a record not complete yet, or one without application bytes (a KeyUpdate), leaves
// nothing to receive, so that the receive step, which takes readiness for bytes, never
// sees an empty read that is no close. A close or an error is left for the receive step.
bool tls_input_ready(rtsp_connection_t *c) {
    char byte;
    ssize_t n;
    int err;
    {
        zmr::write_guard lock(c->session);
        n = rtsp_tls_conn_recv(c->tls, &byte, 1, 1);
        err = errno;
    }
    return !(n < 0 && err == EAGAIN);
}

// Runs the server handshake of a connection that arrived on a TLS port, on this thread,
// within the handshake deadline counted from the accept. A server stop or an eviction (which
// shuts the socket down) ends it early. False when the connection must close.
bool tls_handshake(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    const uint32_t elapsed = static_cast<uint32_t>(rtsp_monotonic_ms()) - s->admitted_ms;
    c->tls_deadline_ms = rtsp_monotonic_ms() + rtsp_tls_handshake_timeout_ms - static_cast<long long>(elapsed);
    if (rtsp_tls_conn_attach(c->sc) != 0) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: can't start TLS: %s", s->session_id, error_text().text);
        return false;
    }
    c->tls = rtsp_tls_conn_of(c->sc);
    for (;;) {
        short events = 0;
        int rc;
        {
            zmr::write_guard lock(s);
            rc = rtsp_tls_conn_handshake(c->tls, &events);
        }
        if (rc == 1) return true;
        if (rc < 0) {
            __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: TLS handshake failed", s->session_id);
            return false;
        }
        const long long left = c->tls_deadline_ms - rtsp_monotonic_ms();
        if (left <= 0) {
            __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: TLS handshake not complete in time", s->session_id);
            return false;
        }
        if (rtsp_get_state() != 1 || evicted(s)) return false;
        pollfd fds[2] = {{c->sc, events, 0}, {c->wake_fd, POLLIN, 0}};
        const int ready = poll(fds, c->wake_fd >= 0 ? 2 : 1, static_cast<int>(left < max_wait_ms ? left : max_wait_ms));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && c->wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) rtsp_wake_drain(c->wake_fd);
    }
}
#endif

// One pass of the loop; false when the session must close.
bool run_pass(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    const int send_errors = __atomic_load_n(&s->tcp_send_error_count, __ATOMIC_RELAXED);
    if (send_errors > max_tcp_send_errors) {
        rtsp_trace("%s:%s:%d tcp_send_error_count %d so break\n", source_file, loop_function, __LINE__,
                   send_errors);
        return false;
    }
    if (c->state == RTSP_conn_played && !watch_media(c)) return false;
    if (!watch_description(c)) return false;
    if (!within_time_outs(c)) return false;
    adopt_reopened_socket(c);

    // Connections that serve UDP and can be woken wait until something is due; the others
    // look at least twice a second.
    const bool sleeps_long = c->wake_fd >= 0 && !interleaved(s) && !tunnelled(s);
    long timeout_ms = rtcp_schedule_ms(c, sleeps_long);
#if ZMR_TLS
    // Decrypted bytes already waiting are received without a wait, as a tunnel's decoded ones.
    const bool tls_buffered = c->tls != nullptr && rtsp_tls_conn_buffered(c->tls) > 0;
    if (c->tls != nullptr && c->tls_deadline_ms > 0 && !rtsp_tls_conn_heard(c->tls)) {
        const long long left = c->tls_deadline_ms - rtsp_monotonic_ms();
        if (left < timeout_ms) timeout_ms = left > 0 ? static_cast<long>(left) : 0;
    }
    const bool decoded_pending = s->decoded_pos > 0 || tls_buffered;
#else
    const bool decoded_pending = s->decoded_pos > 0;
#endif
    wait_set w;
    if (!decoded_pending) {
        if (c->sc >= 0) w.request = w.add(c->sc, POLLIN);
        // A tunnel's client says nothing on its GET connection; it becomes readable when
        // the client leaves.
        if (tunnelled(s) && c->data_sc >= 0 && c->data_sc != c->sc) w.get = w.add(c->data_sc, POLLIN);
        if (interleaved(s)) {
            if (c->state == RTSP_conn_played) {
                // With nothing queued the loop looks again after 10 ms, so that records the frame
                // threads queue in copy mode go out promptly. In direct mode the frame threads
                // write the connection themselves and queue only behind records left from copy
                // mode, or what a full socket had no room for (they wake this loop then through
                // its wake descriptor), which this loop writes out at its next pass: the 10 ms wake-ups (a
                // hundred a second per client, and even ten a second cost a quarter of the
                // serving CPU at 200 clients) would only burn CPU, so the usual wait applies.
                // A switch to copy mode is noticed at the next pass, within half a second; a
                // real-time stream queues less than that meanwhile, so the queue's half-second
                // lag rule sheds nothing, and a switch back to direct mode before that pass
                // queues the packets behind the older ones, so that the stream stays in order.
#if ZMR_TLS
                const bool queued = any_async_data(c) || tls_unsent(c);
#else
                const bool queued = any_async_data(c);
#endif
                if (queue_stalled(c, queued)) return false;
                if (queued)
                    w.data = w.add(c->data_sc, POLLOUT);
                else if (__atomic_load_n(&g_rtsp_tcp_copy, __ATOMIC_RELAXED) != 0)
                    timeout_ms = interleaved_idle_wait_ms;
            }
        } else {
            for (unsigned int i = 0; i < s->rtp_si_size && i < wait_set::max_sessions; ++i) {
                rtp_session_list_item_t *rtp = slot(s, i);
                if (!owned(c, rtp)) continue;
                // Only the session's own UDP sockets: the RTSP connection is read by the
                // receive step alone, which never blocks on it.
                const auto udp = [c](int fd) { return fd >= 0 && fd != c->sc && fd != c->data_sc; };
                if (udp(rtp->session.socket_rtcp)) w.rtcp[i] = w.add(rtp->session.socket_rtcp, POLLIN);
                if (udp(rtp->session.socket_rtp) && !rtp_port_heard(rtp->session))
                    w.rtp[i] = w.add(rtp->session.socket_rtp, POLLIN);
            }
        }
#if ZMR_TLS
        // Records a reply or a report left unsent go out when the socket has room.
        if (w.data < 0 && tls_unsent(c)) w.data = w.add(c->data_sc, POLLOUT);
#endif
        const long most = sleeps_long ? next_look_ms(c, timeout_ms) : max_wait_ms;
        if (timeout_ms > most) timeout_ms = most;
        if (c->wake_fd >= 0) w.wake = w.add(c->wake_fd, POLLIN);

        if (w.n == 0) {
            Sleep(static_cast<unsigned int>(timeout_ms));
            return true;
        }
        const int ready = poll(w.fds, w.n, static_cast<int>(timeout_ms));
        if (ready < 0) {
            if (errno == EINTR) return true;
            __log_error(RTSP_LOG_NAME, "RTSP session %i: 'select' returns error: %s", s->session_id,
                        error_text().text);
            return false;
        }
        // Woken: the next pass looks at what changed.
        if (w.ready(w.wake)) rtsp_wake_drain(c->wake_fd);
        if (ready == 0 && !interleaved(s)) {
            read_udp_sockets(c, w);
            for (unsigned int i = 0; i < s->rtp_si_size; ++i)
                if (owned(c, slot(s, i)) && slot(s, i)->session.socket_rtcp >= 0)
                    clean_member_list(&slot(s, i)->session);
            if (zm_now() - s->last_cmd_time > idle_request_seconds &&
                c->state != RTSP_conn_played && s->rtp_si == nullptr) {
                __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i timed out", s->session_id);
                return false;
            }
            return true;
        }
        read_udp_sockets(c, w);
        if (w.ready(w.data) && !drain_async_data(c)) return false;
        if (w.ready(w.get) && rtsp_http_get_closed(c->data_sc)) {
            __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: outgoing tunnel connection closed", s->session_id);
            return false;
        }
    }

    if (!w.ready(w.request) && !decoded_pending) return true;
#if ZMR_TLS
    // Bytes already decrypted or decoded are received first; only a readable socket is looked
    // at for a whole record.
    if (c->tls != nullptr && !decoded_pending && !tls_input_ready(c)) return true;
#endif

    const rtsp_recv_state before = c->recv_param.state;
    int rc;
    {
        // Whatever the client sends (frames, framing errors, reports) logs through its limiter.
        zmr::log_limit_scope limited(&s->log_limit);
        rc = rtsp_receive(c->request, RTSP_RECV_BUFFER_SIZE, s, &c->recv_param);
        // A request header is received one byte per call. The bytes that have arrived already
        // are taken in the same pass rather than one wait per byte: a client's request is
        // served at once, also while other connections keep the machine busy.
        for (int n = 0; rc == 0 && n < RTSP_RECV_BUFFER_SIZE && c->recv_param.state == rtsp_recv_cmd_hdr &&
#if ZMR_TLS
                        s->data_socket < 0 && more_input(c);
#else
                        s->data_socket < 0 && input_waiting(c->sc);
#endif
             ++n)
            rc = rtsp_receive(c->request, RTSP_RECV_BUFFER_SIZE, s, &c->recv_param);
    }
    // A message begins: the first byte of a request or frame, or the rest of a too long body
    // that is skipped after its request.
    if (c->recv_param.state != rtsp_recv_none && (before == rtsp_recv_none || rc == 1))
        c->message_start = zm_now();
    if (rc < 0) {
        const int err = errno;
        if (evicted(s)) return false;
        if (c->sc == c->data_sc) {
            // A client that closed (errno 0) or reset its connection has left. Framing errors
            // have logged their own line already; anything else is a fault.
            if (err == 0 || rtsp_peer_departed(err))
                __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: error on data connection", s->session_id);
            else
                __log_error(RTSP_LOG_NAME, "RTSP session %i: error on data connection", s->session_id);
            return false;
        }
        drop_tunnel_request_socket(c);
        return true;
    }
    if (rc == 0) return true;
    // Only a request that is answered counts as the client's activity (the handler notes it):
    // empty lines and texts that are not requests keep no time-out from firing.
    c->response[0] = '\0';
    c->sdp[0] = '\0';
    c->buffers_used = 1;
    return rtsp_handle_request(c) >= 0;
}

// Once the connection plays, its set-up is over: later requests are rare (keep-alives,
// TEARDOWN), and the buffers' pages would otherwise stay resident for the whole session for
// nothing. They are given back once the connection has played without a request for the
// release delay, unless the start of the next request is already held in them.
void settle_buffers(rtsp_connection_t *c) {
    if (!c->buffers_used || c->state != RTSP_conn_played || c->recv_param.state != rtsp_recv_none) return;
    const time_t idle = zm_now() - __atomic_load_n(&c->session->last_cmd_time, __ATOMIC_RELAXED);
    if (idle < static_cast<time_t>(rtsp_buffer_release_delay())) return;
    rtsp_connection_release_buffers(c);
    c->buffers_used = 0;
}

// Closes a session whose working state could not be allocated.
__attribute__((noinline)) void close_without_memory(rtsp_session_list_item_t *item) {
    rtsp_connection_t c{};
    c.item = item;
    c.session = &item->session;
    c.sc = c.data_sc = load_interface_socket(&item->session);
    c.wake_fd = -1;
    __log_error(RTSP_LOG_NAME, "RTSP session %i: out of memory", item->session.session_id);
    close_session(&c);
}

struct connection_free {
    void operator()(rtsp_connection_t *c) const { rtsp_connection_free(c); }
};

ZMR_CATCHES_FORCED_UNWIND void run_connection(rtsp_session_list_item_t *item) {
    rtsp_srv_session_t *s = &item->session;
    // Release the creator's reference to this thread's handle. The field keeps its value, so
    // the session counts as having a thread until it is freed. The server stores the handle
    // under the registry lock; reading it under the same lock sees the stored value.
    HANDLE self;
    {
        zmr::sm4_guard lock(&rtsp_sessions_sm4);
        self = item->thread;
    }
    CloseHandle(self);

    // The working state stays off the thread's stack: its 13 KB of buffers in a mapping of
    // their own, its fields on the heap. The fields are allocated here, by the connection
    // thread, whose first allocation this is: they share the first page of the thread's own
    // malloc arena with the arena's bookkeeping and the few small records SETUP allocates.
    std::unique_ptr<rtsp_connection_t, connection_free> conn(rtsp_connection_new());
    if (!conn) {
        close_without_memory(item);
        return;
    }
    rtsp_connection_t *c = conn.get();
    c->item = item;
    c->session = s;
    c->wake_fd = rtsp_wake_open();
    __atomic_store_n(&s->wake_fd, c->wake_fd, __ATOMIC_RELAXED);  // no session is registered yet

    // Every line at informational priority or more urgent that the connection logs, its
    // requests' included, and the runtime's line when the thread ends, passes the limit of
    // the client's address: a client cannot flood the log however fast it sends or
    // reconnects. The lines of its packets pass the connection's limiter as well.
    zm_log_source_set_current(zm_log_source_of(reinterpret_cast<const sockaddr *>(&s->client)));
    c->sc = load_interface_socket(s);
    c->data_sc = s->data_socket >= 0 ? s->data_socket : c->sc;
#if ZMR_TLS
    if (s->tls) c->tls = rtsp_tls_conn_of(c->sc);  // a tunnel's POST; rtsps:// attaches below
#endif
    rtsp_set_socket_options(c->sc, c->data_sc, s);
    __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: sc %i, data_sc %i", s->session_id, c->sc,
                c->data_sc);

    char label[sizeof s->log_limit.label];
    snprintf(label, sizeof label, "RTSP session %i", s->session_id);
    zm_log_limit_init(&s->log_limit, label);
    c->state = RTSP_conn_idle;
    c->cseq = -1;
    c->last_select_seconds = -1;
    c->recv_param.state = rtsp_recv_none;
    c->recv_param.recv_rtcp_channel = static_cast<unsigned int>(-1);
    c->recv_param.recv_cmd_body_ptr = c->request;
    __atomic_store_n(&s->last_cmd_time, zm_now(), __ATOMIC_RELAXED);  // the server thread reads it
    __atomic_store_n(&s->tcp_send_error_count, 0, __ATOMIC_RELAXED);
#if ZMR_TLS
    // An rtsps:// connection shakes hands here; the halves of a tunnel over HTTPS come
    // with theirs done.
    if (s->tls && !tunnelled(s) && !tls_handshake(c)) {
        close_session(c);
        return;
    }
#endif

    try {
        while (rtsp_get_state() == 1 && c->state != RTSP_conn_closing) {
            if (!run_pass(c)) break;
            settle_buffers(c);
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: unexpected error; session closed",
                    s->session_id);
    }
    close_session(c);
}

}  // namespace

void rtsp_set_socket_options(int sc, int data_sc, rtsp_srv_session_t *rtsp_session) {
    const peer_text peer(rtsp_session);
    __log_info(RTSP_LOG_NAME, "RTSP session %i from %s:%u: started", rtsp_session->session_id, peer.addr, peer.port);
    if (sc >= 0) rtsp_apply_socket_options(sc, rtsp_session);
    // A tunnel's GET connection carries the replies and the media: it needs the same
    // detection of a vanished or stalled client, and no Nagle delay.
    if (data_sc >= 0 && data_sc != sc) rtsp_apply_socket_options(data_sc, rtsp_session);
}

void rtsp_apply_socket_options(int sc, rtsp_srv_session_t *rtsp_session) {
    const peer_text peer(rtsp_session);
    const int id = rtsp_session->session_id;
    struct option {
        int level;
        int name;
        int value;
        const char *text;
    };
    const option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPCNT, keepalive_count, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_seconds, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_seconds, "TCP_KEEPINTVL"},
        // Interleaved RTP goes out packet by packet: without this, the last packets of a
        // frame can wait for the client's delayed acknowledgement (about 40 ms).
        {IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
        // A client that stops reading closes its receive window, and keep-alive probing does
        // not start while data waits. The kernel then takes the media into a send buffer it
        // grows up to megabytes, so writes keep succeeding for a minute or more at a camera's
        // rates, and every success resets the failed-write count that would end the
        // connection. With this, data that waits unacknowledged (or untransmitted behind a
        // closed window) for 20 s ends the connection, and the next write fails.
        {IPPROTO_TCP, TCP_USER_TIMEOUT, stalled_peer_timeout_ms, "TCP_USER_TIMEOUT"},
    };
    for (const option &o : options) {
        if (setsockopt(sc, o.level, o.name, &o.value, sizeof o.value) < 0)
            __log_error(RTSP_LOG_NAME, "RTSP session %i from %s:%u: Can't set %s option: %s", id,
                        peer.addr, peer.port, o.text, error_text().text);
    }
}

int rtsp_connection(void *arg) {
    if (arg == nullptr) {
        __log_error(RTSP_LOG_NAME, "No rtsp connection description");
        return 0;
    }
    run_connection(static_cast<rtsp_session_list_item_t *>(arg));
    return 0;
}
