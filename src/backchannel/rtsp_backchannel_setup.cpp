// The backchannel path of SETUP (RFC 2326 10.4, 12.39): the format the client names, its
// transport (client ports for UDP, or interleaved channels), and the reply.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "backchannel/rtsp_backchannel.h"
#include "media/sdp.h"
#include "runtime/errlog.h"
#include "runtime/rtsp_misc.h"

namespace {

constexpr unsigned long max_channel = 255;
constexpr unsigned long max_port = 65535;

struct reply_text {
    char *response;
    int *sendsize;
    int cseq;
    const char *session_token;

    void write(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(response, RTSP_RESPONSE_BUFFER_SIZE, fmt, ap);
        va_end(ap);
        *sendsize = n > 0 && n < RTSP_RESPONSE_BUFFER_SIZE ? n : 0;
    }
    void status(int code, const char *phrase) {
        write("RTSP/1.0 %d %s\r\nCSeq: %d\r\nSession: %s\r\n\r\n", code, phrase, cseq, session_token);
    }
};

bool has(const char *text, const char *token) { return strstr(text, token) != nullptr; }

// "N" or "N-M" (decimal) behind `token`; *second is left when there is no "-M". False when the
// token is missing or a number is absent or above `max`.
bool read_numbers(const char *text, const char *token, unsigned long max, unsigned long *first,
                  unsigned long *second) {
    const char *p = strstr(text, token);
    if (p == nullptr) return false;
    p += strlen(token);
    const char *end = p + strnlen(p, 16);
    const char *rest = zmr::read_decimal(p, end, max, first);
    if (rest == nullptr) return false;
    if (rest < end && *rest == '-' && zmr::read_decimal(rest + 1, end, max, second) == nullptr) return false;
    return true;
}

// Whether one of the connection's own interleaved media sessions uses `channel`.
bool channel_taken(rtsp_session_list_item_t *item, unsigned long channel) {
    const rtsp_srv_session_t *s = &item->session;
    const int sc = __atomic_load_n(&s->interface_socket, __ATOMIC_ACQUIRE);
    for (unsigned int i = 0; s->rtp_si != nullptr && i < s->rtp_si_size; ++i) {
        const rtp_session_list_item_t *rtp = s->rtp_si[i];
        if (rtp == nullptr || rtp->rtsp_owner != item) continue;
        const rtp_session_t &rs = rtp->session;
        // Interleaved sessions send on the connection itself; UDP sessions have sockets of
        // their own and no channels.
        const bool on_connection = rs.socket_rtp >= 0 && (rs.socket_rtp == sc || rs.socket_rtp == s->data_socket);
        if (on_connection && (rs.channel_rtp == channel || rs.channel_rtcp == channel)) return true;
    }
    return false;
}

// The format the request names: G.711 wins when both are named.
int requested_format(const char *buff) {
    if (has(buff, "audiobackG711")) return RTSP_BACKCHANNEL_G711;
    if (has(buff, "audiobackAAC")) return RTSP_BACKCHANNEL_AAC;
    return 0;
}

}  // namespace

int rtsp_setup_backchannel(const char *buff, rtsp_session_list_item_t *item, int formats,
                           const char *client_addr, int Seq, char *response, int *sendsize) {
    if (buff == nullptr || item == nullptr || response == nullptr || sendsize == nullptr) return -1;
    if (!has(buff, "audioback") || *sendsize != 0) return -1;
    rtsp_srv_session_t *s = &item->session;
    rtsp_backchannel_t &bc = s->backchannel_params;
    reply_text reply{response, sendsize, Seq, s->session_token};

    if (bc.client_session != nullptr) {
        // One backchannel per connection. A client that sets up every backchannel section
        // offered (rtspsrc does, unless its application deselects the others) talks on one of
        // them: the newest SETUP replaces the one before, which is released.
        __log_info(RTSP_LOG_NAME, "RTSP session %i: backchannel replaced by a new SETUP", s->session_id);
        rtsp_backchannel_release(s);
    }
    const int format = requested_format(buff);
    if ((format & formats) == 0) {
        // A format the host did not enable was not offered in the description either.
        reply.status(400, "Bad Request");
        return 0;
    }
    bc.sdp[0] = '\0';
    if (build_sdp_backchannel(bc.sdp, sizeof bc.sdp, format) <= 0) {
        reply.status(500, "Internal Server Error");
        return 0;
    }
    const uint32_t ssrc = static_cast<uint32_t>(Random());
    char addr[128];
    snprintf(addr, sizeof addr, "%s", client_addr != nullptr ? client_addr : "");

    // Interleaved channels win over client ports, as for the media tracks.
    if (has(buff, "interleaved=")) {
        unsigned long ch_rtp = 0;
        unsigned long ch_rtcp = max_channel + 1;
        if (!read_numbers(buff, "interleaved=", max_channel, &ch_rtp, &ch_rtcp)) {
            reply.status(400, "Bad Request");
            return 0;
        }
        if (ch_rtcp > max_channel) ch_rtcp = ch_rtp + 1;
        if (ch_rtcp > max_channel || channel_taken(item, ch_rtp) || channel_taken(item, ch_rtcp)) {
            reply.status(400, "Bad Request");
            return 0;
        }
        bc.ssrc = 0;
        bc.tcp_chnl_num = static_cast<int>(ch_rtp);
        bc.tcp_rtcp_chnl_num = static_cast<int>(ch_rtcp);
        if (rtsp_configure_backchannel(&bc, addr, 1) < 0) {
            bc.tcp_chnl_num = bc.tcp_rtcp_chnl_num = -1;
            reply.status(500, "Internal Server Error");
            return 0;
        }
        reply.write("RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %s\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%lu-%lu"
                    "\r\n\r\n",
                    Seq, s->session_token, ch_rtp, ch_rtcp);
        return 0;
    }
    if (has(buff, "client_port=")) {
        unsigned long rtp_port = 0;
        unsigned long rtcp_port = 0;
        if (!read_numbers(buff, "client_port=", max_port, &rtp_port, &rtcp_port) || rtp_port == 0) {
            reply.status(400, "Bad Request");
            return 0;
        }
        if (rtcp_port == 0) rtcp_port = rtp_port + 1 <= max_port ? rtp_port + 1 : rtp_port;
        bc.ssrc = ssrc;
        bc.tcp_chnl_num = bc.tcp_rtcp_chnl_num = -1;
        bc.client_rtp_port = static_cast<int>(rtp_port);
        bc.client_rtcp_port = static_cast<int>(rtcp_port);
        if (rtsp_configure_backchannel(&bc, addr, 0) < 0) {
            reply.status(500, "Internal Server Error");
            return 0;
        }
        reply.write("RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %s\r\nTransport: RTP/AVP;unicast;server_port=%u-%u;"
                    "client_port=%lu-%lu;ssrc=%08x\r\n\r\n",
                    Seq, s->session_token, static_cast<unsigned int>(bc.port_udp),
                    static_cast<unsigned int>(bc.port_udp + 1), rtp_port, rtcp_port, ssrc);
        return 0;
    }
    reply.status(400, "Bad Request");
    return 0;
}
