// Preconfigured RTP sessions: creation with their own socket pair and SSRC, the host's start and
// stop with session identities, and the session thread that runs their RTCP (RFC 3550 6).
#include "rtp/rtp_init_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iringbuf.h"
#include "core/rtp_sessions.h"
#include "core/rtsp_server_state.h"
#include "net/socket.h"
#include "rtcp/rtcp_tools.h"
#include "runtime/FromWin.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/log_limit.h"
#include "runtime/rtsp_misc.h"
#include "runtime/thread_glue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr size_t error_text_size = 256;
constexpr time_t max_interval_seconds = 15;
constexpr int rtcp_wait_ms = 500;             // longest wait for RTCP input per pass
constexpr unsigned int idle_sleep_ms = 1000;  // pass length while the session does not play
constexpr unsigned int wait_error_sleep_ms = 5000;
constexpr time_t member_clean_seconds = 30;
constexpr unsigned int holder_poll_ms = 50;

// Last identity handed out by next_preconf_id. Guarded by rtp_sessions_sm4.
int last_preconf_id = 0;

// Identities of the sessions whose thread has not finished yet: a session leaves this list
// only after it closed its sockets, so that a host that waits for it can bind the same ports
// again at once. Guarded by running_mutex, which is taken with no other lock held and never
// around a wait of anything but running_changed.
std::mutex running_mutex;
std::condition_variable running_changed;
// A plain list rather than a standard container: no template of the standard library is
// instantiated with default visibility into the shared object's symbol table.
struct running_node {
    int id;
    running_node *next;
};
running_node *running_ids = nullptr;

bool still_running(int id) {
    std::lock_guard<std::mutex> lock(running_mutex);
    for (const running_node *n = running_ids; n != nullptr; n = n->next)
        if (n->id == id) return true;
    return false;
}

// False when out of memory.
bool mark_running(int id) {
    auto *node = static_cast<running_node *>(calloc(1, sizeof(running_node)));
    if (node == nullptr) return false;
    node->id = id;
    std::lock_guard<std::mutex> lock(running_mutex);
    node->next = running_ids;
    running_ids = node;
    return true;
}

void mark_finished(int id) {
    {
        std::lock_guard<std::mutex> lock(running_mutex);
        for (running_node **p = &running_ids; *p != nullptr; p = &(*p)->next) {
            if ((*p)->id != id) continue;
            running_node *gone = *p;
            *p = gone->next;
            free(gone);
            break;
        }
    }
    running_changed.notify_all();
}

// The registered session with identity id, or null. rtp_sessions_sm4 held.
rtp_session_list_item_t *find_by_id(int id) {
    for (rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (p->preconf_id == id) return p;
    return nullptr;
}

// A fresh non-zero identity. The counter only grows; after INT_MAX it starts again at 1 and
// skips identities that registered sessions still hold, so an identity never names two
// sessions at once, and one of an ended session is not handed out again before 2^31 - 2
// others were.
int next_preconf_id() {
    zmr::sm4_guard lock(rtp_sessions_lock());
    do {
        last_preconf_id = last_preconf_id == INT_MAX ? 1 : last_preconf_id + 1;
    } while (find_by_id(last_preconf_id) != nullptr);
    return last_preconf_id;
}

// The holder counts of a session, read together under the registry lock that guards them
// (host stops, SETUP, PLAY, TEARDOWN and connection ends change them under it). The session
// thread takes that lock only for this and for the registry calls, never around an RTCP send
// (rtcp_send_sr_pkt takes it itself) and never with another lock held.
struct holders {
    unsigned int ref_count;
    unsigned int acount;
    bool sactive;
};

holders holders_of(const rtp_session_list_item_t *item) {
    zmr::sm4_guard lock(rtp_sessions_lock());
    return holders{item->ref_count, item->acount, item->sactive};
}

time_t rtcp_now_seconds() {
    struct timeval tv;
    rtcp_get_time(&tv);
    return tv.tv_sec;
}

// The destination as the IPv6 socket address the sessions' sockets send to. Callers pass an
// IPv6 socket address behind the IPv4 type (IPv4 in mapped form), so 28 bytes are read; a
// plain IPv4 socket address is only 16 bytes long and is converted to the mapped form instead
// of being read past its end. Other families are left for the socket pair opener to refuse.
sockaddr_in6 destination_of(const sockaddr_in *dest) {
    sockaddr_in6 d{};
    if (dest->sin_family == AF_INET6) {
        memcpy(&d, dest, sizeof d);
    } else if (dest->sin_family == AF_INET) {
        d.sin6_family = AF_INET6;
        d.sin6_port = dest->sin_port;
        d.sin6_addr.s6_addr[10] = 0xFF;
        d.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&d.sin6_addr.s6_addr[12], &dest->sin_addr, sizeof dest->sin_addr);
    } else {
        d.sin6_family = dest->sin_family;
    }
    return d;
}

