// Client and stream-session objects of the client layer and their receiving threads: RTP and
// RTCP over a UDP port pair (RFC 3550 11), and RTP taken from the interleaved packet queue
// (RFC 2326 10.12). Only the peer's address (and, once seen, its ports) is accepted.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cxxabi.h>

#include "net/socket.h"
#include "rtsp_client/rtsp_client.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/thread_glue.h"

namespace {

// Binding a client object creates its one session and starts either an RTP and an RTCP thread on a
// socket pair or a single thread fed by a packet queue. RTP from both routes ends in deliver,
// which parses the header, updates the translator and calls the host's callback; sender reports
// only leave their times in the translator. Threads stop through atomic flags, and each holds a
// reference to the client, so sockets, session and queue outlive a slow thread. The order is new,
// bind, optional queueing, then unbind, which gives up the caller's reference.
constexpr const char *log_name = "RTSP client";
// Threads look at their stop flag at least this often, even when no wake-up reaches them.
constexpr int wake_check_ms = 200;
constexpr int receive_buffer_size = 65536;
constexpr int error_text_size = 128;
constexpr uint8_t rtcp_sender_report = 200;

// Sums over all sessions, counted next to the per-session counters, so they remain readable after
// a session has been freed.
std::atomic<uint32_t> total_delivered{0}, total_foreign{0}, total_malformed{0}, total_queue_dropped{0};

// The counters are plain integers in a struct shared with C, so the atomicity comes from the
// builtin. Relaxed order is enough because no other data is published through a counter.
void bump(uint32_t *counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

// The acquire load pairs with the release store in stop_threads.
bool session_running(const rtsp_session_t *s) { return __atomic_load_n(&s->started, __ATOMIC_ACQUIRE) != 0; }
bool client_running(const rtsp_client_t *c) { return __atomic_load_n(&c->bContinue, __ATOMIC_ACQUIRE) != 0; }

// Call this only while another reference is known to exist; a count that has reached zero has
// already led to destroy.
void client_ref(rtsp_client_t *c) { __atomic_add_fetch(&c->refs, 1, __ATOMIC_ACQ_REL); }

// Clears the handle after closing, so a repeated call does nothing. It may log server_name, so
// destroy must call it before freeing that string.
void close_event(rtsp_client_t *c, HANDLE *h) {
    if (*h == nullptr) return;
    if (CloseHandle(*h) != 1) rtsp_debug(3, "rtsp_term(%s): Can't free event resources", c->server_name);
    *h = nullptr;
}

// Releases the objects; runs once, when the last reference goes.
void destroy(rtsp_client_t *c) {
    // The sockets are closed here and not in stop_threads: a thread that outlived the join may
    // still poll them, and a closed descriptor number could by then belong to another connection.
    // The same holds for hEventRecv and the queue below.
    rtsp_session_t *s = c->session;
    if (s != nullptr) {
        if (s->sock_dat >= 0) close(s->sock_dat);
        if (s->sock_rtcp >= 0) close(s->sock_rtcp);
        free(s);
    }
    close_event(c, &c->hEventResp);
    close_event(c, &c->hEventResp2);
    close_event(c, &c->hEventRecv);
    rtsp_packet_queue_free(&c->recv_queue);
    DeleteCriticalSection(&c->cs_recv);
    DeleteCriticalSection(&c->cs_send);
    DeleteCriticalSection(&c->cs_request);
    // The session's stream pointer points into this description, so the two have to go together.
    sdp_desc_free(c->describe);
    free(c->server_name);
    free(c);
}

// The acquire-release decrement makes the writes of every earlier holder visible to the one that
// reaches zero and destroys. The caller must not touch the client, or its session, afterwards.
void client_unref(rtsp_client_t *c) {
    if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL) == 0) destroy(c);
}

