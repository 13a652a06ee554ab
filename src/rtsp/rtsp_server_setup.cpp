// SETUP of the RTSP server (RFC 2326 10.4) and the URL helpers around it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "backchannel/rtsp_backchannel.h"
#include "core/iringbuf.h"
#include "core/rtp_sessions.h"
#include "core/rtsp_server_state.h"
#include "core/zmr_rtsp_srv_int.h"
#include "net/rtsp_addr.h"
#include "net/socket.h"
#include "rtcp/rtcp_tools.h"
#include "rtp/rtp_init_session.h"
#include "rtsp/rtsp_headers.h"
#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_setup.h"
#include "runtime/FromWin.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/rtsp_misc.h"

namespace {
constexpr std::string_view scheme = "rtsp://";
#if ZMR_TLS
constexpr std::string_view tls_scheme = "rtsps://";
#endif

// The text behind the first "rtsp://" (or, with TLS, "rtsps://") in buff, or null.
const char *after_scheme(const char *buff) {
    if (buff == nullptr) return nullptr;
    const char *p = strstr(buff, "rtsp://");
#if ZMR_TLS
    const char *ps = strstr(buff, "rtsps://");
    if (ps != nullptr && (p == nullptr || ps < p)) return ps + tls_scheme.size();
#endif
    return p != nullptr ? p + scheme.size() : nullptr;
}
}  // namespace

namespace {

constexpr int error_text_size = 256;
constexpr unsigned long max_channel = 255;
constexpr unsigned long max_port = 65535;
// Kernel send buffer of a connection that carries interleaved RTP (the kernel doubles the value
// for its bookkeeping). Left alone, the kernel grows it up to megabytes for a client that reads
// slowly: the connection then hides a stalled client for a minute and pins that much memory.
// At this size a client that stops reading fills it within a second or two at a camera's
// rates; its packets then wait in its queue (with the queue's half-second lag rule) and nobody
// else is held up. A second of a few Mbit/s fits, so a healthy client on a slow path keeps up.
constexpr int interleaved_send_buffer_bytes = 128 * 1024;
constexpr long make_response_flags = 5;  // Session header, bare 500 when it does not fit
constexpr long fallback_500_flag = 4;    // bare 500 when it does not fit

// Transport choices of one SETUP.
struct transport_request {
    unsigned long rtp_port = 0;   // client ports (UDP), or the local port as a mark (interleaved)
    unsigned long rtcp_port = 0;
    unsigned long channel_rtp = 0;
    unsigned long channel_rtcp = 0;
};

bool has(const char *text, const char *token) { return strstr(text, token) != nullptr; }

// A decimal number at p (RFC 2326 12.39 writes ports and channels in decimal): at least one
// digit, leading zeros allowed, at most `max`. Null when there is none or it is larger;
// otherwise the first character after the digits.
const char *read_number(const char *p, unsigned long max, unsigned long *value) {
    if (*p < '0' || *p > '9') return nullptr;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned long long>(*p - '0');
        if (v > max) return nullptr;
        ++p;
    }
    *value = static_cast<unsigned long>(v);
    return p;
}

enum class pair_read { absent, unreadable, read };

// Reads "N" or "N-M" behind `token` (the first occurrence in the request). *second is left as
// it was when there is no "-M". A pair that is not digits up to the end of the parameter (";",
// ",", the end of the line or a blank), or a number above `max`, is unreadable.
pair_read read_pair(const char *text, const char *token, unsigned long max, unsigned long *first,
                    unsigned long *second) {
    const char *p = strstr(text, token);
    if (p == nullptr) return pair_read::absent;
    p = read_number(p + strlen(token), max, first);
    if (p != nullptr && *p == '-') p = read_number(p + 1, max, second);
    if (p == nullptr || strchr(";,\r\n \t", *p) == nullptr) return pair_read::unreadable;
    return pair_read::read;
}

// Whether the request's Transport header offers RTP over TCP ("RTP/AVP/TCP").
bool offers_tcp(const char *request) {
    const std::optional<std::string_view> transport = zmr::rtsp_header(request, "Transport");
    return transport && transport->find("/TCP") != std::string_view::npos;
}

