// Listener and connection admission: binds the RTSP (and HTTP tunnelling) ports, accepts
// connections, registers each as an RTSP session with its own connection thread, expires
// half-open tunnels and, on a stop, waits for the connection threads to end.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>

#include "core/rtp_sessions.h"
#include "core/rtsp_server_state.h"
#include "core/rtsp_sessions.h"
#include "core/rtsp_write_lock.h"
#include "http/http_halves.h"
#include "net/rtsp_addr.h"
#include "net/socket.h"
#include "rtsp/rtsp_connection.h"
#include "rtsp/rtsp_server.h"
#include "runtime/clock.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/log_limit.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime/rtsp_misc.h"
#include "runtime/thread_glue.h"
#if ZMR_TLS
#include "tls/tls_server.h"
#endif
#include "zmr_rtsp_srv.h"

namespace {

constexpr int listen_backlog = 128;
constexpr int tunnel_expiry_seconds = 15;
constexpr int accept_wait_ms = 500;
// While the process is out of descriptors a pending connection keeps the listener readable,
// so the loop waits this long before each further accept instead of retrying at once.
constexpr unsigned int accept_pause_ms = 100;
// How long admission waits for an evicted session to leave, and how often it looks.
constexpr unsigned int eviction_wait_ms = 200;
constexpr unsigned int eviction_poll_ms = 1;
constexpr socklen_t listen_addr_len = sizeof(struct sockaddr_in6);  // 28 bytes for both families

struct listener {
    int fd = -1;
    bool http = false;
    const sockaddr_storage *addr = nullptr;
#if ZMR_TLS
    bool tls = false;  // connections are encrypted
    const char *kind() const {
        if (tls) return http ? "HTTPS" : "RTSPS";
        return http ? "HTTP" : "RTSP";
    }
#else
    const char *kind() const { return http ? "HTTP" : "RTSP"; }
#endif
};

// The server's listening sockets, one per configured address. A plain array rather than a
// vector: it is sized once, and the vector's growth code would only add to the library.
struct listener_set {
    std::unique_ptr<listener[]> items;
    size_t count = 0;
    listener *begin() { return items.get(); }
    listener *end() { return items.get() + count; }
    listener &operator[](size_t i) { return items[i]; }
    size_t size() const { return count; }
};

#if ZMR_TLS
// The TLS listening addresses the server thread opens besides the clear ones; set before it
// starts and read by it only.
sockaddr_storage *tls_rtsp_list = nullptr;
sockaddr_storage *tls_http_list = nullptr;
// How long a stop waits for the handshake threads of tunnel halves.
constexpr int relay_stop_wait_ms = 5000;
#endif

bool is_inet(const sockaddr_storage &ss) { return ss.ss_family == AF_INET || ss.ss_family == AF_INET6; }

int count_entries(const sockaddr_storage *list) {
    int n = 0;
    if (list != nullptr)
        while (is_inet(list[n])) ++n;
    return n;
}

using error_text = zmr::errno_text;

using peer_text = zmr::address_text;

// Closes a connection's socket, with its TLS state when it has one.
void close_fd(int fd) {
    if (fd >= 0) rtsp_http_close_socket(fd);
}

void close_listeners(listener_set &listeners, bool shut) {
    for (auto &l : listeners) {
        if (l.fd < 0) continue;
        if (shut) shutdown(l.fd, SHUT_RDWR);
        close(l.fd);
        l.fd = -1;
    }
}

// Stop requests are counted so that a server still starting gives up once a stop was asked
// for; the running flag alone cannot say so because it is 0 during start.
unsigned int stop_requests_at_start = 0;

bool stop_requested_since_start() { return rtsp_stop_request_count() != stop_requests_at_start; }

// Creates, configures and binds one listening socket. A port that is in use fails at once:
// on a camera it is usually held by another daemon that will not let go, and a start-up that
// kept retrying left the host waiting with no reason given. The error number stays in errno.
int open_listener(listener &l) {
    const unsigned int port = rtsp_addr_port(reinterpret_cast<const sockaddr *>(l.addr));
    char addr_text[INET6_ADDRSTRLEN + 1];
    rtsp_addr_text(reinterpret_cast<const sockaddr *>(l.addr), addr_text, sizeof addr_text);
    int fd = socket(l.addr->ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        const int err = errno;
        __log_error(RTSP_LOG_NAME, "Can't create RTSP socket: %s", error_text().text);
        errno = err;
        return -1;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        __log_error(RTSP_LOG_NAME, "Can't set FD_CLOEXEC flag for socket %i: %s", fd, error_text().text);
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        __log_error(RTSP_LOG_NAME, "Can't set SO_REUSEADDR option for RTSP listening socket: %s",
                    error_text().text);
    if (bind(fd, reinterpret_cast<const sockaddr *>(l.addr), listen_addr_len) == 0) {
        l.fd = fd;
        return 0;
    }
    const int err = errno;
    __log_error(RTSP_LOG_NAME, "Can't bind %s socket to %s:%u: %s", l.kind(), addr_text, port, error_text().text);
    if (err == EADDRINUSE)
        __log_error(RTSP_LOG_NAME, "%s port %u is in use by another program; choose another port", l.kind(), port);
    else if (err == EACCES)
        __log_error(RTSP_LOG_NAME,
                    "%s port %u may not be bound by this process (ports below 1024 need root or "
                    "CAP_NET_BIND_SERVICE); choose another port",
                    l.kind(), port);
    close(fd);
    errno = err;
    return -1;
}

int start_listeners(sockaddr_storage *rtsp_list, sockaddr_storage *http_list,
                    listener_set &listeners) {
    const int n_rtsp = count_entries(rtsp_list);
    const int n_http = count_entries(http_list);
#if ZMR_TLS
    const int n_rtsps = rtsp_tls_configured() ? count_entries(tls_rtsp_list) : 0;
    const int n_https = rtsp_tls_configured() ? count_entries(tls_http_list) : 0;
    const int total = n_rtsp + n_http + n_rtsps + n_https;
#else
    const int total = n_rtsp + n_http;
#endif
    try {
        listeners.items.reset(new listener[static_cast<size_t>(total)]);
        listeners.count = static_cast<size_t>(total);
    } catch (const std::bad_alloc &) {
        __log_error(RTSP_LOG_NAME, "Can't allocate sockets");
        errno = ENOMEM;
        return -1;
    }
    for (int i = 0; i < n_rtsp + n_http; ++i) {
        listener &l = listeners[static_cast<size_t>(i)];
        l.http = i >= n_rtsp;
        l.addr = l.http ? &http_list[i - n_rtsp] : &rtsp_list[i];
        if (open_listener(l) < 0) return -1;
    }
#if ZMR_TLS
    for (int i = 0; i < n_rtsps + n_https; ++i) {
        listener &l = listeners[static_cast<size_t>(n_rtsp + n_http + i)];
        l.tls = true;
        l.http = i >= n_rtsps;
        l.addr = l.http ? &tls_http_list[i - n_rtsps] : &tls_rtsp_list[i];
        if (open_listener(l) < 0) return -1;
    }
#endif

    const int probed = rtp_sock_get_maxbufsize(1);
    if (probed > 0) {
        if (max_send_socket_buffer_size <= 0 || max_send_socket_buffer_size > probed)
            max_send_socket_buffer_size = probed;
    } else {
        __log_info(RTSP_LOG_NAME, "Can't get max send socket buffer size");
    }
    if (max_send_socket_buffer_size <= 0)
        __log_info(RTSP_LOG_NAME, "Default send socket buffer size will be used");
    else
        __log_info(RTSP_LOG_NAME, "Send socket buffer size: %i bytes", max_send_socket_buffer_size);

    for (auto &l : listeners) {
        if (listen(l.fd, listen_backlog) < 0) {
            const int err = errno;
            __log_error(RTSP_LOG_NAME, "Can't listen to %s socket: %s", l.kind(),
                        error_text().text);
            errno = err;
            return -1;
        }
    }
    return 0;
}

// Starts the connection thread of a registered session. The handle is stored under the
// registry lock, and the connection thread reads it under the same lock, so the thread
// never sees the field unset and the item cannot be freed before the store.
bool start_connection_thread(rtsp_session_list_item_t *item) {
    HANDLE thread = nullptr;
    int err = 0;
    {
        zmr::sm4_guard lock(&rtsp_sessions_sm4);
        thread = rtsp_create_thread(item, rtsp_connection, nullptr, RTSP_THR_SRV);
        err = errno;
        item->thread = thread;
    }
    if (thread != nullptr) return true;
    rtsp_sessions_list_delete(item);
    close_fd(item->session.interface_socket);
    if (item->session.data_socket != item->session.interface_socket)
        close_fd(item->session.data_socket);
    rtsp_write_lock_destroy(&item->session);
    free(item);
    errno = err;
    __log_error(RTSP_LOG_NAME, "Can't create thread for rtsp session (error %i): %s", err,
                error_text().text);
    return false;
}

// Turns an accepted RTSP connection into a registered session with its thread.
bool admit_rtsp_connection(int sc, const listener &l, const sockaddr_storage &client, int max_rtsp_sessions) {
    rtsp_session_list_item_t *item = rtsp_new_session_item(sc, l.addr, &client);
    if (item == nullptr) {
        close(sc);
        return false;
    }
    item->session.interface_socket = sc;
    item->session.data_socket = -1;
    return rtsp_admit_session(item, max_rtsp_sessions) >= 0;
}

enum class accept_result { done, failed, out_of_descriptors };

#if ZMR_TLS
// An encrypted connection. An RTSPS connection is admitted at once, so that handshakes in
// progress count against the connection limit, and its connection thread runs the handshake
// and the TLS of its reads and writes (never this thread). An HTTPS half gets a thread for its
// handshake alone (at most rtsp_tls_max_handshakes at once), which then hands it back to this
// thread: it joins the table of opening requests with its TLS state, and the connection thread
// of its tunnel reads and writes through that state.
accept_result admit_tls_connection(int sc, const listener &l, const sockaddr_storage &client, int max_rtsp_sessions) {
    const peer_text peer(&client);
    if (l.http) {
        if (rtsp_tls_handshake_start(sc, &client, l.addr) != 0)
            __log_error(RTSP_LOG_NAME, "Can't start TLS for %s:%u: %s", peer.addr, peer.port, error_text().text);
        return accept_result::done;
    }
    rtsp_session_list_item_t *item = rtsp_new_session_item(sc, l.addr, &client);
    if (item == nullptr) {
        close(sc);
        return accept_result::failed;
    }
    item->session.interface_socket = sc;
    item->session.data_socket = -1;
    return rtsp_admit_session(item, max_rtsp_sessions) >= 0 ? accept_result::done : accept_result::failed;
}
#endif

// Accepts one connection from a readable listener. `out_of_descriptors` is true while an
// episode of EMFILE/ENFILE lasts: its first failure is logged, the later ones are not, and
// the first accept that succeeds ends it.
accept_result accept_one(const listener &l, int max_rtsp_sessions, bool &out_of_descriptors) {
    sockaddr_storage client{};
    socklen_t client_len = sizeof client;
    const int sc = accept4(l.fd, reinterpret_cast<sockaddr *>(&client), &client_len, SOCK_CLOEXEC);
    if (sc < 0) {
        if (errno == EAGAIN || errno == EINTR) return accept_result::done;
        if (errno == EMFILE || errno == ENFILE) {
            if (!out_of_descriptors)
                __log_error(RTSP_LOG_NAME, "%s socket: accept error: %s", l.kind(), error_text().text);
            out_of_descriptors = true;
            return accept_result::out_of_descriptors;
        }
        __log_error(RTSP_LOG_NAME, "%s socket: accept error: %s", l.kind(), error_text().text);
        return accept_result::failed;
    }
    out_of_descriptors = false;
    // What this connection makes the server thread log passes its address's limit.
    const zmr::log_limit_scope limited(nullptr, &client);
    const peer_text peer(&client);
    const peer_text via(l.addr);
    rtsp_trace("connection from %s:%u accepted via %s:%u\n", peer.addr, peer.port, via.addr, via.port);
    __log_info(RTSP_LOG_NAME, "connection from %s:%u accepted via %s:%u", peer.addr, peer.port,
               via.addr, via.port);
    int one = 1;
    if (setsockopt(sc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        char text[256];
        rtp_sock_get_error_str("Can't set SO_REUSEADDR option for RTSP", text, sizeof text);
        __log_error(RTSP_LOG_NAME, "%s", text);
    }
#if ZMR_TLS
    if (l.tls) return admit_tls_connection(sc, l, client, max_rtsp_sessions);
#endif
    if (l.http) {
        // The opening request is read by the listener loop as it arrives (tunnel halves).
        rtsp_http_pending_add(sc, &client, l.addr);
        return accept_result::done;
    }
    return admit_rtsp_connection(sc, l, client, max_rtsp_sessions) ? accept_result::done : accept_result::failed;
}

// Waits for the connection threads: as long as sessions keep ending, and at most
// shutdown_timeout seconds without progress.
void wait_for_sessions() {
    int count = rtsp_sessions_list_count();
    const unsigned int timeout = rtsp_get_shutdown_timeout();
    __log_debug(RTSP_LOG_NAME, 0, "active sessions: %i,  timeout: %i", count,
                static_cast<int>(timeout));
    constexpr unsigned int step_ms = 50;
    unsigned int idle_ms = 0;
    unsigned int since_log_ms = 0;
    // In 64 bits: the time-out may be set to any unsigned value.
    while (count > 0 && idle_ms < static_cast<uint64_t>(timeout) * 1000u) {
        Sleep(step_ms);
        idle_ms += step_ms;
        since_log_ms += step_ms;
        const int now = rtsp_sessions_list_count();
        if (now < count) idle_ms = 0;
        count = now;
        if (since_log_ms >= 1000) {
            since_log_ms = 0;
            __log_debug(RTSP_LOG_NAME, 0, "active sessions: %i, counter: %i", count,
                        static_cast<int>(idle_ms / 1000));
        }
    }
    if (count > 0) __log_error(RTSP_LOG_NAME, "Not all active sessions were stopped");
}

}  // namespace

rtsp_session_list_item_t *rtsp_new_session_item(int sc, const struct sockaddr_storage *listen_addr,
                                                const struct sockaddr_storage *client) {
    auto *item = static_cast<rtsp_session_list_item_t *>(calloc(1, sizeof(rtsp_session_list_item_t)));
    if (item == nullptr) {
        errno = ENOMEM;
        __log_error(RTSP_LOG_NAME, "Can't create rtsp session (error %i): %s", ENOMEM, error_text().text);
        return nullptr;
    }
    rtsp_write_lock_init(&item->session);
    rtsp_srv_session_t &s = item->session;
    item->creation_time = zm_now();
    s.admitted_ms = static_cast<uint32_t>(rtsp_monotonic_ms());
    s.last_answer_ms = s.admitted_ms;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(sc, reinterpret_cast<sockaddr *>(&local), &local_len) < 0) local = *listen_addr;
    memcpy(&s.server, &local, sizeof s.server);
    memcpy(&s.client, client, sizeof s.client);
    const peer_text peer(client);
    snprintf(s.addrinfo, sizeof s.addrinfo, "%s:%u", peer.addr, peer.port);
    s.session_id = static_cast<int>(Random());
    rtsp_new_session_token(s.session_token, sizeof s.session_token);
    s.backchannel_init = 0;
    s.recv_backchannel_started = 0;
    s.interface_socket = -1;
    s.data_socket = -1;
#if ZMR_TLS
    s.tls = rtsp_listen_addr_is_tls(listen_addr);
#endif
    return item;
}

#if ZMR_TLS
void rtsp_server_set_tls_listen(struct sockaddr_storage *rtsps_list, struct sockaddr_storage *https_list) {
    tls_rtsp_list = rtsps_list;
    tls_http_list = https_list;
}

int rtsp_listen_addr_is_tls(const struct sockaddr_storage *listen_addr) {
    for (const sockaddr_storage *list : {static_cast<const sockaddr_storage *>(tls_rtsp_list),
                                         static_cast<const sockaddr_storage *>(tls_http_list)}) {
        const int n = count_entries(list);
        for (int i = 0; i < n; ++i)
            if (listen_addr == &list[i]) return 1;
    }
    return 0;
}
#endif

int rtsp_admit_session(rtsp_session_list_item_t *item, int max_rtsp_sessions) {
    const peer_text peer(&item->session.client);
    // A full registry makes room by evicting the session that has waited longest without
    // ever playing: idle or dribbling connections cannot lock others out.
    int evicted_id = -1;  // session ids are never negative
    const rtsp_session_list_item_t *leaving = nullptr;
    const int admitted = rtsp_sessions_list_admit(item, max_rtsp_sessions, rtsp_session_close, &evicted_id, &leaving);
    if (admitted > 0) {
        if (admitted == 2)
            __log_info(RTSP_LOG_NAME, "Too many connections without a stream from %s; reject connection from %s:%u",
                       peer.addr, peer.addr, peer.port);
        else
            __log_info(RTSP_LOG_NAME, "Too many RTSP sessions; reject connection from %s:%u", peer.addr, peer.port);
        close_fd(item->session.interface_socket);
        if (item->session.data_socket != item->session.interface_socket) close_fd(item->session.data_socket);
        rtsp_write_lock_destroy(&item->session);
        free(item);
        return 1;
    }
    if (evicted_id >= 0)
        __log_info(RTSP_LOG_NAME, "Too many RTSP sessions; RTSP session %i evicted for connection from %s:%u",
                   evicted_id, peer.addr, peer.port);
    // The evicted session's thread was woken and leaves within moments. Waiting for it keeps
    // the sessions at the limit, and paces a client that reconnects as fast as it can: its
    // connections queue up behind everybody else's instead of filling the registry with
    // sessions on their way out, which would turn newcomers away.
    for (unsigned int waited = 0; leaving != nullptr && waited < eviction_wait_ms && rtsp_sessions_list_contains(leaving);
         waited += eviction_poll_ms)
        Sleep(eviction_poll_ms);
    return start_connection_thread(item) ? 0 : -1;
}

int rtsp_session_close(rtsp_session_list_item_t *rtsp_session) {
    if (rtsp_session == nullptr || rtsp_session->thread != nullptr) return -1;
    const rtsp_srv_session_t &s = rtsp_session->session;
    const zmr::log_limit_scope limited(nullptr, &s.client);
    const peer_text peer(&s.client);
    __log_info(RTSP_LOG_NAME, "Close inactive RTSP session %i from %s:%u", s.session_id,
               peer.addr, peer.port);
    close_fd(s.interface_socket);
    close_fd(s.data_socket);
    rtsp_write_lock_destroy(&rtsp_session->session);
    free(rtsp_session);
    return 0;
}

int rtsp_server(struct sockaddr_storage *addr_2_listen_rtsp,
                struct sockaddr_storage *addr_2_listen_http, int max_rtsp_sessions) {
    stop_requests_at_start = rtsp_stop_request_count();
    zm_log_sources_flush(1);  // a new server starts with no address held back
    __log_info(RTSP_LOG_NAME, "RTSP server started");
    if (addr_2_listen_rtsp == nullptr || !is_inet(addr_2_listen_rtsp[0])) {
        __log_error(RTSP_LOG_NAME, "There were errors; server closed");
        rtsp_report_start_failure(EINVAL);
        errno = EINVAL;
        return -1;
    }
    listener_set listeners;
    if (start_listeners(addr_2_listen_rtsp, addr_2_listen_http, listeners) < 0 ||
        rtsp_sessions_registry_init() != 0 || rtp_sessions_registry_init() != 0 ||
        stop_requested_since_start()) {
        const int err = errno != 0 ? errno : EIO;
        close_listeners(listeners, false);
        __log_error(RTSP_LOG_NAME, "There were errors; server closed");
        // The starter stops waiting and hands the reason on to the host.
        rtsp_report_start_failure(err);
        return -1;
    }
    rtsp_set_state(1);