// The peer as an IPv6 address (IPv4 in mapped form); family 0 when the text is neither.
sockaddr_in6 parse_peer(const char *text) {
    // The zeroed start matters twice: family 0 is the result for unreadable text, and a mapped
    // IPv4 address needs bytes 0 to 9 to be zero before the two 0xff bytes and the four address
    // bytes.
    sockaddr_in6 a{};
    in_addr v4{};
    if (inet_pton(AF_INET6, text, &a.sin6_addr) == 1) {
        a.sin6_family = AF_INET6;
    } else if (inet_pton(AF_INET, text, &v4) == 1) {
        a.sin6_family = AF_INET6;
        a.sin6_addr.s6_addr[10] = 0xff;
        a.sin6_addr.s6_addr[11] = 0xff;
        memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
    }
    return a;
}

// Accepts a datagram from `from` when it comes from the peer's address and from the port
// latched by the first accepted datagram of this socket.
bool accept_sender(rtsp_session_t *s, const sockaddr_storage &from, uint16_t *latched_port) {
    // Both sides are compared in IPv6 form, so a peer given as IPv4 text matches whether the
    // datagram arrives on an IPv4 or a dual-stack IPv6 socket. With a peer of family 0 the address
    // test is skipped and only the port latch restricts senders.
    const sockaddr_in6 &peer = s->owner->peer;
    sockaddr_in6 src{};
    if (from.ss_family == AF_INET6) {
        memcpy(&src, &from, sizeof src);
    } else if (from.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&from);
        src.sin6_family = AF_INET6;
        src.sin6_addr.s6_addr[10] = 0xff;
        src.sin6_addr.s6_addr[11] = 0xff;
        memcpy(&src.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
        src.sin6_port = v4->sin_port;
    } else {
        return false;
    }
    if (peer.sin6_family == AF_INET6 && memcmp(&peer.sin6_addr, &src.sin6_addr, sizeof src.sin6_addr) != 0)
        return false;
    const uint16_t port = ntohs(src.sin6_port);
    // Zero means that no port is latched yet. For example, a first datagram from port 5004 stores
    // 5004, and a later one from 5006 is refused. The separate load and store cannot race, since
    // each latch is written by just one thread: the RTP loop or the RTCP loop.
    uint16_t known = __atomic_load_n(latched_port, __ATOMIC_ACQUIRE);
    if (known == 0) {
        __atomic_store_n(latched_port, port, __ATOMIC_RELEASE);
        return true;
    }
    return known == port;
}

// Parses one RTP packet and hands its payload to DataRecv while the session runs.
void deliver(rtsp_session_t *s, uint8_t *pkt, size_t size) {
    rtp_header_info_t h;
    if (rtp_parse_header(pkt, size, &h) != 0) {
        bump(&s->counters.malformed);
        ++total_malformed;
        return;
    }
    rtsp_translator_t &t = s->translator;
    // Only the described stream: its payload type, and the SSRC its first packet carried
    // (RFC 3550 8.2). Anything else that reaches the port is not the peer's talk.
    const int described_pt = s->stream != nullptr ? s->stream->payload_type : -1;
    if ((described_pt >= 0 && h.payload_type != described_pt) || (t.peer_ssrc_known != 0 && h.ssrc != t.peer_ssrc)) {
        bump(&s->counters.foreign);
        ++total_foreign;
        return;
    }
    if (t.peer_ssrc_known == 0) {
        t.peer_ssrc = h.ssrc;
        t.peer_ssrc_known = 1;
    }
    int deltats = 0;
    if (!t.InitBaseSeq) {
        t.InitBaseSeq = 1;
        t.base_seq = h.sequence;
    } else {
        deltats = static_cast<int>(h.timestamp - t.last_timestamp);
    }
    t.max_seq = h.sequence;
    t.last_timestamp = h.timestamp;
    // A packet without payload (a keep-alive or a hole punch) carries nothing for the host.
    if (h.payload_size == 0 || !session_running(s) || s->DataRecv == nullptr) return;
    const uint64_t ntp = __atomic_load_n(&t.LastNtpTime, __ATOMIC_ACQUIRE);
    ++s->packet;
    bump(&s->counters.delivered);
    ++total_delivered;
    s->DataRecv(s->owner, s->stream_param.user_data, s->stream, reinterpret_cast<char *>(pkt + h.payload_offset),
                static_cast<int>(h.payload_size), h.timestamp, ntp, deltats, ntp != 0 ? 1 : 0, h.marker, s->packet);
}