// Whether interleaved `channel` is taken on this connection: by another track's session or by
// the backchannel. A frame on a shared channel would reach both.
bool channel_in_use(const rtsp_srv_session_t *s, unsigned long channel) {
    if (rtsp_backchannel_channel(&s->backchannel_params, static_cast<unsigned int>(channel)) != 0) return true;
    // The lower-transport check comes first: tracks set up before are interleaved too.
    for (unsigned int i = 0; s->rtp_si != nullptr && i < s->rtp_si_size; ++i) {
        const rtp_session_list_item_t *rtp = s->rtp_si[i];
        if (rtp == nullptr || isMulticast(&rtp->session.rtp_endpoint) == 1) continue;
        if (rtp->session.channel_rtp == channel || rtp->session.channel_rtcp == channel) return true;
    }
    return false;
}

// The connection's peer as an IPv6 socket address (IPv4 in mapped form): the RTP sockets are
// IPv6 sockets and send to IPv6 addresses only.
sockaddr_in6 peer_as_ipv6(const rtsp_srv_session_t *s) {
    sockaddr_in6 a{};
    if (s->client.sin.sin_family == AF_INET) {
        a.sin6_family = AF_INET6;
        a.sin6_port = s->client.sin.sin_port;
        a.sin6_addr.s6_addr[10] = 0xff;
        a.sin6_addr.s6_addr[11] = 0xff;
        memcpy(&a.sin6_addr.s6_addr[12], &s->client.sin.sin_addr, 4);
    } else {
        memcpy(&a, &s->client.sin6, sizeof a);
    }
    return a;
}

