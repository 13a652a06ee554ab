// Admission of RTSP-over-HTTP tunnel halves: a half whose opening request is complete is
// paired by cookie, a GET gets its HTTP reply, the first half waits as a half-open tunnel,
// the second completes it and starts its connection thread, and a new POST connection is
// given to a running tunnel that lost its own.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "http/http_halves.h"
#include "http/http_tunnel.h"
#include "net/socket.h"
#include "net/rtsp_addr.h"
#include "rtsp/rtsp_server.h"
#include "core/rtsp_write_lock.h"
#include "runtime/errlog.h"

namespace {

using peer_text = zmr::address_text;

const char *type_text(int conn_type) { return conn_type == RTSP_HTTP_GET_CONN ? "'GET' " : "'POST' "; }

// A half-open partner whose other half could not be completed is discarded with it.
void discard_half_open(rtsp_session_list_item_t *item) {
    rtsp_http_half_open_remove(item);
    rtsp_srv_session_t &s = item->session;
    if (s.interface_socket >= 0) rtsp_http_close_socket(s.interface_socket);
    if (s.data_socket >= 0) rtsp_http_close_socket(s.data_socket);
    rtsp_write_lock_destroy(&s);
    free(item);
}

// A POST connection for a tunnel whose thread runs: it replaces the POST connection that the
// tunnel lost. The record may end meanwhile; rtsp_http_attach_post checks that under the
// registry lock.
void reopen_post(int sc, rtsp_session_list_item_t *partner, int conn_type, const char *cookie,
                 const peer_text &peer) {
    if (conn_type != RTSP_HTTP_POST_CONN) {
        __log_error(RTSP_LOG_NAME, "HTTP Request from client (%s:%u): wrong request type; connection closed",
                    peer.addr, peer.port);
        rtsp_http_close_socket(sc);
        return;
    }
    int session_id = 0;
    const int r = rtsp_http_attach_post(partner, cookie, sc, &session_id);
    if (r == 0) return;
    if (r == -3)
        __log_error(RTSP_LOG_NAME,
                    "HTTP Request from client (%s:%u): attempt to open 2nd incoming connection for RTSP session %i; "
                    "connection closed",
                    peer.addr, peer.port, session_id);
    else
        __log_info(RTSP_LOG_NAME, "HTTP Request from client (%s:%u): the tunnel has ended; connection closed",
                   peer.addr, peer.port);
    rtsp_http_close_socket(sc);
}

// The first half of a tunnel: a record without a thread that waits for its partner.
void open_half(int sc, const sockaddr_storage *client, const sockaddr_storage *listen_addr, int conn_type,
               const char *cookie) {
    rtsp_session_list_item_t *item = rtsp_new_session_item(sc, listen_addr, client);
    if (item == nullptr) {
        rtsp_http_close_socket(sc);
        return;
    }
    rtsp_srv_session_t &s = item->session;
    s.connection_mode = RTSP_CONN_MODE_TUNNEL | RTSP_CONN_MODE_INTERLEAVED;
    snprintf(s.cookie, sizeof s.cookie, "%s", cookie);
    if (conn_type == RTSP_HTTP_GET_CONN)
        s.data_socket = sc;
    else
        s.interface_socket = sc;
    // The table had room when the half was checked; this is the same thread.
    if (rtsp_http_half_open_add(item) != 0) discard_half_open(item);
}

}  // namespace

void rtsp_tunnel_half_ready(int sc, const struct sockaddr_storage *client, const struct sockaddr_storage *listen_addr,
                            int conn_type, const char *cookie, void *ctx) {
    const int max_rtsp_sessions = static_cast<const rtsp_tunnel_context_t *>(ctx)->max_rtsp_sessions;
    const peer_text peer(client);
    if (cookie == nullptr || cookie[0] == '\0' || (conn_type != RTSP_HTTP_GET_CONN && conn_type != RTSP_HTTP_POST_CONN)) {
        __log_error(RTSP_LOG_NAME,
                    "Internal error: incorrect RTSP/HTTP tunnelling parameters; connection from %s:%u closed",
                    peer.addr, peer.port);
        rtsp_http_close_socket(sc);
        return;
    }
    rtsp_session_list_item_t *partner = nullptr;
    const int bound = rtsp_http_bind_session(sc, reinterpret_cast<const sockaddr *>(client), cookie, conn_type, &partner);
    if (bound < 0) {
        __log_info(RTSP_LOG_NAME, "Invalid %sHTTP request from %s:%u; connection closed", type_text(conn_type),
                   peer.addr, peer.port);
        rtsp_http_close_socket(sc);
        return;
    }
#if ZMR_TLS
    // Both halves come the same way: an encrypted GET with a clear POST would carry the
    // requests, credentials included, in clear.
    if (partner != nullptr && partner->session.tls != rtsp_listen_addr_is_tls(listen_addr)) {
        __log_info(RTSP_LOG_NAME, "HTTP tunnel half from %s:%u does not match its partner's encryption; connection closed",
                   peer.addr, peer.port);
        rtsp_http_close_socket(sc);
        return;
    }
#endif
    // A half-open partner lives in the server thread's own table; any other partner is a
    // running tunnel owned by its connection thread.
    const bool half_open_partner = partner != nullptr && rtsp_http_half_open_find(cookie) == partner;
    if (partner == nullptr && rtsp_http_half_open_make_room(client, rtsp_session_close) != 0) {
        __log_info(RTSP_LOG_NAME, "Too many half-open HTTP tunnels from one address; reject connection from %s:%u",
                   peer.addr, peer.port);
        rtsp_http_close_socket(sc);
        return;
    }
    if (rtsp_http_1st_reply(sc, conn_type) < 0) {
        const zmr::errno_text error;
        __log_error(RTSP_LOG_NAME, "Can't send reply to client (%s:%u): %s; connection closed", peer.addr, peer.port,
                    error.text);
        rtsp_http_close_socket(sc);
        if (half_open_partner) discard_half_open(partner);
        return;
    }
    if (partner == nullptr) {
        open_half(sc, client, listen_addr, conn_type, cookie);
        return;
    }
    if (!half_open_partner) {
        reopen_post(sc, partner, conn_type, cookie, peer);
        return;
    }
    // The second half completes the tunnel: it now counts as one RTSP session.
    rtsp_http_half_open_remove(partner);
    if (conn_type == RTSP_HTTP_GET_CONN)
        partner->session.data_socket = sc;
    else
        partner->session.interface_socket = sc;
    rtsp_admit_session(partner, max_rtsp_sessions);
}
