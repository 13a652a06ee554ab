// Request handling of the connection thread (RFC 2326 10): intake of one complete request,
// the per-state rules, one function per method, and the sending of its reply.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <string_view>

#include "auth/rtsp_check_auth.h"
#include "backchannel/rtsp_backchannel.h"
#include "core/rtp_sessions.h"
#include "core/rtsp_admission.h"
#include "core/rtsp_server_state.h"
#include "core/rtsp_hooks.h"
#include "core/rtsp_response.h"
#include "core/rtsp_sessions.h"
#include "core/keyframe_request.h"
#include "core/rtsp_write_lock.h"
#include "core/zmr_rtsp_srv_int.h"
#include "media/sdp.h"
#include "net/rtsp_addr.h"
#include "rtp/rtp_clock.h"
#include "rtsp/rtsp_conn_stats.h"
#include "rtsp/rtsp_connection.h"
#include "rtsp/rtsp_headers.h"
#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_setup.h"
#include "rtsp/rtsp_trace.h"
#include "runtime/clock.h"
#include "runtime/debug_utils.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime/FromWin.h"
#include "runtime/rtsp_misc.h"
#include "runtime/text_view.h"

namespace {

#if ZMR_TLS
// The scheme of the URLs the replies name: rtsps:// on a TLS connection (not on a tunnel,
// which clients open with the tunnel's own scheme).
const char *url_scheme(const rtsp_srv_session_t *s) {
    return s->tls && (s->connection_mode & RTSP_CONN_MODE_TUNNEL) == 0 ? "rtsps" : "rtsp";
}
#endif

constexpr const char *source_file = "rtsp_server";
constexpr const char *loop_function = "rtsp_connection";
constexpr long make_response_flags = 5;  // Session header, 500 when the reply does not fit
constexpr int parameter_answer_size = 512;
constexpr int host_address_size = 128;

// Traces a request or reply behind "rtsp_server:rtsp_connection:<line> " and the separator
// (standard error, or the host's log sink); nothing is built below debug level.
void trace_text(int line, const char *separator, const char *text) {
    if (!rtsp_trace_enabled()) return;
    char head[64];
    snprintf(head, sizeof head, "%s:%s:%d %s", source_file, loop_function, line, separator);
    rtsp_trace_text(head, text);
}

// The QuickTime probe: an OPTIONS request with 1024 bytes of filler, sent once before the
// first reply to a client that announces dynamic rate.
constexpr char probe_header[] =
    "OPTIONS * RTSP/1.0\r\nContent-Type: application/x-random-data\r\nContent-Length: 1024\r\n\r\n";
constexpr size_t probe_header_size = sizeof probe_header - 1;  // 85
constexpr size_t probe_filler_size = 1024;
constexpr size_t probe_size = probe_header_size + probe_filler_size;
static_assert(probe_size == 1109, "the probe is 1109 bytes");

enum class method { options, describe, setup, play, pause, teardown, get_parameter, set_parameter, unknown };

// What a method gets in each connection state: nullptr means the method runs, any other
// value is the text that goes in front of "TEARDOWN" in the Allow header of a 455 reply.
// Columns: idle, opened, prepared, played (closing never sees a request). A paused session is
// back in the prepared state (RFC 2326 A.1: PAUSE leads from Playing to Ready).
struct state_rule {
    method m;
    const char *allow[4];
};
constexpr const char *runs = nullptr;
constexpr state_rule state_rules[] = {
    {method::describe, {runs, runs, "PLAY, ", ""}},
    {method::setup, {"DESCRIBE, ", runs, runs, ""}},
    {method::play, {"DESCRIBE, ", "SETUP, ", runs, ""}},
    {method::pause, {"DESCRIBE, ", "SETUP, ", runs, runs}},
};

struct request_context {
    rtsp_connection_t *c;
    rtsp_srv_session_t *s;
    const char *text;  // the request
    int cseq;
    std::string_view request;  // the same text as a view, for the header lookups
    int size = 0;  // length of the reply in c->response; 0 while none was built