// A track destination as an IPv6 socket address; family 0 when it names none.
// The destination is copied whole first: a reconfiguration may rewrite it meanwhile.
sockaddr_in6 destination_as_ipv6(const rtp_media_t *m) {
    sockaddr_storage d;
    rtp_media_load_destination(m, &d);
    sockaddr_in6 a{};
    if (d.ss_family == AF_INET) {
        const sockaddr_in &v4 = reinterpret_cast<const sockaddr_in &>(d);
        a.sin6_family = AF_INET6;
        a.sin6_port = v4.sin_port;
        a.sin6_addr.s6_addr[10] = 0xff;
        a.sin6_addr.s6_addr[11] = 0xff;
        memcpy(&a.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    } else if (d.ss_family == AF_INET6) {
        memcpy(&a, &d, sizeof a);
    }
    return a;
}

unsigned int local_port(const rtsp_srv_session_t *s) {
    return rtsp_addr_port(reinterpret_cast<const sockaddr *>(&s->server));
}

// Writes the reply unless one is already pending.
struct reply_writer {
    rtsp_srv_session_t *s;
    char *response;
    int *sendsize;
    int cseq;

    bool pending() const { return *sendsize != 0 && response[0] != '\0'; }
    void fixed(int status, const char *phrase) {
        const int n = snprintf(response, RTSP_RESPONSE_BUFFER_SIZE, "RTSP/1.0 %d %s\r\nCSeq: %d\r\nSession: %s\r\n\r\n",
                               status, phrase, cseq, s->session_token);
        *sendsize = n > 0 && n < RTSP_RESPONSE_BUFFER_SIZE ? n : 0;
    }
    // The 200 reply: the Session header carries the session time-out (RFC 2326 12.37), after
    // which a silent client's session ends.
    void transport(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (pending()) return;
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        *sendsize = rtsp_make_response(s, response, RTSP_RESPONSE_BUFFER_SIZE, cseq, 200, fallback_500_flag,
                                       "Session: %s;timeout=%u\r\nTransport: %s\r\n", s->session_token,
                                       rtsp_get_session_timeout(), line);
    }
};

// Serialises the SETUPs that attach to or create a shared multicast session. Order: this
// first, then rtp_sessions_sm4 (the search, and the registration inside rtp_init_session).
// Nothing under it waits on a peer: it covers the search and the start of the session's thread.
std::mutex multicast_setup_mutex;

// The shared multicast session of `media`: attached when one runs, else created. Null with the
// reply written when it cannot be made, or (*refused set) when the track has no multicast
// destination.
rtp_session_list_item_t *multicast_session(rtsp_srv_session_t *s, rtp_media_t *media, reply_writer &reply,
                                           bool *refused) {
    *refused = false;
    const sockaddr_in6 dest = destination_as_ipv6(media);
    // Search and creation are one step: two first SETUPs of a track at once would otherwise
    // both find nothing and start two sessions sending to the same group.
    std::lock_guard<std::mutex> creating(multicast_setup_mutex);
    {
        // Only a session that sends to the track's own group and port is shared: the reply
        // names that group, and a session the host started to another destination of the
        // same track would make it lie.
        const unsigned int group_port = ntohs(dest.sin6_port) & ~1u;
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        for (rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next) {
            if (p->media != media || p->ref_count == 0 || isMulticast(&p->session.rtp_endpoint) != 1) continue;
            const sockaddr_in6 &e = p->session.rtp_endpoint;
            if (dest.sin6_family != AF_INET6 || ntohs(e.sin6_port) != group_port ||
                memcmp(&e.sin6_addr, &dest.sin6_addr, sizeof e.sin6_addr) != 0)
                continue;
            ++p->ref_count;
            __log_info(RTSP_LOG_NAME, "Multicast RTP session %s is attached, ref_count=%u", p->session.name,
                       p->ref_count);
            return p;
        }
    }
    if (dest.sin6_family == AF_INET6 && dest.sin6_port != 0 && isMulticast(&dest) == 1) {
        rtp_session_list_item_t *created = nullptr;
        if (rtp_init_session(media, reinterpret_cast<const sockaddr_in *>(&dest), 0, &created) != 0 ||
            created == nullptr) {
            __log_error(RTSP_LOG_NAME, "RTSP session %i failed to init multicast RTP", s->session_id);
            *reply.sendsize = rtsp_make_response(s, reply.response, RTSP_RESPONSE_BUFFER_SIZE, reply.cseq, 500,
                                                 make_response_flags, nullptr);
            return nullptr;
        }
        return created;
    }
    sockaddr_storage destination;
    rtp_media_load_destination(media, &destination);
    const zmr::address_text where(&destination);
    __log_warning(RTSP_LOG_NAME,
                  "RTSP session %i: client requests multicast transport but media '%s' does not support it "
                  "(destination %s:%u)",
                  s->session_id, media->track_name, where.addr, where.port);
    *refused = true;
    return nullptr;
}

// Makes a unicast session (UDP or interleaved, after connection_mode) with the ports and
// channels of `t`. Null with the 500 reply written on failure.
rtp_session_list_item_t *unicast_session(rtsp_session_list_item_t *item, rtp_media_t *media,
                                         const transport_request &t, reply_writer &reply) {
    rtsp_srv_session_t *s = &item->session;
    const bool tcp = (s->connection_mode & RTSP_CONN_MODE_INTERLEAVED) != 0;
    const bool tunnel = (s->connection_mode & RTSP_CONN_MODE_TUNNEL) != 0 && s->data_socket >= 0;
    rtp_session_list_item_t *rtp = rtp_session_item_new();
    if (rtp == nullptr) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: Can't create new rtp session", s->session_id);
        reply.fixed(500, "Internal Server Error");
        return nullptr;
    }
    irb_init(&rtp->rtp_async_data.buffer, nullptr, 0);
    rtp_session_t &rs = rtp->session;
    int socket_rtp;
    int socket_rtcp;
    unsigned int server_port;
    if (tcp) {
        __log_info(RTSP_LOG_NAME, "RTSP session %i: use RTSP interleaving connection for RTP", s->session_id);
        const int sc = __atomic_load_n(&s->interface_socket, __ATOMIC_ACQUIRE);
        socket_rtp = tunnel ? s->data_socket : sc;
        socket_rtcp = sc;
        server_port = local_port(s);
        // The queue is used only in copy mode; its storage is allocated by the first packet
        // queued (rtp/rtp_async.cpp), so that sessions in direct mode never have it.
        rtp->rtp_async_data.capacity = media->async_buffer_size;
    } else {
        char error[error_text_size] = "";
        const sockaddr_in6 dest = destination_as_ipv6(media);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = dest.sin6_port;
        const int port = rtp_sock_open_rtp_pair(&socket_rtp, &socket_rtcp, 0,
                                                dest.sin6_family == AF_INET6 && dest.sin6_port != 0 ? &local : nullptr,
                                                error, sizeof error);
        if (port < 0) {
            __log_error(RTSP_LOG_NAME, "RTSP session %i: %s", s->session_id, error);
            reply.fixed(500, "Internal Server Error");
            rtp_session_item_delete(rtp);
            return nullptr;
        }
        server_port = static_cast<unsigned int>(port);
        __log_info(RTSP_LOG_NAME, "RTSP session %i: use unicast UDP connection for RTP (ports %u-%u)", s->session_id,
                   server_port, server_port + 1);
    }
    mt_init(&rs.src_mutex);
    rtcp_clean_stat(&rs, nullptr, rtcp_analyze_rr);
    const zmr::address_text peer(&s->client);
    snprintf(rs.name, sizeof rs.name, "%s for %s:%u", media->track_name, peer.addr,
             tcp ? peer.port : static_cast<unsigned int>(t.rtp_port));
    rs.socket_rtp = socket_rtp;
    rs.socket_rtcp = socket_rtcp;
    rs.socket_rtcp_out = tunnel ? s->data_socket : socket_rtcp;
    rs.rtp_endpoint = peer_as_ipv6(s);
    rs.rtcp_endpoint = rs.rtp_endpoint;
    if (!tcp) {
        rs.rtp_endpoint.sin6_port = htons(static_cast<uint16_t>(t.rtp_port));
        rs.rtcp_endpoint.sin6_port = htons(static_cast<uint16_t>(t.rtcp_port));
    } else {
        rs.channel_rtp = static_cast<unsigned char>(t.channel_rtp);
        rs.channel_rtcp = static_cast<unsigned char>(t.channel_rtcp);
    }
    rs.need_key_frame = 1;
    if (tcp && setsockopt(socket_rtp, SOL_SOCKET, SO_SNDBUF, &interleaved_send_buffer_bytes,
                          sizeof interleaved_send_buffer_bytes) < 0)
        __log_error(RTSP_LOG_NAME, "RTSP session %i: can't set send socket buffer size to %i", s->session_id,
                    interleaved_send_buffer_bytes);
    if (!tcp && max_send_socket_buffer_size > 0 &&
        setsockopt(socket_rtp, SOL_SOCKET, SO_SNDBUF, &max_send_socket_buffer_size,
                   sizeof max_send_socket_buffer_size) < 0)
        __log_error(RTSP_LOG_NAME, "RTSP session %i: can't set send socket buffer size to %i", s->session_id,
                    max_send_socket_buffer_size);
    rs.ssrc = static_cast<u_int32>(Random());
    rtp->rtsp_owner = item;
    rtp->ref_count = 1;
    rtp->media = media;
    if (rtp_sessions_list_insert(rtp) != 0) {
        reply.fixed(500, "Internal Server Error");
        if (!tcp) {
            close(socket_rtp);
            close(socket_rtcp);
        }
        rtcp_clean_stat(&rs, "", nullptr);
        pthread_mutex_destroy(&rs.src_mutex);
        rtp_session_item_delete(rtp);
        return nullptr;
    }
    if (tcp)
        reply.transport("RTP/AVP/TCP;unicast;interleaved=%u-%u", rs.channel_rtp, rs.channel_rtcp);
    else
        reply.transport("RTP/AVP;unicast;server_port=%u-%u;client_port=%u-%u;ssrc=%08x", server_port, server_port + 1,
                        static_cast<unsigned int>(t.rtp_port), static_cast<unsigned int>(t.rtcp_port), ntohl(rs.ssrc));
    return rtp;
}

