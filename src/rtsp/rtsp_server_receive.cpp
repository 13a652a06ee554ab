// Connection receive step: splits the client's byte stream into RTSP requests (header, optional
// body sized by Content-Length) and interleaved "$" frames (RFC 2326 10.12), dispatching frames.
// Every read resumes on the next call, as far as the bytes have arrived: one receive per call,
// never a loop that waits for the rest of a unit.
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string_view>

#include "backchannel/rtsp_backchannel.h"
#include "core/rtsp.h"
#include "core/rtsp_write_lock.h"
#include "http/http_tunnel.h"
#include "net/socket.h"
#include "rtcp/rtcp_tools.h"
#include "rtsp/rtsp_server.h"
#include "runtime/errlog.h"
#include "runtime/rtsp_log_trace.h"
#include "zmr_rtsp_srv.h"
#include "runtime/text_view.h"
#if ZMR_TLS
#include "tls/tls_conn.h"
#endif

namespace {

// Interleaved frame layout: '$', channel byte, 16-bit payload length in network order, payload.
constexpr char interleaved_magic = '$';
constexpr recvlen_t interleaved_header_size = 3;  // the bytes behind '$'
constexpr int tag_interleaved_header = 101;

constexpr std::string_view content_length_name = "content-length:";

// A completed interleaved frame on the RTCP channel of one of the connection's RTP sessions:
// the client's report, parsed in place. A frame that is not valid RTCP is logged and dropped
// by the parser; the stream goes on either way.
void rtsp_dispatch_interleaved_rtcp(rtp_session_list_item_t *rtp_session,
                                    rtsp_srv_session_t *rtsp_session, const char *data,
                                    size_t size) {
    rtcp_parse(rtp_session, rtsp_session, reinterpret_cast<const u_int8 *>(data),
               static_cast<unsigned int>(size));
}

// A completed interleaved frame on the backchannel's channel: an RTP packet of the client's
// audio, queued for the backchannel's receiving thread (when both its objects are bound).
void rtsp_dispatch_interleaved_backchannel(rtsp_srv_session_t *rtsp_session, const char *data,
                                           size_t size) {
    rtsp_backchannel_t &bc = rtsp_session->backchannel_params;
    if (bc.client_session == nullptr || bc.backchannel_stream == nullptr) return;
    rstp_backchannel_process(bc.backchannel_stream, const_cast<char *>(data), static_cast<int>(size),
                             bc.hEventRecv);
}

bool is_blank(char c) {
    // The characters atoi skips in the C locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of the first case-insensitive occurrence of `needle` in `hay`, or npos.
size_t find_no_case(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lower_ascii(hay[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The value atoi would give for `text`, read only within its bounds: leading blanks, an
// optional sign, decimal digits; no digits give 0. Values outside int are clamped instead of
// overflowing.
int bounded_atoi(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number, whose range includes INT_MIN.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 - (text[i] - '0');
        if (value < INT_MIN) {
            value = INT_MIN - 1LL;  // saturated; further digits keep it there
        }
    }
    if (negative) return value < INT_MIN ? INT_MIN : static_cast<int>(value);
    if (value < -static_cast<long long>(INT_MAX)) return INT_MAX;
    return static_cast<int>(-value);
}

// Logs a failed receive of the current state and yields the failure result. A tunnel
// stream that has no byte yet is no failure: the call yields 0 and the state stays.
int receive_failed(const rtsp_recv_param_t &p, int rc) {
    if (rc == RTSP_HTTP_NEED_MORE) return 0;
    const int err = errno;  // the receive's reason, for the connection loop
    __log_debug(RTSP_LOG_NAME, 0, "rtsp_receive(): state %i; _rtsp_recv returns %i",
                static_cast<int>(p.state), rc);
    errno = err;
    return -1;
}

// Hands a completed interleaved frame to its receiver: the backchannel when the frame is on
// the backchannel's channel, and the RTP session whose RTCP channel it is. Channel pair 2k,
// 2k+1 belongs to slot k of the connection's RTP sessions; only the odd (RTCP) channel names
// a session.
void dispatch_frame(rtsp_srv_session_t *session, const char *data, unsigned int channel,
                    size_t size) {
    // The backchannel's RTCP channel is taken too: the client's reports about its own stream
    // are not about one of ours.
    const int backchannel_kind = rtsp_backchannel_channel(&session->backchannel_params, channel);
    const bool backchannel = backchannel_kind != 0;
    if (backchannel_kind == RTSP_BACKCHANNEL_CHANNEL_RTP) rtsp_dispatch_interleaved_backchannel(session, data, size);

    rtp_session_list_item_t *rtp_session = nullptr;
    if ((channel & 1U) != 0 && channel / 2 < session->rtp_si_size && session->rtp_si != nullptr)
        rtp_session = session->rtp_si[channel / 2];

    // Only a session this connection owns takes its reports: the member table of a shared
    // multicast session belongs to the session's own thread, which frees members as they
    // expire, and a viewer's reports about it arrive there over UDP.
    if (rtp_session != nullptr && (rtp_session->rtsp_owner == nullptr || &rtp_session->rtsp_owner->session != session)) {
        __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: encapsulated RTCP report for shared session %s dropped",
                    session->session_id, rtp_session->session.name);
        return;
    }
    if (rtp_session != nullptr) {
        rtsp_dispatch_interleaved_rtcp(rtp_session, session, data, size);
    } else if (!backchannel) {
        __log_error(RTSP_LOG_NAME,
                    "RTSP session %i: Got encapsulated RTCP report for wrong session %hd",
                    session->session_id, static_cast<short>(channel));
    }
}

// The frame in recv_buff[0 .. recv_packet_size) is complete.
int finish_frame(char *recv_buff, rtsp_srv_session_t *session, rtsp_recv_param_t &p) {
    p.state = rtsp_recv_none;
    dispatch_frame(session, recv_buff, p.recv_rtcp_channel, p.recv_packet_size);
    return 0;
}

int receive_none(char *recv_buff, rtsp_srv_session_t *session, rtsp_recv_param_t &p) {
    p.recv_size = 0;
    const int rc = _rtsp_recv(session, recv_buff, 1, &p.recv_size, p.state);
    if (rc <= 0) return receive_failed(p, rc);

    if (recv_buff[0] != interleaved_magic) {
        // The first byte of a request header stays in recv_buff[0].
        p.recv_size = 1;
        p.state = rtsp_recv_cmd_hdr;
        return 0;
    }
    // The frame header follows; it is read on the next calls, as far as it has arrived, so a
    // client that sends a '$' and then nothing does not hold the connection thread.
    p.state = rtsp_recv_interleaved_hdr;
    p.recv_packet_size = 0;
    p.recv_size = 0;
    p.discard_size = 0;
    return 0;
}

int receive_interleaved_hdr(char *recv_buff, recvlen_t buff_size, rtsp_srv_session_t *session,
                            rtsp_recv_param_t &p) {
    const int rc = _rtsp_recv(session, recv_buff, interleaved_header_size, &p.recv_size,
                              tag_interleaved_header);
    if (rc == RTSP_HTTP_NEED_MORE) return 0;
    if (rc <= 0) {
        receive_failed(p, rc);
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_receive(): state %i; %i bytes received (3 needed)",
                    static_cast<int>(p.state), static_cast<int>(p.recv_size));
        return -1;
    }
    if (p.recv_size < interleaved_header_size) return 0;

    const auto *hdr = reinterpret_cast<const unsigned char *>(recv_buff);
    p.recv_rtcp_channel = hdr[0];
    p.recv_packet_size = static_cast<size_t>(hdr[1]) * 256U + hdr[2];
    p.discard_size = 0;
    if (p.recv_packet_size > buff_size) {
        // A frame cut to the buffer would hand its receiver a packet the client never sent (a
        // shortened RTP or RTCP packet): it is skipped whole, never read as the start of
        // another message, and a backchannel frame is counted as malformed.
        __log_error(RTSP_LOG_NAME, "RTSP session %i: packet size is too big (%i bytes, room for %i); skipped",
                    session->session_id, static_cast<int>(p.recv_packet_size), static_cast<int>(buff_size));
        if (rtsp_backchannel_channel(&session->backchannel_params, p.recv_rtcp_channel) ==
            RTSP_BACKCHANNEL_CHANNEL_RTP)
            rtsp_backchannel_frame_skipped(session);
        p.discard_size = p.recv_packet_size;
        p.recv_packet_size = 0;
        p.recv_size = 0;
        p.state = rtsp_recv_discard;
        return 0;
    }
    p.recv_size = 0;
    p.state = rtsp_recv_interleaved;
    // An empty frame has nothing more to receive: it is complete now, and waiting for the
    // next call would delay it until further input arrives.
    if (p.recv_packet_size == 0) return finish_frame(recv_buff, session, p);
    return 0;
}

int receive_interleaved(char *recv_buff, rtsp_srv_session_t *session, rtsp_recv_param_t &p) {
    if (p.recv_size < p.recv_packet_size) {
        const int rc = _rtsp_recv(session, recv_buff, p.recv_packet_size, &p.recv_size, p.state);
        if (rc <= 0) return receive_failed(p, rc);
        if (p.recv_size < p.recv_packet_size) return 0;
    }
    return finish_frame(recv_buff, session, p);
}

// Whether the first `len` bytes of `header` end with the empty line that ends a request
// header. Lines end with CR LF, or with a bare LF as some clients write them (RFC 2326 takes
// the tolerant reading of HTTP/1.1 19.3), so the header ends with LF LF, CR LF LF, LF CR LF
// or CR LF CR LF.
bool header_ends_at(const char *header, recvlen_t len) {
    if (len < 2 || header[len - 1] != '\n') return false;
    return header[len - 2] == '\n' || (len >= 3 && header[len - 2] == '\r' && header[len - 3] == '\n');
}

// Receives the next part of a request header in one call: peeks at what the socket holds (at
// most `room` bytes, stored behind the `have` bytes of the header in `header`), finds the end
// of the header there, and receives exactly up to it, or all of it when the end is not among
// them. Nothing behind the header is taken, so a body, an interleaved frame or the next
// request stays in the socket as with a receive per byte. Returns the bytes received; 0 when
// the peek gave nothing (the socket is closed, empty or failed: the caller's plain receive
// reports that), -1 when the receive failed after the peek.
// Of `peeked` bytes stored behind the `have` bytes of `header`, those up to the header's end,
// or all of them when its end is not among them.
recvlen_t header_take(const char *header, recvlen_t have, recvlen_t peeked) {
    for (recvlen_t len = have + 1; len <= have + peeked; ++len)
        if (header_ends_at(header, len)) return len - have;
    return peeked;
}

int receive_header_part(int sc, char *header, recvlen_t have, recvlen_t room) {
    if (sc < 0 || room == 0) return 0;
    if (room > static_cast<recvlen_t>(INT_MAX)) room = INT_MAX;
    const ssize_t peeked = recv(sc, header + have, room, MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0) return 0;
    const recvlen_t take = header_take(header, have, static_cast<recvlen_t>(peeked));
    // The connection thread is the socket's only reader: the bytes peeked are still there.
    const ssize_t n = recv(sc, header + have, take, MSG_DONTWAIT);
    if (n <= 0) {
        __log_error(RTSP_LOG_NAME, "recv error after peek (tag %d)", static_cast<int>(rtsp_recv_cmd_hdr));
        return -1;
    }
    return static_cast<int>(n);
}

#if ZMR_TLS
// receive_header_part for a connection that runs its own TLS: the decrypted bytes are looked
// at and taken under the write lock, which guards the TLS state.
int receive_tls_header_part(rtsp_srv_session_t *session, rtsp_tls_conn_t *tls, char *header, recvlen_t have,
                            recvlen_t room) {
    if (room == 0) return 0;
    if (room > static_cast<recvlen_t>(INT_MAX)) room = INT_MAX;
    zmr::write_guard lock(session);
    const ssize_t peeked = rtsp_tls_conn_recv(tls, header + have, room, 1);
    if (peeked <= 0) return 0;
    const recvlen_t take = header_take(header, have, static_cast<recvlen_t>(peeked));
    const ssize_t n = rtsp_tls_conn_recv(tls, header + have, take, 0);
    if (n <= 0) {
        __log_error(RTSP_LOG_NAME, "recv error after peek (tag %d)", static_cast<int>(rtsp_recv_cmd_hdr));
        return -1;
    }
    return static_cast<int>(n);
}

// rtsp_recv for a connection that runs its own TLS.
int tls_recv(rtsp_srv_session_t *session, rtsp_tls_conn_t *tls, char *buff, recvlen_t size, recvlen_t *poffset,
             int tag) {
    if (buff == nullptr || poffset == nullptr || *poffset >= size) return -1;
    recvlen_t want = size - *poffset;
    if (want > static_cast<recvlen_t>(INT_MAX)) want = INT_MAX;
    ssize_t n;
    int err;
    {
        zmr::write_guard lock(session);
        n = rtsp_tls_conn_recv(tls, buff + *poffset, want, 0);
        err = errno;
    }
    if (n < 0) {
        errno = err;
        const zmr::errno_text text;
        if (rtsp_peer_departed(err))
            __log_debug(RTSP_LOG_NAME, 0, "recv error (tag %d): %s", tag, text.text);
        else
            __log_error(RTSP_LOG_NAME, "TLS recv error (tag %d): %s", tag, text.text);
        errno = err;
        return -1;
    }
    if (n == 0) {
        __log_debug(RTSP_LOG_NAME, 0, "recv returns zero bytes; tag %d; offset %i", tag, static_cast<int>(*poffset));
        errno = 0;
        return 0;
    }
    *poffset += static_cast<recvlen_t>(n);
    return static_cast<int>(n);
}
#endif

int receive_cmd_hdr(char *recv_buff, recvlen_t buff_size, rtsp_srv_session_t *session,
                    rtsp_recv_param_t &p) {
    // The header keeps one byte of the buffer for its terminating NUL, so it is full one byte
    // before the buffer is; checked before receiving so that no byte is stored past the end.
    if (p.recv_size >= buff_size) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: receive buffer overfilled",
                    session->session_id);
        p.state = rtsp_recv_none;
        return -1;
    }
    // A socket of its own is peeked; a tunnel's decoded stream is read a byte at a time.
    int rc = 0;
    if (session->data_socket < 0) {
#if ZMR_TLS
        if (rtsp_tls_conn_t *tls = session->tls ? rtsp_tls_conn_of(session->interface_socket) : nullptr)
            rc = receive_tls_header_part(session, tls, recv_buff, p.recv_size, buff_size - p.recv_size);
        else
#endif
        rc = receive_header_part(session->interface_socket, recv_buff, p.recv_size, buff_size - p.recv_size);
        if (rc > 0) p.recv_size += static_cast<recvlen_t>(rc);
    }
    if (rc == 0) rc = _rtsp_recv(session, recv_buff, p.recv_size + 1, &p.recv_size, p.state);
    if (rc <= 0) return receive_failed(p, rc);

