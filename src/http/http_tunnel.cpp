// RTSP over HTTP: reading and checking the opening request of each tunnel connection, the
// fixed reply of the GET connection, and the Base64 request stream of the POST connection
// (RFC 4648 alphabet) turned back into bytes for the request framing.
#include "http/http_tunnel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string_view>

#include "auth/base64.h"
#include "http/http_halves.h"
#include "net/socket.h"
#include "runtime/debug_utils.h"
#include "runtime/errlog.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime/text_view.h"
#if ZMR_TLS
#include "core/rtsp_write_lock.h"
#include "tls/tls_conn.h"
#endif

namespace {

constexpr int request_wait_ms = 10000;
constexpr int reply_send_timeout_ms = 500;
constexpr int max_request_chars = RTSP_HTTP_REQUEST_SIZE - 1;
// Bound of the reads that empty a refused connection before it closes (64 KB at most).
constexpr int max_drain_reads = 64;

constexpr std::string_view cookie_name = "X-SessionCookie:";
constexpr std::string_view accept_name = "Accept:";
constexpr std::string_view content_type_name = "Content-Type:";
constexpr std::string_view tunnelled_type = "application/x-rtsp-tunnelled";

// The reply of the GET connection: 166 bytes, sent before any RTSP reply on it.
constexpr char std_reply[] =
    "HTTP/1.0 200 OK\r\n"
    "Connection: Keep-Alive\r\n"
    "Date: Tue, Jan 1 1970 00:00:00 GMT\r\n"
    "Cache-Control: no-store\r\n"
    "Pragma: no-cache\r\n"
    "Content-Type: application/x-rtsp-tunnelled\r\n"
    "\r\n";
constexpr size_t std_reply_size = sizeof std_reply - 1;
static_assert(std_reply_size == 166, "the GET reply is 166 bytes");

constexpr size_t group_chars = 4;
constexpr int max_groups_per_round = 8;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_stream_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts_with_no_case(std::string_view line, std::string_view name) {
    return line.size() >= name.size() && zmr::equal_no_case(zmr::subview(line, 0, name.size()), name);
}

// One header value: from behind the name's colon, optional blanks skipped on both sides,
// within its line.
std::string_view header_value(std::string_view line, std::string_view name) {
    std::string_view v = zmr::subview(line, name.size());
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    return v;
}

struct header_values {
    bool has_cookie = false, has_accept = false, has_content_type = false;
    std::string_view cookie, accept, content_type;
};

// Walks the header lines behind the request line up to the empty line; for each name the
// first line that carries it wins.
header_values scan_headers(std::string_view rest) {
    header_values h;
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        std::string_view line = zmr::subview(rest, 0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : zmr::subview(rest, lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        if (line.empty()) break;
        if (!h.has_cookie && starts_with_no_case(line, cookie_name)) {
            h.has_cookie = true;
            h.cookie = header_value(line, cookie_name);
        } else if (!h.has_accept && starts_with_no_case(line, accept_name)) {
            h.has_accept = true;
            h.accept = header_value(line, accept_name);
        } else if (!h.has_content_type && starts_with_no_case(line, content_type_name)) {
            h.has_content_type = true;
            h.content_type = header_value(line, content_type_name);
        }
    }
    return h;
}

// Logs a value of the request through "%s": an escaped, bounded copy (zm_log_escape), so that
// the client's bytes neither drive a terminal nor forge log lines.
struct value_text {
    char text[256];
    explicit value_text(std::string_view v) { zm_log_escape(v.data(), v.size(), text, sizeof text); }
};

// Checks the Accept (GET) or Content-Type (POST) value of a tunnel request.
bool media_type_ok(bool present, std::string_view value, int type, const char *header) {
    if (!present || value.empty()) {
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): no '%s' header", header);
        return false;
    }
    if (value != tunnelled_type) {
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(type %i): invalid '%s' header: '%s'", type,
                    header, value_text(value).text);
        return false;
    }
    return true;
}

// The line-end counter of the opening request: every LF counts, a CR keeps the count, any
// other byte resets it; two counted line ends are the empty line.
int count_line_end(int count, char c) {
    if (c == '\n') return count + 1;
    if (c == '\r') return count;
    return 0;
}

// recv of a half, through its TLS state when it came encrypted (a TLS read never waits;
// MSG_PEEK is honoured). A half still arriving is the server thread's alone; a tunnel's POST
// is read by its connection thread under the write lock, which guards its TLS state.
ssize_t half_recv(int sc, void *buf, size_t len, int flags) {
#if ZMR_TLS
    if (rtsp_tls_conn_t *tls = rtsp_tls_conn_of(sc)) return rtsp_tls_conn_recv(tls, buf, len, (flags & MSG_PEEK) != 0);
#endif
    return recv(sc, buf, len, flags);
}