// One lower transport per session: the connection loop serves either interleaved RTP (RTCP
// comes in the RTSP connection) or UDP (RTCP comes on UDP sockets), and a session mixing both
// would have its tracks served by the wrong one. A SETUP that asks for the other kind than
// the session's tracks already use is answered 461 and changes nothing.
struct lower_transport_check {
    rtsp_srv_session_t *s;
    int mode_at_entry;
    bool has_tracks = false;

    explicit lower_transport_check(rtsp_srv_session_t *session) : s(session), mode_at_entry(session->connection_mode) {
        for (unsigned int i = 0; s->rtp_si != nullptr && i < s->rtp_si_size; ++i)
            if (s->rtp_si[i] != nullptr) has_tracks = true;
    }
    // True (with the 461 reply written and connection_mode restored) when `interleaved` is not
    // the transport of the session's tracks.
    bool refuses(bool interleaved, reply_writer &reply) const {
        const bool tracks_interleaved = (mode_at_entry & RTSP_CONN_MODE_INTERLEAVED) != 0;
        if (!has_tracks || interleaved == tracks_interleaved) return false;
        s->connection_mode = mode_at_entry;
        __log_info(RTSP_LOG_NAME, "RTSP session %i: SETUP asks for RTP over %s, the session's tracks use %s",
                   s->session_id, interleaved ? "TCP" : "UDP", tracks_interleaved ? "TCP" : "UDP");
        reply.fixed(461, "Unsupported Transport");
        return true;
    }
};

}  // namespace