    if (p.recv_size < 2) return 0;
    if (p.recv_size >= buff_size) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: receive buffer overfilled",
                    session->session_id);
        p.state = rtsp_recv_none;
        return -1;
    }
    if (!header_ends_at(recv_buff, p.recv_size)) return 0;

    recv_buff[p.recv_size] = '\0';
    const std::string_view header(recv_buff, p.recv_size);
    const size_t name_pos = find_no_case(header, content_length_name);
    p.discard_size = 0;
    if (name_pos == std::string_view::npos) {
        p.state = rtsp_recv_none;
        return 1;
    }
    int length = bounded_atoi(zmr::subview(header, name_pos + content_length_name.size()));
    if (length < 0) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: Invalid 'Content-Length' header",
                    session->session_id);
        p.state = rtsp_recv_none;
        return -1;
    }
    if (length == 0) {
        p.state = rtsp_recv_none;
        return 1;
    }
    if (static_cast<unsigned long long>(length) + p.recv_size >= buff_size) {
        // The body is kept as far as the buffer has room. The rest is skipped once the request
        // was handled: whatever it holds is never read as further requests.
        const int room = static_cast<int>(buff_size - p.recv_size - 1);
        __log_error(RTSP_LOG_NAME,
                    "RTSP session %i: command body is too long (%i bytes); truncated to %i bytes",
                    session->session_id, length, room);
        p.discard_size = static_cast<size_t>(length - room);
        length = room;
    }
    if (length == 0) {
        // The header alone filled the buffer: no room is left for any body byte, so the
        // request is complete as it stands.
        p.state = rtsp_recv_discard;
        return 1;
    }
    p.recv_packet_size = static_cast<size_t>(length);
    p.recv_cmd_body_ptr = recv_buff + p.recv_size;  // the first body byte replaces the NUL
    p.recv_size = 0;
    p.state = rtsp_recv_cmd_body;
    return 0;
}