void close_sockets(rtp_session_t &s) {
    if (s.socket_rtcp >= 0) close(s.socket_rtcp);
    if (s.socket_rtp >= 0) close(s.socket_rtp);
    s.socket_rtcp = s.socket_rtcp_out = s.socket_rtp = -1;
}

void free_item(rtp_session_list_item_t *item) {
    pthread_mutex_destroy(&item->session.src_mutex);
    rtp_session_item_delete(item);
}

// Handed from the creator to the new session thread. The creator may drop its reference to
// the thread's handle only once the thread has taken its own (before its body runs), else the
// handle would never be freed; the thread posts `running` when its body starts, and the record,
// which lives on the creator's stack, is not touched after that.
struct thread_start {
    rtp_session_list_item_t *item;
    sem_t running;  // initial value 0
};

int preconf_thread(void *arg) {
    auto *start = static_cast<thread_start *>(arg);
    rtp_session_list_item_t *item = start->item;
    sem_post(&start->running);
    return static_cast<int>(rtp_preconf_session(item));
}

// Starts the session's thread; false when it cannot be started.
bool start_thread(rtp_session_list_item_t *item) {
    thread_start start{item, {}};
    if (sem_init(&start.running, 0, 0) != 0) return false;
    HANDLE thread = rtsp_create_thread(&start, preconf_thread, nullptr, RTSP_THR_COMMON);
    if (thread != nullptr) {
        while (sem_wait(&start.running) != 0 && errno == EINTR) {
        }
        CloseHandle(thread);  // nobody waits for the thread: it ends on its own
    }
    sem_destroy(&start.running);
    return thread != nullptr;
}

// Creates, registers and starts the session. Its identity goes to *id and its name (for the
// caller's log lines) is copied before the thread starts: from then on the thread may end the
// session at any time (the server stops) and nothing of it may be read here any more.
int init_session(rtp_media_t *media, const sockaddr_in *dest, int sactive, rtp_session_list_item_t **rtp_session,
                 int *id, int flags = 0) {
    if (media == nullptr || dest == nullptr) return -1;
    const char *track = media->track_name != nullptr ? media->track_name : "";
    const unsigned int dest_port = ntohs(dest->sin_port);
    __log_debug(RTSP_LOG_NAME, 0, "rtp_init_session ( '%s', %08X:%u", track, ntohl(dest->sin_addr.s_addr),
                dest_port);

    // RTP on the even port of the pair (RFC 3550 11), RTCP on the next one.
    const unsigned int rtp_port = dest_port & ~1u;
    const unsigned int rtcp_port = rtp_port + 1;

    rtp_session_list_item_t *item = rtp_session_item_new();
    if (item == nullptr) {
        __log_error(RTSP_LOG_NAME, "rtp_init_session(): Can't create new rtp session");
        return -ENOMEM;
    }

    const sockaddr_in6 to = destination_of(dest);
    const int ttl = to.sin6_family == AF_INET6 && isMulticast(&to) == 1 ? media->mcast_ttl : 0;
    int sc_rtp = -1;
    int sc_rtcp = -1;
    char err[error_text_size] = "Invalid destination address";
    // Without a port the opener draws a free pair; a group is still joined by its address.
    sockaddr_in6 local = to;
    if ((flags & RTP_SESSION_ANY_LOCAL_PORTS) != 0 && isMulticast(&to) != 1) local.sin6_port = 0;
    if (rtp_sock_open_rtp_pair(&sc_rtp, &sc_rtcp, ttl, &local, err, sizeof err) < 0) {
        __log_error(RTSP_LOG_NAME, "rtp_init_session(): %s", err);
        rtp_session_item_delete(item);
        return -1;
    }

    rtp_session_t &s = item->session;
    mt_init(&s.src_mutex);
    rtcp_clean_stat(&s, nullptr, nullptr);
    char addr[INET6_ADDRSTRLEN + 1] = "";
    vexo_inet_ntop(AF_INET6, &to.sin6_addr, addr, sizeof addr);
    snprintf(s.name, sizeof s.name, "%s to %s:%u", track, addr, rtp_port);

    s.socket_rtp = sc_rtp;
    s.socket_rtcp = s.socket_rtcp_out = sc_rtcp;
    s.rtp_endpoint = to;
    s.rtp_endpoint.sin6_port = htons(static_cast<uint16_t>(rtp_port));
    s.rtcp_endpoint = to;
    s.rtcp_endpoint.sin6_port = htons(static_cast<uint16_t>(rtcp_port));
    s.ssrc = static_cast<u_int32>(Random());
    s.need_key_frame = 1;
    irb_init(&item->rtp_async_data.buffer, nullptr, 0);  // never used: sends go out by UDP
    item->media = media;
    item->ref_count = 1;
    if (sactive != 0) {
        item->sactive = true;
        item->acount = 1;
    }
    item->preconf_id = next_preconf_id();

    char name[sizeof s.name];
    memcpy(name, s.name, sizeof name);
    const int session_id = item->preconf_id;

    if (!mark_running(session_id)) {
        __log_error(RTSP_LOG_NAME, "rtp_init_session(): Can't create new rtp session");
        close_sockets(s);
        free_item(item);
        return -ENOMEM;
    }
    if (rtp_sessions_list_insert(item) != 0) {
        __log_error(RTSP_LOG_NAME, "rtp_init_session(): can't add new session");
        close_sockets(s);
        free_item(item);
        mark_finished(session_id);
        return -1;
    }
    if (!start_thread(item)) {
        __log_error(RTSP_LOG_NAME, "rtp_init_session(): can't create thread for new session");
        rtp_sessions_list_delete(item);
        close_sockets(s);
        free_item(item);
        mark_finished(session_id);
        return -1;
    }

    if (rtp_session != nullptr) *rtp_session = item;
    if (id != nullptr) *id = session_id;
    __log_info(RTSP_LOG_NAME, "RTP session '%s' started", name);
    return 0;
}