// One receive of the POST stream without waiting: what arrived, RTSP_HTTP_NEED_MORE when
// nothing waits, 0 when the peer closed, -1 on an error (logged like the plain receive).
int stream_recv(rtsp_srv_session_t &s, int sc, char *buff, size_t size, int tag, int offset) {
    for (;;) {
        sock_set_error(0);
#if ZMR_TLS
        ssize_t n;
        if (s.tls) {
            zmr::write_guard lock(&s);
            n = half_recv(sc, buff, size, MSG_DONTWAIT);
        } else {
            n = recv(sc, buff, size, MSG_DONTWAIT);
        }
#else
        (void)s;
        const ssize_t n = recv(sc, buff, size, MSG_DONTWAIT);
#endif
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            __log_debug(RTSP_LOG_NAME, 0, "recv returns zero bytes; tag %d; offset %i", tag, offset);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RTSP_HTTP_NEED_MORE;
        sock_log_recv_error(RTSP_LOG_NAME, tag);
        return -1;
    }
}

}  // namespace

extern "C" {

int rtsp_http_read_request(int sc, rtsp_http_request_t *req) {
    if (sc < 0 || req == nullptr) {
        errno = EINVAL;
        return -1;
    }
    while (req->line_ends < 2 && req->len < max_request_chars) {
        char *at = req->text + req->len;
        const size_t room = static_cast<size_t>(max_request_chars - req->len);
        // Look at what has arrived, then take exactly the bytes up to the empty line: what
        // follows it (the Base64 stream of a POST) stays in the socket.
        const ssize_t seen = half_recv(sc, at, room, MSG_PEEK | MSG_DONTWAIT);
        if (seen < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return -1;
        }
        if (seen == 0) {
            errno = ECONNABORTED;
            return -1;
        }
        int count = req->line_ends;
        size_t take = 0;
        while (take < static_cast<size_t>(seen) && count < 2) count = count_line_end(count, at[take++]);
        const ssize_t got = half_recv(sc, at, take, MSG_DONTWAIT);
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got == 0) errno = ECONNABORTED;
            return -1;
        }
        for (ssize_t i = 0; i < got; ++i) req->line_ends = count_line_end(req->line_ends, at[i]);
        req->len += static_cast<int>(got);
    }
    req->text[req->len] = '\0';
    return 1;
}

int rtsp_http_request_too_large(const rtsp_http_request_t *req) {
    return req != nullptr && req->line_ends < 2 && req->len >= max_request_chars ? 1 : 0;
}

void rtsp_http_refuse_too_large(int sc) {
    static constexpr char reply[] =
        "HTTP/1.0 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    if (sc < 0) return;
    __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): request header longer than %i chars",
                max_request_chars);
#if ZMR_TLS
    if (rtsp_tls_conn_t *tls = rtsp_tls_conn_of(sc)) {
        const iovec whole{const_cast<char *>(reply), sizeof reply - 1};
        (void)rtsp_tls_conn_send(tls, &whole, 1);
    } else