    // Formats a complete fixed reply; a text that does not fit leaves no reply (the sender
    // then answers 500).
    void reply(const char *fmt, ...) ZMR_PRINTF(2, 3) {
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(c->response, RTSP_RESPONSE_BUFFER_SIZE, fmt, ap);
        va_end(ap);
        size = n > 0 && n < RTSP_RESPONSE_BUFFER_SIZE ? n : 0;
    }
    // A reply of the status line and CSeq alone ("RTSP/1.0 404 Not Found\r\nCSeq: 3\r\n\r\n"),
    // from one text for every status.
    void status_reply(int code) {
        reply("RTSP/1.0 %d %s\r\nCSeq: %d\r\n\r\n", code, rtsp_response_code(code), cseq);
    }
};

// The host hooks are single pointers that registration stores atomically.
template <typename T>
T hook(T *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

int state_column(rtsp_connection_state_t state) {
    switch (state) {
        case RTSP_conn_idle: return 0;
        case RTSP_conn_opened: return 1;
        case RTSP_conn_prepared: return 2;
        default: return 3;
    }
}

// The 455 reply; `allow` names the methods the state allows besides TEARDOWN ("PLAY, "...).
// One text for every state, so that the reply is kept once.
void reply_not_valid_in_state(request_context &r, const char *allow) {
    r.reply("RTSP/1.0 455 Method Not Valid In This State\r\nCSeq: %d\r\nSession: %s\r\nAllow: %sTEARDOWN\r\n\r\n",
            r.cseq, r.s->session_token, allow);
}

// Applies the state table; false when a 455 reply was built instead.
bool state_allows(request_context &r, method m) {
    for (const state_rule &rule : state_rules) {
        if (rule.m != m) continue;
        const char *allow = rule.allow[state_column(r.c->state)];
        if (allow == runs) return true;
        reply_not_valid_in_state(r, allow);
        return false;
    }
    return true;
}

// A host that keeps failing to authenticate, on any of its connections, waits longer and
// longer for each further refusal (core/rtsp_admission.h). Only this connection's reply waits:
// no lock is held, and the wait ends early when the server stops or the session is evicted.
void delay_failed_reply(request_context &r) {
    rtsp_srv_session_t *s = r.s;
    unsigned int failures = 0;
    const unsigned int delay_ms =
        rtsp_auth_failure_delay_ms(reinterpret_cast<const sockaddr *>(&s->client), &failures);
    if (delay_ms == 0) return;
    const zmr::address_text peer(&s->client);
    __log_warning(RTSP_LOG_NAME,
                  "RTSP session %i from %s:%u: %u failed authentications from %s; reply delayed by %u ms",
                  s->session_id, peer.addr, peer.port, failures, peer.addr, delay_ms);
    constexpr unsigned int step_ms = 50;
    const long long until = rtsp_monotonic_ms() + delay_ms;
    for (long long now = rtsp_monotonic_ms(); now < until; now = rtsp_monotonic_ms()) {
        if (rtsp_get_state() != 1 || __atomic_load_n(&s->evicted, __ATOMIC_RELAXED) != 0) return;
        const long long left = until - now;
        Sleep(left < step_ms ? static_cast<unsigned int>(left) : step_ms);
    }
}

// Runs the authentication check; false when it built the reply (401, 400 or 500).
bool authorized(request_context &r, rtsp_url_t *url) {
    size_t len = 0;
    const int failures_before = r.s->auth_failures;
    if (rtsp_check_auth(r.s, url, r.text, r.cseq, r.c->response, RTSP_RESPONSE_BUFFER_SIZE, &len) == 0) return true;
    r.size = static_cast<int>(len);
    // Failed credentials (not a request without any) count against the client's address.
    if (r.s->auth_failures != failures_before) delay_failed_reply(r);
    return false;
}

// The option tag of the audio backchannel, the only one the server supports (and only while
// the backchannel is enabled).
constexpr std::string_view backchannel_tag = "www.onvif.org/ver20/backchannel";
// Room for the tags named in an Unsupported header; a longer list is cut at a tag boundary.
constexpr size_t unsupported_text_size = 512;

// Calls `each` with every option tag of the request's Require header (RFC 2326 12.32: a
// comma-separated list), blanks around each removed.
template <typename F>
void for_each_required_tag(const request_context &r, F each) {
    const std::optional<std::string_view> require = zmr::rtsp_header(r.request, "Require");
    if (!require) return;
    std::string_view rest = *require;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view tag = zmr::subview(rest, 0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : zmr::subview(rest, comma + 1);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
        if (!tag.empty()) each(tag);
    }
}

bool supported_tag(std::string_view tag) {
    return hook(&backchannel_support) != 0 && zmr::equal_no_case(tag, backchannel_tag);
}

// A "Require:" header that names an option tag the server does not support is refused with
// 551 and an Unsupported header listing those tags (RFC 2326 12.32, 11.3.13). True when
// refused.
bool require_refused(request_context &r) {
    char unsupported[unsupported_text_size];
    size_t len = 0;
    bool any = false;
    for_each_required_tag(r, [&](std::string_view tag) {
        if (supported_tag(tag)) return;
        any = true;
        const size_t need = (len > 0 ? 2 : 0) + tag.size();
        if (len + need >= sizeof unsupported) return;
        if (len > 0) {
            memcpy(unsupported + len, ", ", 2);
            len += 2;
        }
        memcpy(unsupported + len, tag.data(), tag.size());
        len += tag.size();
    });
    if (!any) return false;
    r.reply("RTSP/1.0 551 Option not supported\r\nCSeq: %d\r\nUnsupported: %.*s\r\n\r\n", r.cseq,
            static_cast<int>(len), unsupported);
    return true;
}

// Whether the request asks for the backchannel (its Require header names the tag).
bool requires_option(const request_context &r) {
    bool backchannel = false;
    for_each_required_tag(r, [&](std::string_view tag) { backchannel = backchannel || supported_tag(tag); });
    return backchannel;
}

// Address text of the connection's own end; IPv6 addresses come in brackets when `for_url`,
// as a URL needs them.
void server_address(const rtsp_srv_session_t *s, char *buf, size_t size, bool for_url) {
    char text[INET6_ADDRSTRLEN + 1];
    rtsp_addr_text(reinterpret_cast<const sockaddr *>(&s->server), text, sizeof text);
    if (for_url && strchr(text, ':') != nullptr)
        snprintf(buf, size, "[%s]", text);
    else
        snprintf(buf, size, "%s", text);
}

unsigned int server_port(const rtsp_srv_session_t *s) {
    return rtsp_addr_port(reinterpret_cast<const sockaddr *>(&s->server));
}

rtp_session_list_item_t *&slot(rtsp_srv_session_t *s, unsigned int i) { return s->rtp_si[i]; }

void forget_description(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    free(s->rtp_si);
    s->rtp_si = nullptr;
    s->rtp_si_size = 0;
    free(c->last_seq);
    c->last_seq = nullptr;
}

void handle_options(request_context &r) {
    // Every method the server answers: the parameter methods are answered (an empty one is a
    // keep-alive) whether or not the host handles parameters.
    r.reply("RTSP/1.0 200 OK\r\nCSeq: %d\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, "
            "SET_PARAMETER\r\n\r\n",
            r.cseq);
}

// Writes the description of `url` into c->sdp; returns whether a track or the backchannel
// contributed a media section. A section cut at the end of the buffer ends the text there.
// *not_ready is set when a track cannot be described yet (RTSP_SDP_NOT_READY).
bool build_description(request_context &r, rtsp_url_t *url, bool *not_ready) {
    rtsp_connection_t *c = r.c;
    char *pos = c->sdp;
    size_t room = RTSP_SDP_BUFFER_SIZE;
    bool cut = false;
    bool media = false;
    // Advances past a builder's output; false once the text reached the end of the buffer.
    auto take = [&](int n, bool is_media) {
        if (n <= 0) return true;
        if (is_media) media = true;
        if (static_cast<size_t>(n) >= room) {
            pos += room - 1;
            room = 1;
            cut = true;
            return false;
        }
        pos += n;
        room -= static_cast<size_t>(n);
        return true;
    };

    c->sdp[0] = '\0';
    char address[INET6_ADDRSTRLEN + 1];
    server_address(r.s, address, sizeof address, false);
    if (url->sdp_sess_desc != nullptr) {
        // The template is one of the library's own constant texts, chosen at start.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // RFC 4566 5.2, 5.7: the address type follows the server's address.
        const bool ipv6 = strchr(address, ':') != nullptr;
        take(snprintf(pos, room, url->sdp_sess_desc, url->id, url->version, ipv6 ? "IP6" : "IP4", address,
                      ipv6 ? "IP6" : "IP4", ipv6 ? "::" : "0.0.0.0"),
             false);
#pragma GCC diagnostic pop
    }
    if (!cut && url->build_sdp != nullptr) take(url->build_sdp(pos, room, url->build_sdp_ctx), false);
    for (unsigned int i = 0; !cut && i < url->media_count; ++i) {
        rtp_media_t &m = url->media[i];
        // A reconfiguration of the channel may replace the builder meanwhile: read it once.
        const rtp_build_sdp_t build = __atomic_load_n(&m.build_sdp, __ATOMIC_RELAXED);
        if (build == nullptr) continue;
        const int n = build(pos, room, m.build_sdp_ctx, 0);
        if (n == RTSP_SDP_NOT_READY) *not_ready = true;
        take(n, true);
    }
    const rtsp_build_backchannel_sdp_t backchannel = hook(&rtsp_build_backchannel_sdp);
    if (!cut && backchannel != nullptr && requires_option(r)) {
        trace_text(__LINE__, "", c->trace);
        __log_debug(RTSP_LOG_NAME, 0, "calling url->build_backchannel_sdp");
        take(backchannel(pos, room, hook(&backchannel_support)), true);
    }
    return media;
}

void handle_describe(request_context &r) {
    rtsp_connection_t *c = r.c;
    rtsp_srv_session_t *s = r.s;
    if (!state_allows(r, method::describe)) return;
    char *request = c->request;
    rtsp_url_t *url = rtsp_url_lookup != nullptr ? rtsp_url_lookup(request) : rtsp_url_parse(request);
    if (url == nullptr) {
        r.status_reply(404);
        return;
    }
    if (!authorized(r, url) || require_refused(r)) return;

    forget_description(c);
    c->current_url = url;
    c->described_generation = __atomic_load_n(&url->generation, __ATOMIC_ACQUIRE);
    bool not_ready = false;
    bool media = build_description(r, url, &not_ready);
    if (not_ready) {
        // An H.265 track whose parameter sets the stream has not shown yet: a player that
        // retries gets the description once the first IRAP picture came.
        forget_description(c);
        r.reply("RTSP/1.0 503 Service Unavailable\r\nCSeq: %d\r\nRetry-After: 1\r\n\r\n", r.cseq);
        c->current_url = nullptr;
        c->state = RTSP_conn_idle;
        return;
    }
    const zmr::address_text peer(&s->client);
    if (media && url->media_count > 0) {
        s->rtp_si = static_cast<rtp_session_list_item_t **>(calloc(url->media_count, sizeof *s->rtp_si));
        c->last_seq = static_cast<uint16_t *>(calloc(url->media_count, sizeof *c->last_seq));
        if (s->rtp_si == nullptr || c->last_seq == nullptr) {
            __log_error(RTSP_LOG_NAME, "RTSP session %i from %s:%u: URL '%s': can't allocate RTP session array",
                        s->session_id, peer.addr, peer.port, url->url);
            forget_description(c);
            media = false;
        } else {
            s->rtp_si_size = url->media_count;
        }
    }
    if (!media) {
        r.status_reply(503);
        c->current_url = nullptr;
        c->state = RTSP_conn_idle;
        return;
    }
    char host[INET6_ADDRSTRLEN + 3];
    server_address(s, host, sizeof host, true);
    r.reply("RTSP/1.0 200 OK\r\nCSeq: %d\r\nx-Accept-Dynamic-Rate: 1\r\nContent-Type: application/sdp\r\n"
#if ZMR_TLS
            "Content-Base: %s://%s:%u%s\r\nContent-Length: %d\r\n\r\n%s",
            r.cseq, url_scheme(s), host, server_port(s), url->url,
#else
            "Content-Base: rtsp://%s:%u%s\r\nContent-Length: %d\r\n\r\n%s",
            r.cseq, host, server_port(s), url->url,
#endif
            static_cast<int>(strlen(c->sdp)), c->sdp);
    __log_info(RTSP_LOG_NAME, "RTSP session %i from %s:%u: URL '%s'", s->session_id, peer.addr, peer.port, url->url);
    c->state = RTSP_conn_opened;
}

// The QuickTime probe, filled when the library is loaded (in .bss, so that its kilobyte costs
// no flash; a function-local static would need a guard taken on every call). The filler's
// content does not matter: the client reads and discards it.
const struct probe_text {
    char bytes[probe_size];
    probe_text() {
        memcpy(bytes, probe_header, probe_header_size);
        for (size_t i = 0; i < probe_filler_size; ++i)
            bytes[probe_header_size + i] = static_cast<char>('a' + i % 26);
    }
} probe;

// Sends the QuickTime probe before the first reply to a client that asks for dynamic rate;
// false when it could not be sent.
bool send_quick_time_probe(request_context &r) {
    rtsp_connection_t *c = r.c;
    if (c->quick_time || zmr::rtsp_header(r.request, "x-dynamic-rate") != std::string_view("1")) return true;
    c->quick_time = 1;
    __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: sending OPTIONS to QT-like client (%i bytes)", r.s->session_id,
                static_cast<int>(probe_size));
    return rtsp_send(r.s, probe.bytes, probe_size) >= 0;
}

// Returns -1 when the QuickTime probe could not be sent (the session closes unanswered).
int handle_setup(request_context &r) {
    rtsp_connection_t *c = r.c;
    rtsp_srv_session_t *s = r.s;
    if (!state_allows(r, method::setup)) return 0;
    rtsp_url_t *url = c->current_url;
    if (!authorized(r, url) || require_refused(r)) return 0;
    if (!send_quick_time_probe(r)) return -1;
    if (url == nullptr || s->rtp_si == nullptr || s->rtp_si_size != url->media_count) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: no RTP session array in opened session", s->session_id);
        r.status_reply(500);
        return 0;
    }
    if (rtsp_url_reconfiguring(url)) {
        r.status_reply(503);
        return 0;
    }
    // The first track whose control name the request carries takes it.
    for (unsigned int i = 0; i < url->media_count && r.size == 0; ++i) {
        if (slot(s, i) != nullptr) continue;
        rtsp_setup_session(c->request, c->item, &url->media[i], i, r.cseq, c->response, &r.size, &slot(s, i));
        if (slot(s, i) != nullptr) rtp_check_sessions_4_media(&url->media[i]);
    }
    if (requires_option(r)) {
        __log_debug(RTSP_LOG_NAME, 0, "setup backchannel session");
        s->backchannel_init = 1;
        rtsp_setup_session(c->request, c->item, nullptr, 0, r.cseq, c->response, &r.size, nullptr);
        s->backchannel_init = 0;
    }
    if (r.size > 0) {
        c->state = RTSP_conn_prepared;
    } else if (c->state == RTSP_conn_prepared) {
        reply_not_valid_in_state(r, "PLAY, ");
    } else {
        r.status_reply(400);
    }
    return 0;
}