// After the server stopped, RTSP connections attached to the session (a shared multicast one)
// still hold it until their threads, which end within one pass of their loop, release their
// slots; freeing it earlier would leave them a dangling pointer. Only the host's hold is not
// waited for: the host cannot release it any more than by the stop that has just happened.
void wait_for_connection_holders(const rtp_session_list_item_t *item) {
    for (;;) {
        const holders h = holders_of(item);
        const unsigned int host_hold = h.sactive ? 1u : 0u;
        if (h.ref_count <= host_hold || get_thread_counter(RTSP_THR_SRV) == 0) return;
        Sleep(holder_poll_ms);
    }
}

}  // namespace

extern "C" {

int rtp_init_session(rtp_media_t *media, const struct sockaddr_in *dest, int sactive,
                     rtp_session_list_item_t **rtp_session) {
    return init_session(media, dest, sactive, rtp_session, nullptr);
}

int rtp_start_session(rtp_media_t *media, const struct sockaddr_in *dest, int *id) {
    return rtp_start_session2(media, dest, 0, id);
}

int rtp_start_session2(rtp_media_t *media, const struct sockaddr_in *dest, int flags, int *id) {
    if (media == nullptr || media->track_name == nullptr) return -EINVAL;
    int session_id = 0;
    const int rc = init_session(media, dest, 1, nullptr, &session_id, flags);
    if (rc != 0) return rc;
    if (id != nullptr) *id = session_id;
    return 0;
}

int rtp_wait_sessions_end(const int *ids, int n, int timeout_ms) {
    if (ids == nullptr || n <= 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    // A session that someone else still holds (an RTSP client attached to a shared multicast
    // session) goes on after the host's stop: it is not waited for.
    auto pending = [&] {
        for (int i = 0; i < n; ++i) {
            if (ids[i] == 0) continue;
            {
                zmr::sm4_guard lock(rtp_sessions_lock());
                const rtp_session_list_item_t *item = find_by_id(ids[i]);
                if (item != nullptr && item->ref_count > 0) continue;
            }
            if (still_running(ids[i])) return true;
        }
        return false;
    };
    constexpr auto recheck = std::chrono::milliseconds(20);
    while (pending()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return -1;
        // The holder counts change without a notification: look again now and then.
        std::unique_lock<std::mutex> lock(running_mutex);
        running_changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(recheck, deadline - now));
    }
    return 0;
}

int rtp_find_preconf_destination(const struct sockaddr_in6 *addr, unsigned int first_port, unsigned int last_port) {
    if (addr == nullptr) return 0;
    zmr::sm4_guard lock(rtp_sessions_lock());
    for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next) {
        if (p->preconf_id == 0 || p->ref_count == 0) continue;
        const sockaddr_in6 &e = p->session.rtp_endpoint;
        if (e.sin6_family != AF_INET6 || memcmp(&e.sin6_addr, &addr->sin6_addr, sizeof e.sin6_addr) != 0) continue;
        // The session's pair [P, P + 1] overlapping the asked range.
        const unsigned int port = ntohs(e.sin6_port);
        if (port + 1 >= first_port && port <= last_port) return 1;
    }
    return 0;
}