#endif
    while (send(sc, reply, sizeof reply - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    // Closing with unread bytes would reset the connection and could destroy the reply before
    // the client reads it: what has already arrived of the header is read away first.
    char scratch[1024];
    for (int i = 0; i < max_drain_reads && half_recv(sc, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    shutdown(sc, SHUT_WR);
}

int rtsp_http_request_failed(const rtsp_http_request_t *req) {
    const int len = req != nullptr ? req->len : 0;
    __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): invalid request (%i chars)", len);
    if (len > 0) {
        char copy[RTSP_HTTP_REQUEST_SIZE];
        memcpy(copy, req->text, static_cast<size_t>(len));
        copy[len] = '\0';
        __log_debug(RTSP_LOG_NAME, 0, "HTTP request:\n");
        log_multiline(1, "HTTP_REQ:", copy);
    }
    return -1;
}

int rtsp_http_check_request(rtsp_http_request_t *req, int *conn_type, char **session_cookie) {
    if (req == nullptr || conn_type == nullptr || session_cookie == nullptr || req->len < 0 ||
        req->len > max_request_chars)
        return -1;
    char *text = req->text;
    text[req->len] = '\0';
    __log_debug(RTSP_LOG_NAME, 0, "HTTP request (%i chars):\n ", req->len);
    log_multiline(1, "HTTP_REQ:", text);

    if (req->line_ends < 2) {
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): no empty line");
        return -1;
    }
    const std::string_view all(text, static_cast<size_t>(req->len));
    const size_t first_lf = all.find('\n');
    if (first_lf == std::string_view::npos) {
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): no end of 1st line");
        return -1;
    }
    const header_values h = scan_headers(zmr::subview(all, first_lf + 1));
    if (!h.has_cookie || h.cookie.empty()) {
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): no 'cookie' header");
        return -1;
    }
    // A longer cookie would be cut to what the record holds and could then pair with another
    // tunnel whose cookie shares the beginning.
    if (h.cookie.size() > RTSP_HTTP_MAX_COOKIE) {
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): 'cookie' header too long (%i chars)",
                    static_cast<int>(h.cookie.size()));
        return -1;
    }
    // The cookie is compared as a C string: one with a NUL or another control character
    // inside would pair by the part before it.
    for (const char ch : h.cookie) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): 'cookie' header with invalid characters");
            return -1;
        }
    }

    std::string_view request_line = zmr::subview(all, 0, first_lf);
    while (!request_line.empty() && is_blank(request_line.front())) request_line.remove_prefix(1);
    int type;
    if (zmr::subview(request_line, 0, 4) == "GET ") {
        if (!media_type_ok(h.has_accept, h.accept, RTSP_HTTP_GET_CONN, "accepted")) return -1;
        type = RTSP_HTTP_GET_CONN;
    } else if (zmr::subview(request_line, 0, 5) == "POST ") {
        if (!media_type_ok(h.has_content_type, h.content_type, RTSP_HTTP_POST_CONN, "content_type")) return -1;
        type = RTSP_HTTP_POST_CONN;
    } else {
        if (!request_line.empty() && request_line.back() == '\r') request_line.remove_suffix(1);
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_check_connection(): invalid HTTP request type: '%s'",
                    value_text(request_line).text);
        *conn_type = RTSP_HTTP_INVAL_CONN;
        return -1;
    }
    // The cookie is handed out as a string inside the request text: its end is terminated in
    // place (the byte there is a blank, CR or LF of the header, no longer needed).
    char *cookie = text + (h.cookie.data() - text);
    cookie[h.cookie.size()] = '\0';
    *conn_type = type;
    *session_cookie = cookie;
    return 0;
}

int rtsp_http_check_connection(int sc, int *conn_type, char **session_cookie) {
    // One request per thread at a time: the cookie handed out points into it.
    static thread_local rtsp_http_request_t req;
    req.len = 0;
    req.line_ends = 0;
    req.text[0] = '\0';
    int waited_ms = 0;
    for (;;) {
        const int r = rtsp_http_read_request(sc, &req);
        if (r < 0) return rtsp_http_request_failed(&req);
        if (r > 0) break;
        // Poll in short steps against the one deadline of the whole header.
        constexpr int step_ms = 100;
        if (waited_ms >= rtsp_http_request_timeout_ms) return rtsp_http_request_failed(&req);
        pollfd p{sc, POLLIN, 0};
        const int ready = poll(&p, 1, step_ms);
        if (ready < 0 && errno != EINTR) return rtsp_http_request_failed(&req);
        if (ready == 0) waited_ms += step_ms;
    }
    if (rtsp_http_request_too_large(&req)) rtsp_http_refuse_too_large(sc);
    return rtsp_http_check_request(&req, conn_type, session_cookie);
}