// Whether the connection set up a video track beside another one.
bool video_set_up(const rtsp_srv_session_t *s, const rtsp_url_t *url) {
    bool video = false;
    unsigned int tracks = 0;
    for (unsigned int i = 0; i < s->rtp_si_size && i < url->media_count; ++i) {
        if (s->rtp_si[i] == nullptr) continue;
        ++tracks;
        if (url->media[i].track_type == Media_Type_Video) video = true;
    }
    return video && tracks > 1;
}

void handle_play(request_context &r) {
    rtsp_connection_t *c = r.c;
    rtsp_srv_session_t *s = r.s;
    if (!state_allows(r, method::play)) return;
    rtsp_url_t *url = c->current_url;
    if (!authorized(r, url) || require_refused(r) || url == nullptr) return;
    if (rtsp_url_reconfiguring(url)) {
        r.reply("RTSP/1.0 503 Service Unavailable\r\nCSeq: %d\r\nSession: %s\r\n\r\n", r.cseq, s->session_token);
        return;
    }
    if (requires_option(r)) rtsp_backchannel_play(s);

    char host[host_address_size];
    if (rtsp_url_get_address(r.text, host, sizeof host) == nullptr || host[0] == '\0')
        server_address(s, host, sizeof host, true);
    if (host[0] == '\0') snprintf(host, sizeof host, "0.0.0.0");
    const size_t path_len = strlen(url->url);
    const char *separator = path_len > 0 && url->url[path_len - 1] == '/' ? "" : "/";

    // RTP-Info (RFC 2326 12.33): one entry per set-up track with the sequence number and the
    // RTP time of the first packet this PLAY starts. A session that does not send yet takes
    // them as its own numbering from that packet on (rtp/rtp_batch.cpp), so that every
    // track's first packet carries exactly what was announced, however long it waits for its
    // key frame: players start each track's timeline at that packet. A session already
    // sending (a shared multicast one) announces its next sequence number and the RTP time
    // of this moment.
    // The list is built in the connection's SDP buffer, which PLAY does not use otherwise:
    // a buffer of this size on the stack would be the deepest use of the connection thread's.
    char *info = c->sdp;
    const size_t info_size = RTSP_SDP_BUFFER_SIZE;
    size_t info_len = 0;
    info[0] = '\0';
    bool first = true;
    const uint32_t now_ms = rtp_clock_ms();
    const int keyframe_channel = zmr_keyframe_channel_of(url->build_sdp_ctx);
    {
        // The announcement and the activation happen together: the fan-out reads both under
        // this lock, so no packet of the session can go out between them.
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
            rtp_session_list_item_t *item = slot(s, i);
            if (item == nullptr) continue;
            const rtp_media_t &m = url->media[i];
            rtp_session_t &rs = item->session;
            uint32_t clock = 0;
            const bool clock_known = rtp_clock_at(&m, now_ms, &clock);
            uint16_t seq;
            uint32_t time;
            bool with_time = true;
            if (item->acount == 0) {
                // Fresh sessions start at a random sequence number and RTP time (RFC 3550
                // 5.1), resumed ones where they left off.
                const bool fresh = __atomic_load_n(&rs.n_rtp_pkt, __ATOMIC_RELAXED) == 0;
                seq = fresh ? static_cast<uint16_t>(Random()) : static_cast<uint16_t>(rs.seq + 1u);
                time = clock_known ? clock + rs.ts_offset : static_cast<uint32_t>(Random());
                rs.rtp_info_seq = seq;
                rs.rtp_info_time = time;
                rs.rtp_info_pending = 1;
            } else {
                seq = static_cast<uint16_t>(__atomic_load_n(&m.data.seq, __ATOMIC_RELAXED) + 1u + rs.seq_offset);
                time = clock + rs.ts_offset;
                with_time = clock_known;
            }
            char rtptime[24] = "";
            if (with_time) snprintf(rtptime, sizeof rtptime, ";rtptime=%u", static_cast<unsigned int>(time));
            const int n = snprintf(info + info_len, info_size - info_len,
#if ZMR_TLS
                                   "%.1surl=%s://%s:%i%s%s%s;seq=%u%s", first ? "" : ",", url_scheme(s), host,
#else
                                   "%.1surl=rtsp://%s:%i%s%s%s;seq=%u%s", first ? "" : ",", host,
#endif
                                   static_cast<int>(server_port(s)), url->url, separator,
                                   m.track_name != nullptr ? m.track_name : "", static_cast<unsigned int>(seq), rtptime);
            if (n < 0 || static_cast<size_t>(n) >= info_size - info_len) break;
            info_len += static_cast<size_t>(n);
            first = false;
        }
        // The other tracks of the connection start with its video (rtp/rtp_batch.cpp): when
        // video is set up, the audio of the first frames does not run ahead of it.
        s->video_gate = video_set_up(s, url) ? RTSP_VIDEO_GATE_WAITING : RTSP_VIDEO_GATE_NONE;
        for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
            rtp_session_list_item_t *rtp = slot(s, i);
            if (rtp == nullptr) continue;
            ++rtp->acount;
            // A video session that waits for a key frame asks the encoder for one, after
            // its registration: a key frame that starts before this mark reaches it.
            if (rtp->session.need_key_frame != 0 && url->media[i].track_type == Media_Type_Video)
                zmr_keyframe_want(keyframe_channel);
        }
        s->play_ms = zmr_keyframe_now_ms();
        s->play_pending = 1;
    }
    r.reply("RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %s\r\nRange: npt=now-\r\nRTP-Info: %s\r\n\r\n", r.cseq,
            s->session_token, info);
    zmr_keyframe_poll(keyframe_channel);
    s->rtsp_session_started = 1;
    __atomic_store_n(&s->ever_played, 1, __ATOMIC_RELAXED);
    c->state = RTSP_conn_played;
    // The media watch counts from this PLAY, not from before a pause.
    c->media_watched = 0;
    rtsp_sessions_set_url(s, url->url);
    for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
        rtp_media_t *m = slot(s, i) != nullptr ? slot(s, i)->media : nullptr;
        if (m == nullptr || m->session_list_changed == nullptr) continue;
        __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: media '%s' started playing", s->session_id,
                    m->track_name != nullptr ? m->track_name : "");
        m->session_list_changed(m->track_name, -1, m->session_list_changed_ctx);
    }
}