int rtp_stop_session(int id) {
    if (id == 0) return -EINVAL;
    zmr::sm4_guard lock(rtp_sessions_lock());
    rtp_session_list_item_t *item = find_by_id(id);
    if (item == nullptr) return -EINVAL;
    if (!item->sactive) {
        __log_error(RTSP_LOG_NAME, "Trying to stop RTP session that has not been started: %s", item->session.name);
        return -EINVAL;
    }
    if (item->acount == 0)
        __log_error(RTSP_LOG_NAME, "RTP session acount is zero: %s", item->session.name);
    else
        --item->acount;
    item->sactive = false;
    if (item->ref_count == 0)
        __log_error(RTSP_LOG_NAME, "RTP session referece count is zero: %s", item->session.name);
    else
        --item->ref_count;
    return 0;
}

unsigned long rtp_preconf_session(void *arg) {
    auto *item = static_cast<rtp_session_list_item_t *>(arg);
    if (item == nullptr) return 0;
    rtp_session_t &s = item->session;
    time_t last_clean = rtcp_now_seconds();
    time_t logged_interval = 0;
    // Anyone can send to the session's RTCP port: the lines such datagrams cause are limited.
    zm_log_limit_t log_limit;
    zm_log_limit_init(&log_limit, s.name);

    for (;;) {
        if (rtsp_get_state() == 0) {
            wait_for_connection_holders(item);
            break;
        }
        const holders h = holders_of(item);
        if (h.ref_count == 0) break;
        if (h.acount == 0) {
            Sleep(idle_sleep_ms);
            continue;
        }

        time_t interval = max_interval_seconds;
        const bool due = rtcp_calc_next_time(&s, &interval) == 1;
        if (due) rtcp_send_sr_pkt(item, 0);
        if (interval > max_interval_seconds) interval = max_interval_seconds;
        if (interval != logged_interval || due) {
            __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': new interval is %li seconds", s.name,
                        static_cast<long>(interval));
            logged_interval = interval;
        }

        const int wait_ms = interval >= 1 ? rtcp_wait_ms : 0;
        if (s.socket_rtcp < 0) {
            if (wait_ms > 0) Sleep(static_cast<unsigned int>(wait_ms));
        } else {
            // poll, not select: the descriptor may lie above FD_SETSIZE in a busy process.
            pollfd p{s.socket_rtcp, POLLIN, 0};
            const int rc = poll(&p, 1, wait_ms);
            if (rc < 0) {
                char err[128];
                rtp_sock_get_error_str(nullptr, err, sizeof err);
                __log_error(RTSP_LOG_NAME, "RTP session %s: 'select' returned error: %s", s.name, err);
                Sleep(wait_error_sleep_ms);
            } else if (rc > 0) {
                zmr::log_limit_scope limited(&log_limit);
                rtcp_read_packet(item);
            }
        }

        const time_t now = rtcp_now_seconds();
        if (now - last_clean > member_clean_seconds) {
            clean_member_list(&s);
            last_clean = now;
        }
    }

    zm_log_limit_flush(&log_limit);
    __log_info(RTSP_LOG_NAME, "RTP session '%s': closed", s.name);
    rtp_media_t *media = item->media;
    rtp_sessions_list_delete(item);
    close_sockets(s);
    rtcp_clean_stat(&s, "", nullptr);  // frees the member table
    const int id = item->preconf_id;
    free_item(item);
    // The session has ended before its count is reported: a host that stops sessions from
    // inside its report hook holds the channel's report lock, and its wait for this session
    // must not depend on that lock.
    mark_finished(id);
    rtp_check_sessions_4_media(media);
    return 0;
}

}  // extern "C"