// Waits until `fd` is readable or the check interval passed; false on a failed wait.
bool wait_readable(int fd) {
    // A timeout also returns true. The caller's non-blocking read then fails, and its loop comes
    // round to test the stop flag.
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, wake_check_ms);
    return r >= 0 || errno == EINTR;
}

// One datagram from `fd` into buf (room size; longer ones come back as size + 1).
ssize_t receive_datagram(int fd, uint8_t *buf, size_t size, sockaddr_storage *from) {
    socklen_t len = sizeof *from;
    // MSG_DONTWAIT keeps a wake-up without data from blocking the thread. With MSG_TRUNC, Linux
    // reports the datagram's real length even when it was cut: 9000 bytes read into room for 8192
    // return 9000, which is how callers recognise an oversized one.
    return recvfrom(fd, buf, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr *>(from), &len);
}

// Runs a thread's loop and gives back the reference that start_thread took for it, on each way
// out. The log line comes before the release because server_name may be freed with the client.
template <typename Body>
ZMR_CATCHES_FORCED_UNWIND int guarded_thread(rtsp_client_t *c, Body body) {
    try {
        body();
    } catch (abi::__forced_unwind &) {
        // Thread cancellation in glibc unwinds the stack with this exception. It must be rethrown,
        // as swallowing it aborts the process, so the reference is dropped first.
        client_unref(c);
        throw;
    } catch (...) {
        __log_error(log_name, "receiving thread of %s: unexpected error", c->server_name);
    }
    client_unref(c);
    return 0;
}

// Ends when the session stops or poll fails. Foreign, oversized and unparsable datagrams are
// counted and skipped, so bad input does not end the thread.
void rtp_loop(rtsp_session_t *s) {
    auto *buf = static_cast<uint8_t *>(malloc(RTSP_MAX_PACKET));
    if (buf == nullptr) {
        __log_error(log_name, "RTP thread of %s: out of memory", s->owner->server_name);
        return;
    }
    while (session_running(s) && wait_readable(s->sock_dat)) {
        sockaddr_storage from{};
        const ssize_t n = receive_datagram(s->sock_dat, buf, RTSP_MAX_PACKET, &from);
        // The flag is tested again because the shutdown in stop_threads wakes poll too, and that
        // read can return 0 bytes, which would otherwise be counted as a packet.
        if (n < 0 || !session_running(s)) continue;
        if (!accept_sender(s, from, &s->peer_rtp_port)) {
            ++total_foreign;
            // Only the session's first foreign datagram is logged, so a stream of them cannot
            // flood the log.
            if (__atomic_add_fetch(&s->counters.foreign, 1, __ATOMIC_RELAXED) == 1) {
                char sender[INET6_ADDRSTRLEN] = "";
                const auto *a = reinterpret_cast<const sockaddr_in6 *>(&from);
                if (from.ss_family == AF_INET6) inet_ntop(AF_INET6, &a->sin6_addr, sender, sizeof sender);
                __log_warning(log_name, "RTP for %s from [%s]:%u dropped: not the client's address or port",
                              s->owner->server_name, sender, static_cast<unsigned int>(ntohs(a->sin6_port)));
            }
            continue;
        }
        if (n > RTSP_MAX_PACKET) {
            bump(&s->counters.malformed);
            ++total_malformed;
            continue;
        }
        deliver(s, buf, static_cast<size_t>(n));
    }
    free(buf);
}