int receive_cmd_body(rtsp_srv_session_t *session, rtsp_recv_param_t &p) {
    const int rc =
        _rtsp_recv(session, p.recv_cmd_body_ptr, p.recv_packet_size, &p.recv_size, p.state);
    if (rc <= 0) return receive_failed(p, rc);
    p.recv_cmd_body_ptr[p.recv_size] = '\0';
    if (p.recv_size < p.recv_packet_size) return 0;
    p.state = p.discard_size > 0 ? rtsp_recv_discard : rtsp_recv_none;
    return 1;
}

// Skips the rest of a frame or body, as much per call as has arrived and fits the buffer. The
// buffer's content does not matter any more: the request it held was handled, the frame
// dispatched.
int receive_discard(char *recv_buff, recvlen_t buff_size, rtsp_srv_session_t *session,
                    rtsp_recv_param_t &p) {
    recvlen_t got = 0;
    const recvlen_t want = p.discard_size < buff_size ? p.discard_size : buff_size;
    if (want > 0) {
        const int rc = _rtsp_recv(session, recv_buff, want, &got, p.state);
        if (rc <= 0) return receive_failed(p, rc);
    }
    p.discard_size -= got;
    if (p.discard_size == 0) p.state = rtsp_recv_none;
    return 0;
}

}  // namespace

