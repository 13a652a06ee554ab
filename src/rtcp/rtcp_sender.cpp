// RTCP sender side: the session's RTCP state, the report interval (RFC 3550 6.3 and A.7, in
// whole seconds), and the compound SR + SDES (+ BYE) report (RFC 3550 6.4.1, 6.5, 6.6) sent by
// UDP or interleaved in the RTSP connection (RFC 2326 10.12).
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "core/rtsp_write_lock.h"
#include "net/socket.h"
#include "rtcp/rtcp_internal.h"
#include "rtcp/rtcp_tools.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/rtsp_log_trace.h"
#if ZMR_TLS
#include "tls/tls_conn.h"
#endif

namespace {

// Initial RTCP state (RFC 3550 6.2 and A.7).
constexpr int initial_avg_rtcp_size = 96;
constexpr int initial_rtcp_bw = 8192;
constexpr double tmin_initial = 2.5;
constexpr double tmin = 5.0;
// e - 3/2, rounded: compensates for the timer reconsideration the rule leaves out (RFC 3550 A.7).
constexpr double compensation = 1.218;
constexpr double random_span = 2147483648.0;  // Random() yields 0 .. 2^31 - 1
constexpr int silent_intervals = 5;           // intervals without media before we_sent drops

// Wire layouts (RFC 3550 6.4.1, 6.5, 6.6); all multi-byte fields in network order.
//   SR:   0x80 | 200 | length 6 | SSRC | NTP sec | NTP frac | RTP ts | packets | octets
//   SDES: 0x81 | 202 | length   | SSRC | CNAME type | L | text | 1..4 zero bytes
//   BYE:  0x81 | 203 | length 1 | SSRC
// The interleaved prefix is '$', the RTCP channel and the compound's 16-bit length.
constexpr u_int8 rtcp_v2_count0 = 0x80;
constexpr u_int8 rtcp_v2_count1 = 0x81;
constexpr size_t sr_size = 28;
constexpr size_t bye_size = 8;
constexpr size_t interleaved_prefix_size = 4;
constexpr u_int8 interleaved_magic = '$';
constexpr size_t max_sdes_size = 4 + 4 + 2 + 255 + 4;
constexpr size_t packet_buffer_size = interleaved_prefix_size + sr_size + max_sdes_size + bye_size;

constexpr int interleaved_timeout_ms = 500;
constexpr int interleaved_max_retries = 10;
constexpr int udp_timeout_ms = 10;

constexpr std::string_view cname_marker = "for ";

void put16(u_int8 *p, uint16_t v) {
    const uint16_t n = htons(v);
    memcpy(p, &n, sizeof n);
}
void put32(u_int8 *p, u_int32 v) {  // v already in the order it goes on the wire
    memcpy(p, &v, sizeof v);
}

// Values the RTP senders write under rtp_sessions_sm4 (rtcp_update_stat_after_send, ref_count
// changes), read together under the same lock so that a report sees one consistent state of
// the counters and of the holders.
struct sender_snapshot {
    rtcp_ntp_time_t tv_rtp;
    u_int32 t_rtp;
    u_int32 n_rtp_pkt;
    u_int32 rtp_size;
    int we_sent;
    int rtcp_bw;
    unsigned int ref_count;
};

using zmr::rtcp::name_view;
using zmr::rtcp::registry;

// The CNAME: the client's address and port behind "for " in a SETUP session's name, else
// the whole name.
std::string_view cname_of(const rtp_session_t &s) {
    std::string_view name = name_view(s);
    const size_t at = name.find(cname_marker);
    if (at != std::string_view::npos) name.remove_prefix(at + cname_marker.size());
    return name;
}

void log_send_failure(const rtp_session_t &s) {
    const bool departed = rtsp_peer_departed(errno) != 0;
    char err[128];
    rtp_sock_get_error_str("Can't send RTCP packet", err, sizeof err);
    if (departed)
        __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': %s", s.name, err);
    else
        __log_error(RTSP_LOG_NAME, "RTP session '%s': %s", s.name, err);
}

// Sends the interleaved frame in pieces until it is out: time-outs are retried a bounded
// number of times. Returns false on failure.
bool send_interleaved(rtp_session_t &s, const u_int8 *frame, size_t size) {
    size_t sent = 0;
    int retries = 0;
#if ZMR_TLS
    rtsp_tls_conn_t *tls = rtsp_tls_conn_of(s.socket_rtcp_out);
#endif
    while (sent < size) {
#if ZMR_TLS
        const ssize_t r =
            tls != nullptr
                ? rtsp_tls_conn_send_wait(tls, frame + sent, size - sent, interleaved_timeout_ms)
                : rtp_sock_send(s.socket_rtcp_out, frame + sent, size - sent, interleaved_timeout_ms);
#else
        const ssize_t r = rtp_sock_send(s.socket_rtcp_out, frame + sent, size - sent,
                                        interleaved_timeout_ms);
#endif
        if (r == -2) {
            if (++retries > interleaved_max_retries) return false;
            continue;
        }
        if (r == 0) {
            __log_info(RTSP_LOG_NAME, "RTP session '%s': sent zero bytes ", s.name);
            return sent == 0;
        }
        if (r < 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

extern "C" {

void rtcp_clean_stat(rtp_session_t *rtcp_stat, const char *name, rtp_rr_callback_t rr_callback) {
    if (rtcp_stat == nullptr) return;
    // The name may live in the record that is about to be cleared.
    char new_name[sizeof rtcp_stat->name];
    const bool have_name = name != nullptr;
    if (have_name) snprintf(new_name, sizeof new_name, "%s", name);

    zmr::cs_guard lock(&rtcp_stat->src_mutex);
    for (source_item_t *m = rtcp_stat->sources; m != nullptr;) {
        source_item_t *next = m->next;
        free(m);
        m = next;
    }
    // Every byte but the mutex, which stays initialised and held.
    auto *bytes = reinterpret_cast<unsigned char *>(rtcp_stat);
    const size_t mutex_at = offsetof(rtp_session_t, src_mutex);
    const size_t mutex_end = mutex_at + sizeof rtcp_stat->src_mutex;
    memset(bytes, 0, mutex_at);
    memset(bytes + mutex_end, 0, sizeof *rtcp_stat - mutex_end);

    rtcp_stat->initial = 1;
    rtcp_stat->senders = 1;
    rtcp_stat->we_sent = 1;
    rtcp_stat->members = 1;
    rtcp_stat->pmembers = 1;
    rtcp_stat->avg_rtcp_size = initial_avg_rtcp_size;
    rtcp_stat->rtcp_bw = initial_rtcp_bw;
    if (have_name) memcpy(rtcp_stat->name, new_name, sizeof new_name);
    rtcp_stat->rr_callback = rr_callback;
}

int rtcp_calc_next_time(rtp_session_t *rtcp_stat, time_t *interval) {
    if (rtcp_stat == nullptr) return 0;
    const int64_t now = rtcp_ntp_now().tv_sec;

    if (rtcp_stat->tn != 0 && rtcp_stat->tn > now) {
        if (interval != nullptr) *interval = static_cast<time_t>(rtcp_stat->tn - now);
        return 0;
    }
    // Written by the RTP senders with relaxed atomic stores; loaded the same way so that the
    // loop polling the schedule never waits for the registry lock a fan-out may hold.
    const u_int32 t_rtp = __atomic_load_n(&rtcp_stat->t_rtp, __ATOMIC_RELAXED);
    const int we_sent = __atomic_load_n(&rtcp_stat->we_sent, __ATOMIC_RELAXED);
    const int rtcp_bw = __atomic_load_n(&rtcp_stat->rtcp_bw, __ATOMIC_RELAXED);
    if (t_rtp == 0) {
        // Nothing to report on before the first timestamped packet; ask again in a second.
        if (interval != nullptr) *interval = 1;
        return 0;
    }

    int members = 1;
    {
        zmr::cs_guard lock(&rtcp_stat->src_mutex);
        for (const source_item_t *m = rtcp_stat->sources; m != nullptr; m = m->next) ++members;
        rtcp_stat->pmembers = members;
        rtcp_stat->members = members;
    }

    const double t_min = rtcp_stat->initial ? tmin_initial : tmin;
    double c = t_min;
    if (rtcp_bw != 0) {
        const double base = static_cast<double>((rtcp_stat->avg_rtcp_size * 4) / rtcp_bw);
        const int n = we_sent ? rtcp_stat->senders : 3 * (members - rtcp_stat->senders);
        const double td = base * n;
        c = td > t_min ? td : t_min;
    }
    // Uniform in [0, C), then spread to [C/2, 3C/2) and compensated (RFC 3550 6.3.1).
    const double rnd = static_cast<double>(rtcp_random()) / (random_span / c);
    const time_t t = static_cast<time_t>((c / 2 + rnd) / compensation);

    rtcp_stat->T = static_cast<double>(t);
    rtcp_stat->tn = now + t;
    if (interval != nullptr) *interval = t;
    return 1;
}

char *rtcp_write_sdes(char *b, u_int32 src, int argc, rtcp_sdes_type_t *type, char **value,
                      int *length) {
    char *p = b;
    memcpy(p, &src, sizeof src);
    p += sizeof src;
    for (int i = 0; i < argc; ++i) {
        int len = length[i];
        if (len < 0) len = 0;
        if (len > 255) len = 255;
        *p++ = static_cast<char>(type[i]);
        *p++ = static_cast<char>(len);
        memcpy(p, value[i], static_cast<size_t>(len));
        p += len;
    }
    // The END item and the padding: zero bytes up to the next 32-bit boundary, at least one.
    const size_t pad = 4 - static_cast<size_t>(p - b) % 4;
    memset(p, 0, pad);
    return p + pad;
}

void rtcp_send_sr_pkt(rtp_session_list_item_t *rtcp_si, const int bye) {
    if (rtcp_si == nullptr) return;
    rtp_session_t &s = rtcp_si->session;

    const rtcp_ntp_time_t now = rtcp_ntp_now();
    s.initial = 0;

    sender_snapshot snap{};
    bool silent = false;
    {
        zmr::sm4_guard lock(registry());
        snap.tv_rtp = s.tv_rtp;
        snap.t_rtp = s.t_rtp;
        snap.n_rtp_pkt = s.n_rtp_pkt;
        snap.rtp_size = s.rtp_size;
        snap.ref_count = rtcp_si->ref_count;
        const bool tv_rtp_set = snap.tv_rtp.tv_sec != 0 || snap.tv_rtp.tv_usec != 0;
        if (!bye && tv_rtp_set &&
            static_cast<double>(now.tv_sec) >
                static_cast<double>(snap.tv_rtp.tv_sec) + silent_intervals * s.T) {
            // The next RTP packet sets it again.
            __atomic_store_n(&s.we_sent, 0, __ATOMIC_RELAXED);
            silent = true;
        }
    }
    if (!bye) {
        const char *why = nullptr;
        if (silent)
            why = "no data sent";
        else if (snap.n_rtp_pkt != 0 && snap.n_rtp_pkt == s.last_n_rtp_pkt)
            why = "no RTP packets sent";
        else if (snap.t_rtp == 0)
            why = "no RTP timestamp";
        if (why != nullptr) {
            __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': RTCP packet not sent (%s)", s.name,
                        why);
            return;
        }
    }
    __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': send RTCP packet", s.name);

    const rtp_media_t *media = rtcp_si->media;
    const u_int32 timescale = media != nullptr ? media->timescale : 0;

    // The last packet's timestamp advanced by the wall-clock time since it was sent.
    s.tp_rtp = snap.t_rtp;
    rtcp_ntp_time_t diff;
    if (timeval_subtract(&diff, &now, &snap.tv_rtp) != 0) {
        const u_int32 whole = static_cast<u_int32>(diff.tv_sec) * timescale;
        const int64_t part = (static_cast<int64_t>(diff.tv_usec) * timescale) / 1000000;
        s.tp_rtp = s.tp_rtp + whole + static_cast<u_int32>(part);
    }
    s.tp = now;
    s.last_n_rtp_pkt = snap.n_rtp_pkt;

    u_int8 buf[packet_buffer_size];
    u_int8 *const pkt = buf + interleaved_prefix_size;

    // Sender report without report blocks.
    rtcp_ntp_time_t start = {0, 0};
    if (media != nullptr) start = media->tv_start;
    rtcp_ntp_time_t ntp_time;
    timeval_subtract(&ntp_time, &now, &start);
    u_int32 ntp_sec;
    u_int32 ntp_frac;
    timeval_2_ntp(&ntp_time, &ntp_sec, &ntp_frac);
    pkt[0] = rtcp_v2_count0;
    pkt[1] = RTCP_SR;
    put16(pkt + 2, sr_size / 4 - 1);
    put32(pkt + 4, s.ssrc);
    put32(pkt + 8, ntp_sec);
    put32(pkt + 12, ntp_frac);
    put32(pkt + 16, htonl(s.tp_rtp));
    put32(pkt + 20, htonl(snap.n_rtp_pkt));
    put32(pkt + 24, htonl(snap.rtp_size));
    size_t size = sr_size;

    // Source description with the CNAME.
    if (s.name[0] == '\0') snprintf(s.name, sizeof s.name, "stream %u", s.ssrc);
    const std::string_view cname = cname_of(s);
    u_int8 *sdes = pkt + size;
    sdes[0] = rtcp_v2_count1;
    sdes[1] = RTCP_SDES;
    rtcp_sdes_type_t item_type = RTCP_SDES_CNAME;
    char *item_value = const_cast<char *>(cname.data());
    int item_length = static_cast<int>(cname.size());
    char *sdes_end = rtcp_write_sdes(reinterpret_cast<char *>(sdes + 4), s.ssrc, 1, &item_type,
                                     &item_value, &item_length);
    const size_t sdes_size = static_cast<size_t>(reinterpret_cast<u_int8 *>(sdes_end) - sdes);
    put16(sdes + 2, static_cast<uint16_t>(sdes_size / 4 - 1));
    size += sdes_size;

    if (bye) {
        u_int8 *b = pkt + size;
        b[0] = rtcp_v2_count1;
        b[1] = RTCP_BYE;
        put16(b + 2, bye_size / 4 - 1);
        put32(b + 4, s.ssrc);
        size += bye_size;
    }

    if (snap.ref_count == 0) return;  // nobody holds the session any more

    const rtsp_session_list_item_t *owner = rtcp_si->rtsp_owner;
    bool ok;
    if (owner != nullptr && (owner->session.connection_mode & RTSP_CONN_MODE_INTERLEAVED) != 0) {
        buf[0] = interleaved_magic;
        buf[1] = s.channel_rtcp;
        put16(buf + 2, static_cast<uint16_t>(size));
        // The connection's write lock keeps the frame whole among replies and media. While a
        // media frame that the socket cut waits to be finished (the client reads slowly) the
        // report is left out: the next one follows at its interval.
        zmr::write_guard lock(const_cast<rtsp_srv_session_t *>(&owner->session));
        if (owner->session.tcp_cut != nullptr) return;
        ok = send_interleaved(s, buf, size + interleaved_prefix_size);
    } else {
        const ssize_t r = rtp_sock_send_udp(s.socket_rtcp_out, pkt, size, udp_timeout_ms,
                                            &s.rtcp_endpoint);
        if (r == -2) sock_set_error(ETIMEDOUT);  // the UDP send leaves errno as it was
        ok = r >= 0;
    }
    if (!ok) log_send_failure(s);
}

}  // extern "C"