// Reads the peer's RTCP; a sender report (RFC 3550 6.4.1) gives the NTP and RTP times that
// pair the stream's timestamps with wall-clock time.
void rtcp_loop(rtsp_session_t *s) {
    // Room for one Ethernet-sized datagram; a longer one is counted as RTCP but not evaluated.
    uint8_t buf[1500];
    while (session_running(s) && wait_readable(s->sock_rtcp)) {
        sockaddr_storage from{};
        const ssize_t n = receive_datagram(s->sock_rtcp, buf, sizeof buf, &from);
        if (n < 0 || !session_running(s)) continue;
        if (!accept_sender(s, from, &s->peer_rtcp_port)) {
            bump(&s->counters.foreign);
            ++total_foreign;
            continue;
        }
        bump(&s->counters.rtcp);
        // Twenty bytes reach exactly to the end of the fields read here: header and SSRC in bytes
        // 0 to 7, NTP time in 8 to 15, RTP time in 16 to 19. Only the first packet of a compound
        // datagram is examined, which is where a sender report stands.
        if (n >= 20 && n <= static_cast<ssize_t>(sizeof buf) && (buf[0] >> 6) == 2 && buf[1] == rtcp_sender_report) {
            uint64_t ntp = 0;
            for (int i = 8; i < 16; ++i) ntp = ntp << 8 | buf[i];
            const uint32_t rtp_ts = static_cast<uint32_t>(buf[16]) << 24 | static_cast<uint32_t>(buf[17]) << 16 |
                                    static_cast<uint32_t>(buf[18]) << 8 | buf[19];
            // Stored before the NTP time, whose release store publishes it: a reader that acquires
            // the new NTP time also sees this RTP time or a later one.
            __atomic_store_n(&s->translator.LastSRRtpTs, rtp_ts, __ATOMIC_RELAXED);
            __atomic_store_n(&s->translator.LastNtpTime, ntp, __ATOMIC_RELEASE);
        }
    }
}

// Sleeps on the event, then drains the queue completely before sleeping again.
void interleaved_loop(rtsp_client_t *c) {
    auto *buf = static_cast<uint8_t *>(malloc(RTSP_MAX_PACKET));
    if (buf == nullptr) {
        __log_error(log_name, "RTSP thread of %s: out of memory", c->server_name);
        return;
    }
    while (client_running(c)) {
        WaitForSingleObject(c->hEventRecv, wake_check_ms);
        while (client_running(c)) {
            int n;
            {
                zmr::cs_guard lock(&c->cs_recv);
                n = rtsp_packet_queue_pop(&c->recv_queue, buf, RTSP_MAX_PACKET);
                // Reset under the same lock under which rtsp_client_queue_packet pushes and sets.
                // Outside it, a packet queued between the empty pop and the reset would lose its
                // wake-up and wait for the next timed check.
                if (n == 0) ResetEvent(c->hEventRecv);
            }
            if (n == 0) break;
            // Delivered after the lock is released, so a slow callback does not hold up the thread
            // that queues packets. A negative length is a dropped packet, and the loop goes on to
            // the next.
            if (n > 0 && c->session != nullptr) deliver(c->session, buf, static_cast<size_t>(n));
        }
    }
    free(buf);
}

// Starts one receiving thread holding its own reference to the client; null on failure.
HANDLE start_thread(rtsp_client_t *c, void *arg, rtsp_thread_routine_t routine) {
    // Taken before the thread exists, because a new thread may finish and drop its reference
    // before rtsp_create_thread even returns.
    client_ref(c);
    HANDLE h = rtsp_create_thread(arg, routine, nullptr, RTSP_THR_CLNT);
    if (h == nullptr) client_unref(c);
    return h;
}

// Stops and joins the threads of `c` (bounded); returns how many still run.
int stop_threads(rtsp_client_t *c) {
    // Works on a partly bound client too: missing sockets, events and threads are skipped. All
    // flags are cleared and all wake-ups sent before the first wait, so the threads wind down in
    // parallel.
    rtsp_session_t *s = c->session;
    if (s != nullptr) {
        __atomic_store_n(&s->status, RTSP_STREAM_UNBOUND, __ATOMIC_RELAXED);
        __atomic_store_n(&s->started, 0, __ATOMIC_RELEASE);
        // Wakes a thread blocked on the socket at once (also for an unconnected UDP socket on
        // Linux); elsewhere the thread notices the flag within its check interval.
        if (s->sock_dat >= 0) shutdown(s->sock_dat, SHUT_RDWR);
        if (s->sock_rtcp >= 0) shutdown(s->sock_rtcp, SHUT_RDWR);
    }
    __atomic_store_n(&c->bContinue, 0, __ATOMIC_RELEASE);
    if (c->hEventRecv != nullptr) SetEvent(c->hEventRecv);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto remaining_ms = [&start] {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        // One deadline serves all joins. If the first wait takes 700 ms, the next gets at most
        // 300, and once 1000 ms are spent the rest are only polled with 0.
        return spent >= RTSP_CLIENT_JOIN_MS ? 0 : static_cast<int>(RTSP_CLIENT_JOIN_MS - spent);
    };
    struct {
        HANDLE *h;
        const char *what;
    } threads[] = {{s != nullptr ? &s->hDatRcv : nullptr, "Can't free RTP thread resources"},
                   {s != nullptr ? &s->hRtcp : nullptr, "Can't free RTCP thread resources"},
                   {&c->hRtsp, "Can't free RTSP thread resources"}};
    int lingering = 0;
    for (auto &t : threads) {
        if (t.h == nullptr || *t.h == nullptr) continue;
        if (rtsp_thread_wait_exit(*t.h, remaining_ms()) != 0) ++lingering;
        // The handle is closed even if its thread still runs; that thread depends on its client
        // reference, not on the handle. The cleared field keeps a later call from waiting or
        // closing again.
        if (CloseHandle(*t.h) != 1) rtsp_debug(3, "%s", t.what);
        *t.h = nullptr;
    }
    if (lingering > 0)
        __log_error(log_name,
                    "%d receiving thread(s) of %s did not end within %d ms; the last one releases the objects",
                    lingering, c->server_name, RTSP_CLIENT_JOIN_MS);
    return lingering;
}

}  // namespace

