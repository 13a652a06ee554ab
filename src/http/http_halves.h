// Tunnel halves on the server thread: connections on the HTTP port whose opening request is
// still arriving (read without blocking admission, one deadline for the whole header), and
// tunnels of which one half has arrived and that wait for the other (a small table of their
// own with a short expiry, so that they never take the places of RTSP clients).
#ifndef ZMR_HTTP_HTTP_HALVES_H
#define ZMR_HTTP_HTTP_HALVES_H

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>

#include "core/rtsp.h"
#include "core/rtsp_sessions.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connections whose opening request is being read, and half-open tunnels, at most. A burst of
// clients that open their tunnels together (a recorder reconnecting all its channels) passes;
// a flood of halves is refused beyond these without touching the RTSP connection limit.
#define RTSP_HTTP_MAX_PENDING 32
#define RTSP_HTTP_MAX_HALF_OPEN 16
// Descriptors the listener watches besides its own: the pending requests and the half-open
// tunnels.
#define RTSP_HTTP_MAX_WATCHED (RTSP_HTTP_MAX_PENDING + RTSP_HTTP_MAX_HALF_OPEN)
// Once a table is half full, it takes no more than rtsp_http_halves_per_address() entries
// of one client address (core/rtsp_admission.h); a full table closes the oldest entry of the
// address that holds the most to take a newcomer.

// Closes a tunnel half's (or any connection's) socket, after freeing its TLS state when it
// has one (tls/tls_conn.h): every close of a socket that may carry TLS goes through here.
#if ZMR_TLS
void rtsp_http_close_socket(int fd);
#else
#define rtsp_http_close_socket(fd) close(fd)
#endif

// Time allowed for a whole opening request (10 s), for its first byte (2 s), and for a
// half-open tunnel to get its partner (5 s), in milliseconds. Tests shorten them; set them
// only while the server is stopped.
extern int rtsp_http_request_timeout_ms;
extern int rtsp_http_half_open_timeout_ms;
extern int rtsp_http_first_byte_timeout_ms;

// A valid opening request is complete: `sc` (now owned by the callee), the client's and the
// listening address, the connection's type and its cookie (valid during the call).
typedef void (*rtsp_http_request_done_t)(int sc, const struct sockaddr_storage *client,
                                         const struct sockaddr_storage *listen_addr, int conn_type,
                                         const char *cookie, void *ctx);

// Takes an accepted HTTP connection into the table of requests being read, displacing
// another when the table is full. 0, or -1 when its address holds its share of a table that
// is half full (the connection is then closed and the refusal logged).
#if ZMR_TLS
// The same for a connection accepted at accepted_ms (rtsp_monotonic_ms) whose TLS handshake
// ran since: its deadlines count from the accept.
int rtsp_http_pending_add_accepted(int sc, const struct sockaddr_storage *client,
                                   const struct sockaddr_storage *listen_addr, long long accepted_ms);
#endif
int rtsp_http_pending_add(int sc, const struct sockaddr_storage *client,
                          const struct sockaddr_storage *listen_addr);
// Writes one read-wait entry per pending request into fds, then one per half-open tunnel
// (for its client's leaving); returns the number written.
size_t rtsp_http_pending_fds(struct pollfd *fds, size_t room);
// Reads what arrived on the ready entries of fds (as rtsp_http_pending_fds wrote them), hands
// every request that became complete and valid to `done`, and closes the invalid ones and
// those past their deadline (logged "Invalid HTTP request from %s:%u; connection closed").
// Also hands every half-open tunnel that expired or whose client left to close_cb.
void rtsp_http_pending_service(const struct pollfd *fds, size_t n, rtsp_http_request_done_t done, void *ctx,
                               session_close_t close_cb);
// Milliseconds until the next deadline of a pending request or a half-open tunnel, at most
// cap_ms.
int rtsp_http_next_timeout_ms(int cap_ms);

// Makes room for a new half-open tunnel of `client`: 0 when there is room (a full table
// hands the entry it gives up to close_cb), -1 when the address holds its share of a table
// that is half full.
int rtsp_http_half_open_make_room(const struct sockaddr_storage *client, session_close_t close_cb);
// Half-open tunnels: records without a thread, not in the session registry. 0 when added,
// -1 when the table is full.
int rtsp_http_half_open_add(rtsp_session_list_item_t *item);
void rtsp_http_half_open_remove(rtsp_session_list_item_t *item);
// How many there are; any thread may ask.
int rtsp_http_half_open_count(void);
// The half-open tunnel with this cookie, or null (used by rtsp_http_bind_session).
rtsp_session_list_item_t *rtsp_http_half_open_find(const char *cookie);

// Closes every pending request and hands every half-open tunnel to close_cb (server stop).
void rtsp_http_halves_close_all(session_close_t close_cb);

// Attaches `sc` as the new POST connection of a running tunnel, under rtsp_sessions_sm4 and
// only while `item` is still registered with this cookie, has its thread and no POST
// connection: its connection thread adopts it on its next pass. 0 when attached; -1 when the
// record is gone; -3 it has a POST connection. *session_id receives the
// record's id when it was found.
int rtsp_http_attach_post(rtsp_session_list_item_t *item, const char *cookie, int sc, int *session_id);

#ifdef __cplusplus
}
#endif

#endif