int rtsp_setup_session(char *buff, rtsp_session_list_item_t *rtsp_session, rtp_media_t *media, unsigned int track_num,
                       int Seq, char *response, int *sendsize, rtp_session_list_item_t **rtp_session) {
    rtsp_srv_session_t *s = &rtsp_session->session;
    reply_writer reply{s, response, sendsize, Seq};
#if ZMR_TLS
    // Media of an encrypted connection stays inside it: over UDP or multicast it would leave
    // in clear behind an encrypted control connection.
    if (s->tls && (has(buff, "multicast") || (has(buff, "client_port=") && !has(buff, "interleaved=")))) {
        __log_info(RTSP_LOG_NAME, "RTSP session %i: SETUP asks for RTP over UDP on a TLS connection", s->session_id);
        reply.fixed(461, "Unsupported Transport");
        return -1;
    }
#endif
    // The backchannel pass: the backchannel takes a request that names its section.
    if (s->backchannel_init) {
        const zmr::address_text peer(&s->client);
        return rtsp_setup_backchannel(buff, rtsp_session, __atomic_load_n(&backchannel_support, __ATOMIC_ACQUIRE),
                                      peer.addr, Seq, response, sendsize);
    }
    // A reconfiguration of the channel may rewrite both meanwhile (SETUP is refused while it
    // runs, but it may start just after this look): each is read once.
    if (media == nullptr || __atomic_load_n(&media->build_sdp, __ATOMIC_RELAXED) == nullptr) return -1;
    const char *track = __atomic_load_n(&media->track_name, __ATOMIC_RELAXED);
    if (track == nullptr || !has(buff, track)) return -1;
    const int tunnel_bit = s->connection_mode & RTSP_CONN_MODE_TUNNEL;
    const lower_transport_check lower{s};

    bool multicast_refused = false;
    if (has(buff, "multicast")) {
        if (lower.refuses(false, reply)) return -1;
        s->connection_mode = RTSP_CONN_MODE_MULTICAST | tunnel_bit;
        rtp_session_list_item_t *shared = multicast_session(s, media, reply, &multicast_refused);
        if (shared != nullptr) {
            // The reply names the group and port the session sends to: the track's
            // destination may have been rewritten since the session was found.
            const sockaddr_in6 dest = shared->session.rtp_endpoint;
            char group[INET6_ADDRSTRLEN + 1];
            rtsp_addr_text(reinterpret_cast<const sockaddr *>(&dest), group, sizeof group);
            const unsigned int port = ntohs(shared->session.rtp_endpoint.sin6_port);
            reply.transport("RTP/AVP;multicast;destination=%s;port=%u-%u;ttl=%u;ssrc=%08x", group, port, port + 1,
                            static_cast<unsigned int>(media->mcast_ttl), ntohl(shared->session.ssrc));
            if (rtp_session != nullptr) *rtp_session = shared;
            return 0;
        }
        if (!multicast_refused) return -1;  // the 500 reply is written
        s->connection_mode = tunnel_bit;
    }

    // What the client offered and the server can read decides; a transport it did not offer is
    // never answered. Interleaved channels win over client ports.
    transport_request t;
    // A refused SETUP leaves the session's transport as it was.
    auto bad_request = [&] {
        s->connection_mode = lower.mode_at_entry;
        reply.fixed(400, "Bad Request");
        return -1;
    };
    if (has(buff, "interleaved=")) {
        s->connection_mode |= RTSP_CONN_MODE_INTERLEAVED;
        // "interleaved=N" alone names N for RTP and N + 1 for RTCP (RFC 2326 12.39).
        t.channel_rtcp = max_channel + 1;
        if (read_pair(buff, "interleaved=", max_channel, &t.channel_rtp, &t.channel_rtcp) != pair_read::read)
            return bad_request();
        if (t.channel_rtcp > max_channel) t.channel_rtcp = t.channel_rtp + 1;
        if (t.channel_rtcp > max_channel) return bad_request();
        t.rtp_port = t.rtcp_port = local_port(s);
    } else if (has(buff, "client_port=")) {
        s->connection_mode = tunnel_bit;
        if (read_pair(buff, "client_port=", max_port, &t.rtp_port, &t.rtcp_port) != pair_read::read ||
            t.rtp_port == 0)
            return bad_request();
        // A single port names the RTP port; RTCP takes the next one (RFC 2326 12.39).
        if (t.rtcp_port == 0) t.rtcp_port = t.rtp_port + 1;
        if (t.rtcp_port > max_port) return bad_request();
    } else if (!has(buff, "multicast") && (offers_tcp(buff) || !zmr::rtsp_header(buff, "Transport"))) {
        // RTP over TCP without channels, or no Transport header at all: interleaved on the
        // track's default channels.
        s->connection_mode |= RTSP_CONN_MODE_INTERLEAVED;
        t.rtp_port = t.rtcp_port = local_port(s);
        t.channel_rtp = 2 * track_num;
        t.channel_rtcp = 2 * track_num + 1;
    }
    if (t.rtp_port == 0 || t.rtcp_port == 0) {
        // Nothing the client offered can be served (multicast on a track without a multicast
        // destination, UDP without client ports): no session was made, so no Session header.
        s->connection_mode = lower.mode_at_entry;
        const int n =
            snprintf(response, RTSP_RESPONSE_BUFFER_SIZE, "RTSP/1.0 461 Unsupported Transport\r\nCSeq: %d\r\n\r\n", Seq);
        *sendsize = n > 0 && n < RTSP_RESPONSE_BUFFER_SIZE ? n : 0;
        return -1;
    }
    const bool interleaved = (s->connection_mode & RTSP_CONN_MODE_INTERLEAVED) != 0;
    if (lower.refuses(interleaved, reply)) return -1;
    if (interleaved && (channel_in_use(s, t.channel_rtp) || channel_in_use(s, t.channel_rtcp))) {
        __log_info(RTSP_LOG_NAME, "RTSP session %i: SETUP asks for interleaved channels %lu-%lu, which are in use",
                   s->session_id, t.channel_rtp, t.channel_rtcp);
        return bad_request();
    }
    rtp_session_list_item_t *rtp = unicast_session(rtsp_session, media, t, reply);
    if (rtp == nullptr) return -1;
    if (rtp_session != nullptr) *rtp_session = rtp;
    return 0;
}

