// The sender that writes a whole RTSP reply to the connection's data socket, and small
// string helpers of the server.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/rtsp_write_lock.h"
#include "net/socket.h"
#include "rtp/rtp_async.h"
#include "rtsp/rtsp_server.h"
#include "runtime/errlog.h"
#include "runtime/rtsp_log_trace.h"
#if ZMR_TLS
#include "tls/tls_conn.h"
#endif

namespace {

// Applies to each rtp_sock_send() call separately, so a reply sent in several pieces may take
// longer in total.
constexpr int send_timeout_ms = 500;

}  // namespace

extern "C" {

// Holds the session's write guard until the last piece is sent, so another writer taking the same
// guard cannot split the reply.
int rtsp_send(rtsp_srv_session_t *rtsp_session, const char *buff, size_t sendsize) {
    zmr::write_guard lock(rtsp_session);
    return rtsp_send_locked(rtsp_session, buff, sendsize);
}

int rtsp_send_locked(rtsp_srv_session_t *rtsp_session, const char *buff, size_t sendsize) {
    // A frame that a direct media write began goes out whole before the reply.
    if (rtp_finish_cut_record(rtsp_session) != 0) return -1;
    const int sc = rtsp_session->data_socket >= 0
                       ? rtsp_session->data_socket
                       : __atomic_load_n(&rtsp_session->interface_socket, __ATOMIC_ACQUIRE);
#if ZMR_TLS
    rtsp_tls_conn_t *tls = rtsp_session->tls ? rtsp_tls_conn_of(sc) : nullptr;
#endif
    size_t sent = 0;
    while (sent < sendsize) {
#if ZMR_TLS
        const ssize_t n = tls != nullptr ? rtsp_tls_conn_send_wait(tls, buff + sent, sendsize - sent, send_timeout_ms)
                                         : rtp_sock_send(sc, buff + sent, sendsize - sent, send_timeout_ms);
#else
        const ssize_t n = rtp_sock_send(sc, buff + sent, sendsize - sent, send_timeout_ms);
#endif
        if (n < 0) {
            const bool departed = rtsp_peer_departed(errno) != 0;
            char text[256];
            rtp_sock_get_error_str(nullptr, text, sizeof text);
            if (departed)
                __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: sock_send() error: %s", rtsp_session->session_id,
                            text);
            else
                __log_error(RTSP_LOG_NAME, "RTSP session %i: sock_send() error: %s", rtsp_session->session_id,
                            text);
            return -1;
        }
        if (n == 0) {
            __log_error(RTSP_LOG_NAME, "RTSP session %i: sock_send() returned zero, %i bytes from %i are sent",
                        rtsp_session->session_id, static_cast<int>(sent), static_cast<int>(sendsize));
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
#if ZMR_TLS
    // The client waits for the whole reply: its last record goes out before the lock is let go.
    if (tls != nullptr && rtsp_tls_conn_wait_sent(tls, send_timeout_ms) != 0) {
        __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: reply not sent: %s", rtsp_session->session_id,
                    zmr::errno_text().text);
        return -1;
    }
#endif
    return static_cast<int>(sendsize);
}

char *str_dup(const char *str) {
    if (str == nullptr) return nullptr;
    const size_t n = strlen(str) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy != nullptr) memcpy(copy, str, n);
    return copy;
}

// Allocates room only: the bytes stay uninitialised until the caller fills them.
char *str_dup_size(const char *str) {
    if (str == nullptr) return nullptr;
    return static_cast<char *>(malloc(strlen(str) + 1));
}

}  // extern "C"