    int result = 0;
    bool out_of_descriptors = false;  // server thread only
    // The listeners, then the HTTP connections whose opening request is being read.
    const size_t n_listeners = listeners.size();
#if ZMR_TLS
    std::unique_ptr<pollfd[]> fds(new pollfd[n_listeners + 1 + RTSP_HTTP_MAX_WATCHED]());
#else
    std::unique_ptr<pollfd[]> fds(new pollfd[n_listeners + RTSP_HTTP_MAX_WATCHED]());
#endif
    for (size_t i = 0; i < n_listeners; ++i) fds[i] = {listeners[i].fd, POLLIN, 0};
#if ZMR_TLS
    // Tunnel halves over HTTPS come back from their handshake threads through this descriptor,
    // watched after the listeners.
    const int handshaken_fd = tls_http_list != nullptr && is_inet(tls_http_list[0]) && rtsp_tls_configured()
                                  ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)
                                  : -1;
    rtsp_tls_handshaken_wake(handshaken_fd);
    const size_t n_watched = n_listeners + (handshaken_fd >= 0 ? 1 : 0);
    if (handshaken_fd >= 0) fds[n_listeners] = {handshaken_fd, POLLIN, 0};
#else
    const size_t n_watched = n_listeners;
#endif
    while (rtsp_get_state() == 1) {
        // A flood that stopped is accounted for within a pass or two.
        zm_log_sources_flush(0);
        rtsp_sessions_expire(tunnel_expiry_seconds, rtsp_session_close);
        // Out of descriptors: accepting waits, running sessions go on in their own threads.
        if (out_of_descriptors) {
            Sleep(accept_pause_ms);
            if (rtsp_get_state() != 1) break;
        }
        const size_t n_pending = rtsp_http_pending_fds(fds.get() + n_watched, RTSP_HTTP_MAX_WATCHED);
        const int ready = poll(fds.get(), n_watched + n_pending, rtsp_http_next_timeout_ms(accept_wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            char text[256];
            rtp_sock_get_error_str("select returns error", text, sizeof text);
            __log_error(RTSP_LOG_NAME, "%s", text);
            break;
        }
        if (rtsp_get_state() != 1) break;
#if ZMR_TLS
        if (handshaken_fd >= 0 && (fds[n_listeners].revents & POLLIN) != 0) {
            uint64_t count;
            (void)!read(handshaken_fd, &count, sizeof count);
            sockaddr_storage client{};
            const sockaddr_storage *via = nullptr;
            long long accepted_ms = 0;
            for (int fd; (fd = rtsp_tls_handshaken_take(&client, &via, &accepted_ms)) >= 0;)
                rtsp_http_pending_add_accepted(fd, &client, via, accepted_ms);
        }
#endif
        rtsp_tunnel_context_t tunnel{max_rtsp_sessions};
        rtsp_http_pending_service(fds.get() + n_watched, n_pending, rtsp_tunnel_half_ready, &tunnel,
                                  rtsp_session_close);
        if (ready == 0) continue;
        for (size_t i = 0; i < n_listeners; ++i) {
            if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
            const accept_result r = accept_one(listeners[i], max_rtsp_sessions, out_of_descriptors);
            if (r == accept_result::done) continue;
            result = -1;
            if (r == accept_result::out_of_descriptors) break;  // the other listeners fare no better
        }
    }

    close_listeners(listeners, true);
    rtsp_http_halves_close_all(rtsp_session_close);
    wait_for_sessions();
#if ZMR_TLS
    // Handshake threads see the stop within moments; none may outlive the server, and the
    // connections they handed over since are closed.
    if (rtsp_tls_wait_relays(relay_stop_wait_ms) == 0) {
        rtsp_tls_handshaken_drop_all();
        rtsp_tls_handshaken_wake(-1);
        if (handshaken_fd >= 0) close(handshaken_fd);
    } else {
        // A thread still running may yet write to the wake descriptor: it stays open (and the
        // connections it hands over stay queued) rather than be reused under it.
        __log_error(RTSP_LOG_NAME, "Not all TLS handshakes ended");
    }
#endif
    zm_log_sources_flush(1);
    rtsp_connection_drop_cached_buffers();
    // The server no longer accepts, whatever ended the loop; a later start waits for a new
    // server to report that it runs.
    rtsp_set_state(0);
    __log_info(RTSP_LOG_NAME, "RTSP server finished");
    return result;
}

int rtsp_get_client_addr_list(char *poData) {
    try {
        return rtsp_sessions_list_info(poData);
    } catch (...) {
        return -1;
    }
}