int rtsp_http_req_receive(int sc, char *buffer, int buf_size, int *pos) {
    if (sc < 0 || buffer == nullptr || pos == nullptr || *pos < 0 || *pos >= buf_size) {
        errno = EINVAL;
        return -1;
    }
    int ready;
    for (int left_ms = request_wait_ms;;) {
        pollfd p{sc, POLLIN, 0};
        constexpr int step_ms = 100;
        ready = poll(&p, 1, left_ms < step_ms ? left_ms : step_ms);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return -1;
        if (ready == 0) left_ms -= step_ms;
        if (left_ms <= 0) return 0;
    }
    for (;;) {
        const ssize_t n = recv(sc, buffer + *pos, static_cast<size_t>(buf_size - *pos), 0);
        if (n > 0) {
            *pos += static_cast<int>(n);
            return ready;
        }
        if (n == 0) {
            errno = ECONNABORTED;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

int rtsp_http_1st_reply(int sc, const int conn_type) {
    if (conn_type != RTSP_HTTP_GET_CONN) return 0;
    if (sc < 0) return -1;
    size_t sent = 0;
#if ZMR_TLS
    rtsp_tls_conn_t *tls = rtsp_tls_conn_of(sc);
#endif
    // The send waits at most its time-out for room in each step; a fresh connection has
    // room for all of it, so a short send is rare and only continued.
    while (sent < std_reply_size) {
#if ZMR_TLS
        const ssize_t n = tls != nullptr ? rtsp_tls_conn_send_wait(tls, std_reply + sent, std_reply_size - sent,
                                                                   reply_send_timeout_ms)
                                         : rtp_sock_send(sc, std_reply + sent, std_reply_size - sent, reply_send_timeout_ms);
#else
        const ssize_t n = rtp_sock_send(sc, std_reply + sent, std_reply_size - sent, reply_send_timeout_ms);
#endif
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
#if ZMR_TLS
    if (tls != nullptr && rtsp_tls_conn_wait_sent(tls, reply_send_timeout_ms) != 0) return -1;
#endif
    return static_cast<int>(sent);
}

int rtsp_http_recv_3char(prtsp_srv_session_t session, int tag) {
    if (session == nullptr) return -1;
    rtsp_srv_session_t &s = *session;
    const int sc = __atomic_load_n(&s.interface_socket, __ATOMIC_ACQUIRE);
    while (s.encoded_pos < static_cast<int>(group_chars)) {
        char chunk[group_chars];
        const int n = stream_recv(s, sc, chunk, group_chars - static_cast<size_t>(s.encoded_pos), tag, s.encoded_pos);
        if (n <= 0) return n;
        bool line_break = false;
        for (int i = 0; i < n; ++i) {
            // Clients break long Base64 texts into lines, and some put blanks between them:
            // such characters carry no data anywhere in the stream.
            if (is_stream_space(chunk[i])) {
                line_break = line_break || chunk[i] == '\n';
                continue;
            }
            s.encoded_buffer[s.encoded_pos++] = chunk[i];
        }
        if (line_break)
            __log_debug(RTSP_LOG_NAME, 1, "RTSP_HTTP_RECV :: eliminate line break and read again");
    }
    s.encoded_buffer[group_chars] = '\0';
    const int room = static_cast<int>(sizeof s.decoded_buffer) - s.decoded_pos;
    const int n = Decode64(s.decoded_buffer + s.decoded_pos, s.encoded_buffer, room);
    if (n <= 0) {
        __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: invalid Base64 group in the tunnel stream",
                    s.session_id);
        return -1;
    }
    s.decoded_pos += n;
    s.encoded_pos = 0;
    return n;
}

int rtsp_http_recv(prtsp_srv_session_t session, char *buff, recvlen_t size, recvlen_t *poffset, int tag) {
    if (session == nullptr || buff == nullptr || poffset == nullptr) return -1;
    if (*poffset >= size) return 0;
    rtsp_srv_session_t &s = *session;
    recvlen_t want = size - *poffset;
    int handed = 0;
    int last = 3;
    while (want > 0) {
        if (s.decoded_pos > 0) {
            const recvlen_t held = static_cast<recvlen_t>(s.decoded_pos);
            const recvlen_t n = held < want ? held : want;
            memcpy(buff + *poffset, s.decoded_buffer, n);
            memmove(s.decoded_buffer, s.decoded_buffer + n, held - n);
            s.decoded_pos -= static_cast<int>(n);
            if (s.decoded_pos < 0) {
                __log_error(RTSP_LOG_NAME, "rtsp_http_recv(): data inconsistency");
                s.decoded_pos = 0;
            }
            *poffset += n;
            want -= n;
            handed += static_cast<int>(n);
        }
        if (want == 0) break;
        if (last <= 0) break;
        // Each group gives up to three bytes; a few at a time keep the decoded bytes within
        // the record's small buffer.
        recvlen_t groups = (want + 3) / group_chars;
        if (groups > static_cast<recvlen_t>(max_groups_per_round)) groups = max_groups_per_round;
        for (recvlen_t g = 0; g < groups; ++g) {
            last = rtsp_http_recv_3char(session, tag);
            if (last != 3) break;
        }
        // A padded group (1 or 2 bytes) ends the round early; its bytes are handed over on
        // the next turn of the loop, which then goes on.
        if (last > 0) last = 3;
    }
    if (handed > 0) return handed;
    return last;
}

void rtsp_http_drop_partial_group(prtsp_srv_session_t session) {
    if (session != nullptr) session->encoded_pos = 0;
}

int rtsp_http_get_closed(int sc) {
    if (sc < 0) return 1;
    char sink[256];
    // A client has nothing to say on this side: what it sends is dropped, a few buffers per
    // call so that a flood cannot hold the connection thread here.
    for (int i = 0; i < 8; ++i) {
        const ssize_t n = recv(sc, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0) return 1;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : 1;
    }
    return 0;
}

}  // extern "C"