rtsp_url_t *rtsp_url_parse(char *buff) {
    const char *host = after_scheme(buff);
    if (host == nullptr) return nullptr;
    const char *path = strchr(host, '/');
    if (path == nullptr) return nullptr;
    std::string_view wanted(path, strcspn(path, " \t\r\n"));
    // "rtsp://host/video/" names the stream "/video": one trailing slash is not part of it.
    if (wanted.size() > 1 && wanted.back() == '/') wanted.remove_suffix(1);
    for (int i = 0; rtsp_urls != nullptr && rtsp_urls[i].url != nullptr; ++i)
        if (wanted == rtsp_urls[i].url) return &rtsp_urls[i];
    return nullptr;
}

char *rtsp_url_get_address(const char *buff, char *addr, size_t addr_size) {
    const char *host = after_scheme(buff);
    if (host == nullptr || addr == nullptr) return nullptr;
    size_t len;
    if (*host == '[') {
        // An IPv6 literal (RFC 3986 3.2.2) keeps its brackets, which the URLs built from it
        // need; inside them only what an address and its zone may hold.
        const size_t inner = strspn(host + 1, "0123456789abcdefABCDEF:.%");
        if (host[1 + inner] != ']') return nullptr;
        len = inner + 2;
    } else {
        len = strcspn(host, "/: \t\r\n");
    }
    if (len >= addr_size) return nullptr;
    memcpy(addr, host, len);
    addr[len] = '\0';
    return addr;
}