// PAUSE of a live stream (RFC 2326 10.6): delivery to the connection's sessions stops, the
// sessions, their sockets, multicast memberships and RTCP stay, and the next PLAY resumes at a
// key frame.
void handle_pause(request_context &r) {
    rtsp_connection_t *c = r.c;
    rtsp_srv_session_t *s = r.s;
    if (!state_allows(r, method::pause)) return;
    rtsp_url_t *url = c->current_url;
    if (!authorized(r, url) || url == nullptr) return;
    if (c->state == RTSP_conn_played) {
        {
            zmr::sm4_guard lock(&rtp_sessions_sm4);
            for (unsigned int i = 0; i < s->rtp_si_size; ++i) {
                rtp_session_list_item_t *rtp = slot(s, i);
                if (rtp == nullptr || rtp->acount == 0) continue;
                // A session nobody plays any more starts again at a key frame.
                if (--rtp->acount == 0) rtp->session.need_key_frame = 1;
            }
        }
        for (unsigned int i = 0; i < s->rtp_si_size; ++i)
            if (slot(s, i) != nullptr) rtp_check_sessions_4_media(&url->media[i]);
        __log_info(RTSP_LOG_NAME, "RTSP session %i: paused", s->session_id);
        c->state = RTSP_conn_prepared;
    }
    r.reply("RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %s\r\n\r\n", r.cseq, s->session_token);
}

