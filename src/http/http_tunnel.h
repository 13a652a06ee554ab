// RTSP over HTTP: the opening requests of the two tunnel connections, the pairing of a GET
// connection (server to client) with a POST connection (client to server, Base64 requests),
// the HTTP reply on the GET connection and the decoding of the POST stream.
#ifndef ZMR_HTTP_HTTP_TUNNEL_H
#define ZMR_HTTP_HTTP_TUNNEL_H

#include <stddef.h>
#include <sys/socket.h>

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RTSP_HTTP_INVAL_CONN = 0,  // not a tunnel request
    RTSP_HTTP_GET_CONN = 1,    // server-to-client side
    RTSP_HTTP_POST_CONN = 2    // client-to-server side
} rtsp_http_conn_type_t;

// Room of an opening request: at most 8192 characters (the header size HTTP servers commonly
// accept) and a NUL. A larger header is answered 431 (RFC 6585 5) and the connection closed.
#define RTSP_HTTP_REQUEST_SIZE 8193
// Longest cookie a session record holds.
#define RTSP_HTTP_MAX_COOKIE 127

// Result of the POST-stream receives when none of the asked bytes has arrived yet: the
// caller goes on with other work and asks again when the socket is readable. Not a failure.
#define RTSP_HTTP_NEED_MORE (-2)

// The opening request of one connection as it arrives: `text[0 .. len)`, NUL-terminated
// once complete. `line_ends` counts the line ends at the end of what has arrived (a CR keeps
// it, any other byte but LF resets it); 2 means the empty line is in.
typedef struct {
    char text[RTSP_HTTP_REQUEST_SIZE];
    int len;
    int line_ends;
} rtsp_http_request_t;

// Reads what has arrived of the opening request on `sc` without waiting, and never past its
// empty line, so that the body of a POST stays in the socket for the tunnel stream. Returns
// 1 when the header is complete or the room is full (8192 bytes), 0 when more is needed, -1
// when the peer closed or the receive failed (errno set).
int rtsp_http_read_request(int sc, rtsp_http_request_t *req);

// Whether a request that rtsp_http_read_request called complete filled the room without its
// empty line: a header too large to take.
int rtsp_http_request_too_large(const rtsp_http_request_t *req);

// Answers a header too large with "431 Request Header Fields Too Large" (without waiting for
// a slow reader: what the socket does not take at once is dropped). The caller closes.
void rtsp_http_refuse_too_large(int sc);

// Checks a complete opening request (the steps after reading): 0 for a valid GET or POST of
// a tunnel, with *conn_type set and *session_cookie pointing at the cookie inside req (NUL-
// terminated there); -1 otherwise, logged at debug level. An unknown method sets *conn_type
// to RTSP_HTTP_INVAL_CONN; other failures leave it unchanged.
int rtsp_http_check_request(rtsp_http_request_t *req, int *conn_type, char **session_cookie);

// Logs a request that could not be read whole (closed, failed or timed out) and what of it
// arrived. Always -1.
int rtsp_http_request_failed(const rtsp_http_request_t *req);

// Reads and checks the opening request of `sc`, waiting at most 10 seconds (the request
// time-out of http_halves.h) for the whole header. Same results as rtsp_http_check_request; the cookie points into a buffer of the
// calling thread that the next call reuses.
int rtsp_http_check_connection(int sc, int *conn_type, char **session_cookie);

// Waits up to 10 seconds for `sc` to become readable, then receives once into
// buffer[*pos .. buf_size) and adds the count to *pos. The positive readiness count after
// bytes arrived, 0 on time-out, -1 with errno: EINVAL for a negative socket, a null buffer or
// *pos not below buf_size; ECONNABORTED when the peer closed; the receive's error otherwise.
int rtsp_http_req_receive(int sc, char *buffer, int buf_size, int *pos);

// Pairs a tunnel connection with the session record of its other half, by cookie (exact):
// the half-open tunnels of the server thread first, then the running tunnels of the session
// registry (under rtsp_sessions_sm4). -1 invalid arguments (not logged); 0 no record has the
// cookie; 1 found and compatible, *session set when session is not null; -2 a GET, but the
// record has its GET connection; -3 a POST, but the record has its POST connection; -4 the
// peer's address differs from the record's client. A record found among the running tunnels
// may end at any time: it is only touched again through rtsp_http_attach_post.
int rtsp_http_bind_session(int sc, const struct sockaddr *addr, const char *cookie, const int conn_type,
                           rtsp_session_list_item_t **session);

// Sends the 166-byte reply of a GET connection, all of it (a short send is continued within
// the send time-out). Returns 166, or -1 on failure or for a negative socket; other types get
// nothing and 0.
int rtsp_http_1st_reply(int sc, const int conn_type);

// Fills buff[*poffset .. size) with decoded bytes of the POST stream, advancing *poffset,
// without waiting: 0 at once when the range is empty; positive when bytes were handed over
// (possibly fewer than asked); RTSP_HTTP_NEED_MORE when none could be; 0 when the POST
// connection closed; -1 on a receive error or a group that is not valid Base64. Connection
// thread only.
int rtsp_http_recv(prtsp_srv_session_t session, char *buff, recvlen_t size, recvlen_t *poffset, int tag);

// Completes and decodes one group of four Base64 characters of the POST stream, skipping CR,
// LF, blanks and tabs: the number of bytes decoded (3, fewer at a padded end),
// RTSP_HTTP_NEED_MORE while the group is incomplete, 0 when the connection closed, -1 on a
// receive error or an invalid group.
int rtsp_http_recv_3char(prtsp_srv_session_t session, int tag);

// Drops a partial Base64 group left by a POST connection that failed, so that the next POST
// connection of the tunnel starts on a group boundary. Decoded bytes stay.
void rtsp_http_drop_partial_group(prtsp_srv_session_t session);

// True when the peer closed the GET connection `sc` (or it failed); bytes a client sends on it
// are read and dropped. Does not wait.
int rtsp_http_get_closed(int sc);

#ifdef __cplusplus
}
#endif

#endif