extern "C" int rtsp_recv(int sc, char *buff, recvlen_t size, recvlen_t *poffset, int tag) {
    if (sc < 0 || buff == nullptr || poffset == nullptr || *poffset >= size) return -1;
    recvlen_t want = size - *poffset;
    if (want > static_cast<recvlen_t>(INT_MAX)) want = INT_MAX;  // the result is an int

    // Cleared first so that the error text logged after a failure belongs to this receive.
    sock_set_error(0);
    const ssize_t n = recv(sc, buff + *poffset, want, 0);
    if (n < 0) {
        sock_log_recv_error(RTSP_LOG_NAME, tag);  // keeps errno for the caller
        return -1;
    }
    if (n == 0) {
        __log_debug(RTSP_LOG_NAME, 0, "recv returns zero bytes; tag %d; offset %i", tag,
                    static_cast<int>(*poffset));
        errno = 0;  // an orderly close: no error to report
        return 0;
    }
    *poffset += static_cast<recvlen_t>(n);
    return static_cast<int>(n);
}

extern "C" int _rtsp_recv(prtsp_srv_session_t session, char *buff, recvlen_t size,
                          recvlen_t *poffset, int tag) {
    if (session == nullptr) return -1;
#if ZMR_TLS
    if (session->data_socket < 0 && session->tls)
        if (rtsp_tls_conn_t *tls = rtsp_tls_conn_of(session->interface_socket))
            return tls_recv(session, tls, buff, size, poffset, tag);
#endif
    if (session->data_socket < 0)
        return rtsp_recv(session->interface_socket, buff, size, poffset, tag);
    return rtsp_http_recv(session, buff, size, poffset, tag);
}