void handle_teardown(request_context &r) {
    rtsp_connection_t *c = r.c;
    rtsp_srv_session_t *s = r.s;
    // With or without "Require:": the session ends, and its backchannel with it.
    rtsp_backchannel_release(s);
    r.reply("RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %s\r\n\r\n", r.cseq, s->session_token);
    if (c->state == RTSP_conn_played)
        rtp_sessions_stop_playing(s->rtp_si, s->rtp_si_size, "account");
    s->rtsp_session_started = 0;
    c->state = RTSP_conn_closing;
}

// The request body: the text behind the first empty line; null when there is none.
const char *request_body(const request_context &r) {
    const std::optional<std::string_view> body = zmr::rtsp_body(r.request);
    return body ? body->data() : nullptr;
}

// Status of a host parameter call, checked against the status table.
int checked_status(request_context &r, int status, const char *method_name) {
    if (rtsp_response_code(status) != nullptr) return status;
    __log_error(RTSP_LOG_NAME, "RTSP session %i: %s callback returns invalid code: %i", r.s->session_id, method_name,
                status);
    return 500;
}

// The state rule shared by GET_PARAMETER and SET_PARAMETER: they need a described stream.
bool parameter_allowed(request_context &r) {
    if (r.c->current_url != nullptr) return true;
    reply_not_valid_in_state(r, "DESCRIBE, ");
    return false;
}