extern "C" {

void rtsp_debug(int level, const char *fmt, ...) {
    va_list ap;
    // Level 0 maps to log level 4, and levels 1, 2 and 3 to 7, 8 and 9.
    va_start(ap, fmt);
    // Level 0 carries the layer's errors and notable events; higher levels are details.
    __log_print(log_name, level == 0 ? 4 : 7 + (level > 1 ? level - 1 : 0), fmt, ap);
    va_end(ap);
}

// Zeroed memory gives null handles, no session and a stopped state. An unusable description does
// not fail the call; it leaves describe null, and rtsp_client_bind refuses such a client.
rtsp_client_t *rtsp_client_new(const rtsp_param_t *param, const char *sdp) {
    if (param == nullptr) return nullptr;
    auto *c = static_cast<rtsp_client_t *>(calloc(1, sizeof(rtsp_client_t)));
    if (c == nullptr) return nullptr;
    c->in_param = *param;
    c->in_param.url[sizeof c->in_param.url - 1] = '\0';
    // Zero is a valid descriptor number, so "no socket" has to be set explicitly.
    c->sock_tcp = -1;
    c->server_name = strdup(c->in_param.url);
    if (c->server_name == nullptr) {
        free(c);
        return nullptr;
    }
    InitializeCriticalSection(&c->cs_recv);
    InitializeCriticalSection(&c->cs_send);
    InitializeCriticalSection(&c->cs_request);
    c->describe = sdp_desc_parse(sdp);
    c->peer = parse_peer(c->server_name);
    c->refs = 1;
    c->status = 0;
    return c;
}

rtsp_session_t *rtsp_client_bind(rtsp_client_t *c, prtsp_stream_param_t psparam, uint32_t ssrc) {
    if (c == nullptr || psparam == nullptr || c->session != nullptr) return nullptr;
    if (c->describe == nullptr || c->describe->stream_count < 1) return nullptr;
    const bool udp = psparam->i_multicast == 0 && psparam->mode == mode_RTP_AVP;
    int sock_dat = -1;
    int sock_rtcp = -1;
    if (udp) {
        // Like the media sessions' pairs: a random even port unless a port was asked for.
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(static_cast<uint16_t>(psparam->client_port));
        char error[error_text_size] = "";
        const int port = rtp_sock_open_rtp_pair(&sock_dat, &sock_rtcp, 0, psparam->client_port > 0 ? &local : nullptr,
                                                error, sizeof error);
        if (port < 0 || port > 65534) {
            rtsp_debug(0, "error: Sending SETUP to %s failed to find port\n", c->server_name);
            if (port >= 0) {
                close(sock_dat);
                close(sock_rtcp);
            }
            return nullptr;
        }
        psparam->client_port = port;
    }
    auto *s = static_cast<rtsp_session_t *>(calloc(1, sizeof(rtsp_session_t)));
    if (s == nullptr) {
        if (udp) {
            close(sock_dat);
            close(sock_rtcp);
        }
        return nullptr;
    }
    s->sock_dat = sock_dat;
    s->sock_rtcp = sock_rtcp;
    s->stream_param = *psparam;
    s->translator.ssrc = ssrc;
    // Before the threads start: no datagram may latch another port first.
    s->peer_rtp_port = psparam->peer_rtp_port;
    s->peer_rtcp_port = psparam->peer_rtcp_port;
    if (udp) {
        const int size = receive_buffer_size;
        if (setsockopt(sock_dat, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
            rtsp_debug(0, "error: [rtsp_bind_stream] setsockopt (%x)\n", static_cast<unsigned int>(errno));
    }
    s->DataRecv = psparam->data_recv;
    s->stream = &c->describe->stream[0];
    s->owner = c;
    s->started = 1;
    c->session = s;

    bool ok = true;
    if (udp) {
        s->hDatRcv = start_thread(c, s, RTPThread);
        s->hRtcp = s->hDatRcv != nullptr ? start_thread(c, s, RTCPThread) : nullptr;
        ok = s->hRtcp != nullptr;
    } else if (c->hRtsp == nullptr) {
        ok = rtsp_packet_queue_init(&c->recv_queue) == 0 &&
             (c->hEventRecv = CreateEvent(nullptr, 1, 0, nullptr)) != nullptr;
        if (ok) {
            c->bContinue = 1;
            c->hRtsp = start_thread(c, c, BackRecvRTSPThread);
            ok = c->hRtsp != nullptr;
        }
    }
    if (!ok) {
        stop_threads(c);
        // The threads that did start hold references; the session goes with the client.
        return nullptr;
    }
    if (!udp) {
        s->rtp_chnl = psparam->interleaved;
        rtsp_debug(1, "server %d\n", s->rtp_chnl);
    }
    s->status = RTSP_STREAM_BOUND;
    return s;
}

// Must be called once per client: it drops the caller's own reference, and the pointer is invalid
// afterwards, whatever the returned count.
int rtsp_client_unbind(rtsp_client_t *c) {
    if (c == nullptr) return 0;
    const int lingering = stop_threads(c);
    client_unref(c);
    return lingering;
}

int rtsp_client_queue_packet(rtsp_client_t *c, const void *data, size_t size) {
    // The event exists only after an interleaved bind, so packets for a UDP or unbound client are
    // refused.
    if (c == nullptr || c->hEventRecv == nullptr) return -1;
    int dropped;
    {
        zmr::cs_guard lock(&c->cs_recv);
        dropped = rtsp_packet_queue_push(&c->recv_queue, data, size);
        // Set inside the lock to keep event and queue in step with the reset in interleaved_loop.
        // A refused packet wakes nobody.
        if (dropped >= 0) SetEvent(c->hEventRecv);
    }
    if (dropped > 0) total_queue_dropped += static_cast<uint32_t>(dropped);
    return dropped;
}

int RTPThread(void *arg) {
    auto *s = static_cast<rtsp_session_t *>(arg);
    // The session is used only inside the loop, while the thread's client reference keeps it
    // alive.
    return guarded_thread(s->owner, [s] { rtp_loop(s); });
}

int RTCPThread(void *arg) {
    auto *s = static_cast<rtsp_session_t *>(arg);
    return guarded_thread(s->owner, [s] { rtcp_loop(s); });
}

int BackRecvRTSPThread(void *arg) {
    auto *c = static_cast<rtsp_client_t *>(arg);
    return guarded_thread(c, [c] { interleaved_loop(c); });
}

void rtsp_client_count_malformed(rtsp_session_t *session) {
    if (session == nullptr) return;
    bump(&session->counters.malformed);
    ++total_malformed;
}

void rtsp_client_get_totals(rtsp_client_totals_t *totals) {
    if (totals == nullptr) return;
    // Each value is read atomically but separately, so the four need not belong to the same
    // instant while threads are running.
    totals->delivered = total_delivered.load();
    totals->foreign = total_foreign.load();
    totals->malformed = total_malformed.load();
    totals->queue_dropped = total_queue_dropped.load();
}

}  // extern "C"