extern "C" int rtsp_receive(char *recv_buff, const int recv_buff_size,
                            rtsp_srv_session_t *rtsp_session, rtsp_recv_param_t *param) {
    if (recv_buff == nullptr || recv_buff_size <= 0 || rtsp_session == nullptr ||
        param == nullptr)
        return -1;

    // Work on a copy and write every field back on every return, failures included.
    rtsp_recv_param_t p = *param;
    const recvlen_t buff_size = static_cast<recvlen_t>(recv_buff_size);
    int result = -1;
    switch (p.state) {
    case rtsp_recv_none:
        result = receive_none(recv_buff, rtsp_session, p);
        break;
    case rtsp_recv_interleaved_hdr:
        result = receive_interleaved_hdr(recv_buff, buff_size, rtsp_session, p);
        break;
    case rtsp_recv_interleaved:
        result = receive_interleaved(recv_buff, rtsp_session, p);
        break;
    case rtsp_recv_cmd_hdr:
        result = receive_cmd_hdr(recv_buff, buff_size, rtsp_session, p);
        break;
    case rtsp_recv_cmd_body:
        result = receive_cmd_body(rtsp_session, p);
        break;
    case rtsp_recv_discard:
        result = receive_discard(recv_buff, buff_size, rtsp_session, p);
        break;
    }
    *param = p;
    return result;
}