void handle_get_parameter(request_context &r) {
    if (!parameter_allowed(r) || !authorized(r, r.c->current_url)) return;
    int status = 501;
    char answer[parameter_answer_size] = {};
    int size = 0;
    const char *body = request_body(r);
    if (body == nullptr) {
        status = 400;
    } else if (body[0] == '\0') {
        status = 200;  // a keep-alive, answered also when the host handles no parameters
    } else if (const rtsp_get_par_cb_t get = hook(&rtsp_get_par_cb); get != nullptr) {
        size = get(r.c->current_url, body, &status, answer, parameter_answer_size - 1);
        if (status == 0) status = 200;
    }
    status = checked_status(r, status, "GET_PARAMETER");
    if (size < 0 || size > parameter_answer_size - 1) size = parameter_answer_size - 1;
    answer[size] = '\0';
    // The body is the answer as far as it really goes: a host that reports more than it
    // wrote must not make Content-Length promise bytes that never come.
    const int len = static_cast<int>(strlen(answer));
    if (size > 0 && len > 0)
        r.size = rtsp_make_response(r.s, r.c->response, RTSP_RESPONSE_BUFFER_SIZE, r.cseq, status, make_response_flags,
                                    "Content-Length: %i\r\n\r\n%s\r\n", len + 4, answer);
    else
        r.size = rtsp_make_response(r.s, r.c->response, RTSP_RESPONSE_BUFFER_SIZE, r.cseq, status, make_response_flags,
                                    nullptr);
}

