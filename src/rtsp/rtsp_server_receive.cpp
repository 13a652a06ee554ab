// Connection receive step: splits the client's byte stream into RTSP requests (header, optional
// body sized by Content-Length) and interleaved "$" frames (RFC 2326 10.12), dispatching frames.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string_view>

#include "backchannel/rtsp_backchannel.h"
#include "core/rtsp.h"
#include "net/socket.h"
#include "rtcp/rtcp_tools.h"
#include "rtsp/rtsp_server.h"
#include "runtime/errlog.h"
#include "zmr_rtsp_srv.h"

namespace {

// Interleaved frame layout: '$', channel byte, 16-bit payload length in network order, payload.
constexpr char interleaved_magic = '$';
constexpr recvlen_t interleaved_header_size = 3;  // the bytes behind '$'
constexpr int tag_interleaved_header = 101;

constexpr std::string_view content_length_name = "content-length:";

// Receive of a tunnelled session (the request stream decoded from the POST connection). The
// HTTP tunnel is not built into this library yet, so such a session cannot receive.
int rtsp_tunnel_recv(prtsp_srv_session_t session, char *buff, recvlen_t size, recvlen_t *poffset,
                     int tag) {
    (void)buff;
    (void)size;
    (void)poffset;
    (void)tag;
    __log_error(RTSP_LOG_NAME, "RTSP session %i: tunnel receive is not available",
                session->session_id);
    return -1;
}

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

// Logs a failed receive of the current state and yields the failure result.
int receive_failed(const rtsp_recv_param_t &p, int rc) {
    __log_debug(RTSP_LOG_NAME, 0, "rtsp_receive(): state %i; _rtsp_recv returns %i",
                static_cast<int>(p.state), rc);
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

int receive_none(char *recv_buff, recvlen_t buff_size, rtsp_srv_session_t *session,
                 rtsp_recv_param_t &p) {
    p.recv_size = 0;
    int rc = _rtsp_recv(session, recv_buff, 1, &p.recv_size, p.state);
    if (rc <= 0) return receive_failed(p, rc);

    if (recv_buff[0] != interleaved_magic) {
        // The first byte of a request header stays in recv_buff[0].
        p.recv_size = 1;
        p.state = rtsp_recv_cmd_hdr;
        return 0;
    }

    p.state = rtsp_recv_interleaved;
    p.recv_packet_size = 0;
    p.recv_size = 0;
    while (p.recv_size < interleaved_header_size) {
        rc = _rtsp_recv(session, recv_buff, interleaved_header_size, &p.recv_size,
                        tag_interleaved_header);
        if (rc <= 0) {
            receive_failed(p, rc);
            break;
        }
    }
    if (p.recv_size < interleaved_header_size) {
        __log_debug(RTSP_LOG_NAME, 0, "rtsp_receive(): state %i; %i bytes received (3 needed)",
                    static_cast<int>(p.state), static_cast<int>(p.recv_size));
        return -1;
    }

    const auto *hdr = reinterpret_cast<const unsigned char *>(recv_buff);
    p.recv_rtcp_channel = hdr[0];
    p.recv_packet_size = static_cast<size_t>(hdr[1]) * 256U + hdr[2];
    if (p.recv_packet_size > buff_size) {
        // The rest of the frame stays in the stream and is read as the next message.
        __log_error(RTSP_LOG_NAME,
                    "RTSP session %i: packet size is too big (%i bytes); truncated to %i bytes",
                    session->session_id, static_cast<int>(p.recv_packet_size),
                    static_cast<int>(buff_size));
        p.recv_packet_size = buff_size;
    }
    p.recv_size = 0;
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
    const int rc = _rtsp_recv(session, recv_buff, p.recv_size + 1, &p.recv_size, p.state);
    if (rc <= 0) return receive_failed(p, rc);

    if (p.recv_size < 2) return 0;
    if (p.recv_size >= buff_size) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: receive buffer overfilled",
                    session->session_id);
        p.state = rtsp_recv_none;
        return -1;
    }
    // The header ends with an empty line. Lines end with CR LF, or with a bare LF as some
    // clients write them (RFC 2326 takes the tolerant reading of HTTP/1.1 19.3).
    const char *end = recv_buff + p.recv_size;
    const bool lf_lf = end[-2] == '\n' && end[-1] == '\n';
    const bool lf_crlf = p.recv_size >= 3 && end[-3] == '\n' && end[-2] == '\r' && end[-1] == '\n';
    if (!lf_lf && !lf_crlf) return 0;

    recv_buff[p.recv_size] = '\0';
    const std::string_view header(recv_buff, p.recv_size);
    const size_t name_pos = find_no_case(header, content_length_name);
    if (name_pos == std::string_view::npos) {
        p.state = rtsp_recv_none;
        return 1;
    }
    int length = bounded_atoi(header.substr(name_pos + content_length_name.size()));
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
        // The rest of the body stays in the stream and is read as the next message.
        const int room = static_cast<int>(buff_size - p.recv_size - 1);
        __log_error(RTSP_LOG_NAME,
                    "RTSP session %i: command body is too long (%i bytes); truncated to %i bytes",
                    session->session_id, length, room);
        length = room;
    }
    if (length == 0) {
        // The header alone filled the buffer: no room is left for any body byte, so the
        // request is complete as it stands.
        p.state = rtsp_recv_none;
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
    p.state = rtsp_recv_none;
    return 1;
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
        char err[256];
        rtp_sock_get_error_str(nullptr, err, sizeof err);
        __log_error(RTSP_LOG_NAME, "recv error (tag %d): %s", tag, err);
        return -1;
    }
    if (n == 0) {
        __log_info(RTSP_LOG_NAME, "recv returns zero bytes; tag %d; offset %i", tag,
                   static_cast<int>(*poffset));
        return 0;
    }
    *poffset += static_cast<recvlen_t>(n);
    return static_cast<int>(n);
}

extern "C" int _rtsp_recv(prtsp_srv_session_t session, char *buff, recvlen_t size,
                          recvlen_t *poffset, int tag) {
    if (session == nullptr) return -1;
    if (session->data_socket < 0)
        return rtsp_recv(session->interface_socket, buff, size, poffset, tag);
    return rtsp_tunnel_recv(session, buff, size, poffset, tag);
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
        result = receive_none(recv_buff, buff_size, rtsp_session, p);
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
    }
    *param = p;
    return result;
}