void handle_set_parameter(request_context &r) {
    if (!parameter_allowed(r) || !authorized(r, r.c->current_url)) return;
    int status = 501;
    const char *body = request_body(r);
    if (body == nullptr) {
        status = 400;
    } else if (body[0] == '\0') {
        status = 200;
    } else if (const rtsp_set_par_cb_t set = hook(&rtsp_set_par_cb); set != nullptr) {
        set(r.c->current_url, body, &status);
        if (status == 0) status = 200;
    }
    status = checked_status(r, status, "SET_PARAMETER");
    r.size = rtsp_make_response(r.s, r.c->response, RTSP_RESPONSE_BUFFER_SIZE, r.cseq, status, make_response_flags,
                                nullptr);
}

// Methods are case-sensitive tokens (RFC 2326 6.1).
method method_of(std::string_view name) {
    struct entry {
        std::string_view name;
        method m;
    };
    constexpr entry names[] = {
        {"OPTIONS", method::options},   {"DESCRIBE", method::describe},         {"SETUP", method::setup},
        {"PLAY", method::play},         {"PAUSE", method::pause},               {"TEARDOWN", method::teardown},
        {"GET_PARAMETER", method::get_parameter}, {"SET_PARAMETER", method::set_parameter},
    };
    for (const entry &e : names)
        if (name == e.name) return e.m;
    return method::unknown;
}

// The value of the CSeq header, read like atoi (a sign, digits; no digits give 0); false when
// there is no such header or the number does not fit an int.
bool request_cseq(std::string_view request, int *cseq) {
    const std::optional<std::string_view> header = zmr::rtsp_header(request, "CSeq");
    if (!header) return false;
    const char *p = header->data();
    const char *end = p + header->size();
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    long long value = 0;
    // Digits only after the one sign atoi takes (from_chars would accept a second "-").
    if (p < end && *p >= '0' && *p <= '9') {
        const auto res = std::from_chars(p, end, value);
        if (res.ec == std::errc::result_out_of_range) return false;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    *cseq = static_cast<int>(value);
    return true;
}

// A Session header that names another session than the connection's: RFC 2326 12.37 wants
// 454 for it. A request without the header is taken as meant for the connection's session.
bool foreign_session(const request_context &r) {
    const std::optional<std::string_view> header = zmr::rtsp_header(r.request, "Session");
    if (!header) return false;
    std::string_view id = zmr::subview(*header, 0, header->find(';'));
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
    while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
    return id != std::string_view(r.s->session_token);
}

bool names_session(method m) {
    return m == method::play || m == method::pause || m == method::teardown || m == method::get_parameter ||
           m == method::set_parameter;
}

// An answered request is the client's activity: the time-outs and the eviction order count
// from it, and how far the client got decides whom admission displaces first.
void note_answer(request_context &r) {
    rtsp_srv_session_t *s = r.s;
    r.c->completed_request = 1;
    const int progress = zmr::subview(r.request, 0, 8) == "OPTIONS " ? RTSP_PROGRESS_OPTIONS : RTSP_PROGRESS_DESCRIBED;
    if (progress > __atomic_load_n(&s->request_done, __ATOMIC_RELAXED))
        __atomic_store_n(&s->request_done, progress, __ATOMIC_RELAXED);
    __atomic_store_n(&s->last_answer_ms, static_cast<uint32_t>(rtsp_monotonic_ms()), __ATOMIC_RELAXED);
}

// Builds the fallback, traces and sends the reply; -1 when it could not be sent.
int send_reply(request_context &r) {
    rtsp_connection_t *c = r.c;
    rtsp_srv_session_t *s = r.s;
    // The statistics show the request's outcome before the client can read the reply.
    rtsp_stats_publish_connection(c);
    if (r.size <= 0)
        r.size = rtsp_make_response(s, c->response, RTSP_RESPONSE_BUFFER_SIZE, r.cseq, 500, make_response_flags,
                                    nullptr);
    if (r.size <= 0) return 0;
    c->response[r.size] = '\0';
    __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: Response", s->session_id);
    if (rtsp_trace_enabled()) log_multiline(1, "RESP:", c->response);
    // The answer counts before the client can read it: a client that connects again as soon as
    // it has the reply must find this connection ranked by the progress the reply stands for.
    note_answer(r);
    {
        zmr::write_guard lock(s);
        if (rtsp_send_locked(s, c->response, static_cast<size_t>(r.size)) < 0) return -1;
        // From the first PLAY on, interleaved packets go to the connection's data socket. It
        // is set before the reply's write lock is released, so that the first packet, which
        // needs that lock, follows the whole reply. The frame threads read it atomically.
        if (s->rtsp_session_started && (s->connection_mode & RTSP_CONN_MODE_INTERLEAVED) != 0 &&
            __atomic_load_n(&s->tcp_socket, __ATOMIC_RELAXED) == 0)
            __atomic_store_n(&s->tcp_socket, c->data_sc, __ATOMIC_RELEASE);
    }
    trace_text(__LINE__, "\n ", c->response);
    return 0;
}

}  // namespace

int rtsp_handle_request(rtsp_connection_t *c) {
    rtsp_srv_session_t *s = c->session;
    const char *text = c->request;
    // Empty lines in front of a request are skipped (HTTP/1.1 4.1, whose rules RTSP takes).
    text += strspn(text, "\r\n");
    const std::string_view request(text);
    // Replies of the client (to the QuickTime probe, say) and texts that are not RTSP at all
    // are not answered.
    if (zmr::subview(request, 0, 5) == "RTSP/") return 0;
    const std::optional<zmr::rtsp_request_line> line = zmr::rtsp_parse_request_line(request);
    const bool rtsp_version = line && zmr::subview(line->version, 0, 5) == "RTSP/";
    if (!rtsp_version && request.find("RTSP/1.0") == std::string_view::npos) return 0;

    __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: Request received", s->session_id);
    // The request is traced as it is, unless it carries credentials: those are masked in a
    // copy, whose buffer only such connections allocate. Below debug level no trace is made.
    const bool traced = rtsp_trace_enabled() != 0;
    c->trace = text;
    if (traced && rtsp_has_credentials(text)) {
        if (c->trace_buffer == nullptr) c->trace_buffer = static_cast<char *>(malloc(RTSP_RECV_BUFFER_SIZE));
        c->trace = c->trace_buffer != nullptr ? rtsp_mask_credentials(text, c->trace_buffer, RTSP_RECV_BUFFER_SIZE)
                                              : "(a request with credentials; no memory to trace it masked)";
    }
    if (traced) log_multiline(1, "REQ", c->trace);
    __atomic_store_n(&s->last_cmd_time, zm_now(), __ATOMIC_RELAXED);  // the server thread reads it

    request_context r{c, s, text, 0, request};
    if (!request_cseq(request, &r.cseq)) {
        __log_error(RTSP_LOG_NAME, "RTSP session %i: invalid request (no CSeq)", s->session_id);
        // Without a sequence number the reply cannot name one (RFC 2326 12.17).
        r.reply("RTSP/1.0 400 Bad Request\r\n\r\n");
        return send_reply(r);
    }
    c->cseq = r.cseq;
    if (traced) trace_text(__LINE__, "\n ", c->trace);

    if (line && rtsp_version && line->version != "RTSP/1.0") {
        r.size = rtsp_make_response(s, c->response, RTSP_RESPONSE_BUFFER_SIZE, r.cseq, 505, 0, nullptr);
        return send_reply(r);
    }
    const method m = line ? method_of(line->method) : method::unknown;
    if (names_session(m) && foreign_session(r)) {
        r.size = rtsp_make_response(s, c->response, RTSP_RESPONSE_BUFFER_SIZE, r.cseq, 454, 0, nullptr);
        return send_reply(r);
    }
    switch (m) {
        case method::options: handle_options(r); break;
        case method::describe: handle_describe(r); break;
        case method::setup:
            if (handle_setup(r) < 0) return -1;
            break;
        case method::play: handle_play(r); break;
        case method::pause: handle_pause(r); break;
        case method::teardown: handle_teardown(r); break;
        case method::get_parameter: handle_get_parameter(r); break;
        case method::set_parameter: handle_set_parameter(r); break;
        case method::unknown:
            r.size = rtsp_make_response(s, c->response, RTSP_RESPONSE_BUFFER_SIZE, r.cseq, 501, make_response_flags,
                                        nullptr);
            __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: Invalid command", s->session_id);
            break;
    }
    if (send_reply(r) < 0) return -1;
    // Too many failed authentication attempts: the reply was the last one.
    return rtsp_auth_exhausted(s) ? -1 : 0;
}
