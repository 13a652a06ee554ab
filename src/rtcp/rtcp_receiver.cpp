// RTCP reception: reading datagrams, the validity check of compound packets (RFC 3550 A.2),
// receiver reports with the round-trip time from LSR and DLSR (RFC 3550 6.4.1), SDES (A.5) and
// BYE, key-frame requests by Picture Loss Indication (RFC 4585 6.3.1) and Full Intra Request
// (RFC 5104 4.3.1), and the member table of each RTP session with its expiry.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "core/keyframe_request.h"
#include "core/rtsp.h"
#include "net/rtsp_addr.h"
#include "net/socket.h"
#include "rtcp/rtcp_internal.h"
#include "rtcp/rtcp_tools.h"
#include "runtime/debug_utils.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/log_limit.h"

namespace {

using zmr::rtcp::get16;
using zmr::rtcp::get32;
using zmr::rtcp::get32_raw;
using zmr::rtcp::registry;

// Compound packet layout (RFC 3550 6.4): every packet opens with
//   byte 0: version (2 bits) | padding (1 bit) | count (5 bits); byte 1: type;
//   bytes 2-3: length in 32-bit words minus one.
// RR:   header | sender SSRC | count report blocks of 24 bytes
// SDES: header | count chunks (SSRC, items of type, length, data; ended by a zero type)
// BYE:  header | count SSRCs
constexpr unsigned int common_size = 4;
constexpr unsigned int ssrc_size = 4;
constexpr unsigned int report_block_size = 24;
constexpr unsigned int rtcp_version = 2;
// First 16 bits of a valid compound: version 2, no padding, type SR or RR (lowest bit masked).
constexpr unsigned int first_word_mask = 0xE0FE;
constexpr unsigned int first_word_value = 0x80C8;

// Payload-specific feedback (RFC 4585 6.1): header (count field = FMT) | sender SSRC | media
// source SSRC | feedback control information.
// PLI (FMT 1): no FCI, so the length field is 2.
// FIR (FMT 4): media source SSRC 0, then entries of SSRC (4) | sequence number (1) | reserved (3)
// for each encoder asked.
constexpr unsigned int psfb_header_size = common_size + 2 * ssrc_size;
constexpr unsigned int fmt_pli = 1;
constexpr unsigned int fmt_fir = 4;
constexpr unsigned int fir_entry_size = 8;

constexpr size_t datagram_size = 1024;
constexpr int dump_bytes = 10;
constexpr size_t sdes_line_size = 128;  // 127 characters and the terminator
constexpr time_t rr_lifetime = 15;
constexpr time_t bye_lifetime = 5;

unsigned int version_of(const u_int8 *p) { return p[0] >> 6; }
unsigned int count_of(const u_int8 *p) { return p[0] & 0x1FU; }
unsigned int packet_bytes(const u_int8 *p) {
    return (static_cast<unsigned int>(get16(p + 2)) + 1U) * 4U;
}

time_t unix_now() {
    struct timeval tv;
    rtcp_get_time(&tv);
    return tv.tv_sec;
}

// A block of a receiver report converted to host order.
rtcp_cnv_rr_t convert_block(const u_int8 *b) {
    rtcp_cnv_rr_t rr{};
    rr.fraction = b[4];
    const u_int32 raw_lost = (static_cast<u_int32>(b[5]) << 16) |
                             (static_cast<u_int32>(b[6]) << 8) | b[7];
    // The 24-bit field is signed (RFC 3550 6.4.1).
    rr.lost = (raw_lost & 0x800000U) != 0 ? static_cast<int>(raw_lost) - 0x1000000
                                          : static_cast<int>(raw_lost);
    rr.last_seq = get32(b + 8);
    rr.jitter = get32(b + 12);
    rr.lsr = get32(b + 16);
    rr.dlsr = get32(b + 20);
    return rr;
}

// Round-trip time of a report (RFC 3550 6.4.1): A - LSR - DLSR, with A the middle 32 bits of
// the NTP time of arrival. Zero when it cannot be computed.
struct timeval round_trip(const rtp_session_t &s, const rtcp_cnv_rr_t &rr, rtcp_ntp_time_t now) {
    u_int32 ntp_sec;
    u_int32 ntp_frac;
    timeval_2_ntp(&now, &ntp_sec, &ntp_frac);
    u_int32 a;
    ntp_2_32bit(&a, ntp_sec, ntp_frac);
    __log_debug(RTSP_LOG_NAME, 0, "ntp (%u/%08X) - dlsr", a, a);

    struct timeval rtt = {0, 0};
    if (rr.lsr == 0) {
        // The receiver has had no sender report yet, so there is nothing the delay could be
        // measured against (RFC 3550 6.4.1).
        __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': no sender report received yet; rtt set to zero",
                    s.name);
        return rtt;
    }
    if (rr.lsr > a) {
        __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': Wrong LSR from client; rtt set to zero",
                    s.name);
        return rtt;
    }
    if (ntp32_subtract(&rtt, a - rr.lsr, rr.dlsr) < 0) {
        __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': negative rtt; set to zero", s.name);
        rtt = {0, 0};
        return rtt;
    }
    __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': diff with dlsr (rtt): %li.%06li sec.", s.name,
                static_cast<long>(rtt.tv_sec), static_cast<long>(rtt.tv_usec));
    return rtt;
}

// The connection's statistics take the figures of the report (its connection thread is the
// only writer; the host's threads read them).
void publish_report(const rtp_session_list_item_t *rtp_s, const rtcp_cnv_rr_t &rr) {
    if (rtp_s->rtsp_owner == nullptr || rtp_s->media == nullptr) return;
    const unsigned int track = static_cast<unsigned int>(rtp_s->media->track_type);
    if (track >= 3) return;
    rtsp_rr_stats_t &out = rtp_s->rtsp_owner->session.stats.rr[track];
    const uint32_t clock = rtp_s->media->timescale;
    const uint64_t jitter_us = clock != 0 ? static_cast<uint64_t>(rr.jitter) * 1000000u / clock : 0;
    const uint64_t rtt_us = static_cast<uint64_t>(rr.rtt.tv_sec) * 1000000u + static_cast<uint64_t>(rr.rtt.tv_usec);
    constexpr uint64_t most = 0xFFFFFFFFu;
    __atomic_store_n(&out.fraction, static_cast<unsigned int>(rr.fraction), __ATOMIC_RELAXED);
    __atomic_store_n(&out.lost, rr.lost, __ATOMIC_RELAXED);
    __atomic_store_n(&out.jitter_us, static_cast<unsigned int>(jitter_us < most ? jitter_us : most), __ATOMIC_RELAXED);
    __atomic_store_n(&out.rtt_us, static_cast<unsigned int>(rtt_us < most ? rtt_us : most), __ATOMIC_RELAXED);
    __atomic_store_n(&out.reports, __atomic_load_n(&out.reports, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

// A packet whose length cannot hold the fields its type starts with.
void log_short_packet(const rtp_session_t &s, unsigned int type, unsigned int len) {
    __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': truncated RTCP packet (type %u, %u bytes) skipped",
                s.name, type, len);
}

static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port),
              "both views of an endpoint keep the port in the same place");

uint16_t port_of(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in &>(a).sin_port;
    if (a.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6 &>(a).sin6_port;
    return 0;
}

}  // namespace

extern "C" {

source_item_t *find_member(rtp_session_t *rtcp_stat, u_int32 src, int key2insert) {
    if (rtcp_stat == nullptr) return nullptr;
    zmr::cs_guard lock(&rtcp_stat->src_mutex);
    unsigned int members = 0;
    for (source_item_t *m = rtcp_stat->sources; m != nullptr; m = m->next, ++members)
        if (m->ssrc == src) return m;
    if (!key2insert) return nullptr;

    // A bounded table: any host can send RTCP to the port, and each new SSRC would otherwise
    // cost memory for as long as the session lives.
    source_item_t *m = members < RTCP_MAX_MEMBERS
                           ? static_cast<source_item_t *>(calloc(1, sizeof(source_item_t)))
                           : nullptr;
    if (m == nullptr) {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': SDes: ssrc 0x%08X can't be added",
                    rtcp_stat->name, ntohl(src));
        return nullptr;
    }
    m->ssrc = src;
    m->next = rtcp_stat->sources;
    rtcp_stat->sources = m;
    __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': SDes: ssrc 0x%08X added", rtcp_stat->name,
                ntohl(src));
    return m;
}

void member_sdes(source_item_t *s, u_int8 type, const char *data, u_int8 length) {
    (void)s;
    char line[sdes_line_size];
    int n = snprintf(line, sizeof line, "SDes: type %i; data (%i bytes): '", type, length);
    if (n < 0) return;
    const size_t pos = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    // Peer bytes must not break the log line or drive the terminal showing it.
    zm_log_escape(data, length, line + pos, sizeof line - pos);
    __log_debug(RTSP_LOG_NAME, 0, "%s'", line);
}

void clean_member_list(rtp_session_t *rtcp_stat) {
    if (rtcp_stat == nullptr) return;
    const time_t now = unix_now();
    zmr::cs_guard lock(&rtcp_stat->src_mutex);
    source_item_t **link = &rtcp_stat->sources;
    bool deleted = false;
    while (*link != nullptr) {
        source_item_t *m = *link;
        if (m->time2delete != 0 && m->time2delete < now) {
            *link = m->next;
            __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': ssrc 0x%08X deleted", rtcp_stat->name,
                        ntohl(m->ssrc));
            free(m);
            deleted = true;
        } else {
            link = &m->next;
        }
    }
    // A member that left no longer counts among the receivers of the media.
    if (deleted && rtcp_stat->rr_worst != nullptr &&
        __atomic_load_n(&rtcp_stat->rr_worst->valid, __ATOMIC_RELAXED) != 0)
        zmr::rtcp::publish_members_worst(*rtcp_stat);
}

int rtcp_format_check(const u_int8 *pkt, const unsigned int pkt_size) {
    if (pkt == nullptr || pkt_size < common_size) {
        __log_error(RTSP_LOG_NAME, "RTP packet too short");
        return -1;
    }
    const unsigned int first = get16(pkt) & first_word_mask;
    if (first != first_word_value) {
        __log_error(RTSP_LOG_NAME, "Invalid packet format 0x%x != 0x%x", first, first_word_value);
        return -1;
    }
    // Offsets rather than pointers: a length field may point far behind the datagram.
    const size_t end = pkt_size / 4 * 4;
    size_t r = 0;
    do {
        r += packet_bytes(pkt + r);
    } while (r < end && version_of(pkt + r) == rtcp_version);
    if (r != end) {
        const int version = r < end ? static_cast<int>(version_of(pkt + r)) : -1;
        __log_error(RTSP_LOG_NAME, "Invalid packet format %p %p %d",
                    reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(pkt) + r),
                    reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(pkt) + end), version);
        return -1;
    }
    return 0;
}

void rtcp_read_rr(rtp_session_list_item_t *rtp_s, rtsp_srv_session_t *rtsp_session,
                  const u_int8 *pkt, unsigned int pkt_len) {
    rtp_session_t &s = rtp_s->session;
    if (pkt_len < common_size + ssrc_size) {
        log_short_packet(s, RTCP_RR, pkt_len);
        return;
    }
    const u_int32 sender = get32_raw(pkt + common_size);
    source_item_t *member = find_member(&s, sender, 1);
    if (member == nullptr) return;

    const u_int8 *block = nullptr;
    const unsigned int count = count_of(pkt);
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int at = common_size + ssrc_size + i * report_block_size;
        if (at + report_block_size > pkt_len) break;  // only blocks inside the packet
        if (get32_raw(pkt + at) == s.ssrc) {
            block = pkt + at;
            break;
        }
    }
    if (block == nullptr) {
        __log_debug(RTSP_LOG_NAME, 0,
                    "RTP session '%s': Receiver report does not contain statistics for our ssrc",
                    s.name);
        return;
    }

    rtcp_cnv_rr_t rr = convert_block(block);
    __log_debug(RTSP_LOG_NAME, 0,
                "RTP session '%s': RR from %08X: fr %u, lost %i (%06X), lseq %u, jitter %u, lsr "
                "%08X, dlsr %u/%08X",
                s.name, ntohl(sender), rr.fraction, rr.lost,
                static_cast<unsigned int>(rr.lost) & 0xFFFFFFU, rr.last_seq, rr.jitter, rr.lsr,
                rr.dlsr, rr.dlsr);

    const rtcp_ntp_time_t now = rtcp_ntp_now();
    const time_t unix_seconds = static_cast<time_t>(now.tv_sec - RTCP_NTP_EPOCH_OFFSET);
    rr.rtt = round_trip(s, rr, now);
    {
        // The senders advance seq under the registry lock.
        zmr::sm4_guard lock(registry());
        rr.curr_seq = s.seq;
    }
    rr.avg_delay = 0;

    if (s.rr_callback != nullptr) s.rr_callback(rtp_s, member, &rr, now, rtsp_session);
    publish_report(rtp_s, rr);

    // Other threads read members' blocks under the lock; they see the whole block or none.
    // The member is looked up again under the lock that covers the write, so that the write
    // never goes through a pointer the expiry may have freed meanwhile.
    zmr::cs_guard lock(&s.src_mutex);
    member = find_member(&s, sender, 1);
    if (member == nullptr) return;
    member->rr = rr;
    member->time2delete = unix_seconds + rr_lifetime;
    zmr::rtcp::publish_members_worst(s);
}

void rtcp_read_sdes(rtp_session_list_item_t *rtp_s, const u_int8 *pkt, unsigned int pkt_len) {
    rtp_session_t &s = rtp_s->session;
    const unsigned int end = pkt_len;
    unsigned int remaining = count_of(pkt);
    unsigned int chunk = common_size;
    while (remaining > 0) {
        if (chunk + ssrc_size >= end) break;  // the chunk's first item would not be inside
        source_item_t *member = find_member(&s, get32_raw(pkt + chunk), 1);
        unsigned int item = chunk + ssrc_size;
        for (;;) {
            const u_int8 type = pkt[item];
            if (type == RTCP_SDES_END) break;
            if (item + 2 > end) break;  // no room for the length byte
            const u_int8 length = pkt[item + 1];
            const unsigned int next = item + 2 + length;
            if (next >= end) break;
            if (member != nullptr)
                member_sdes(member, type, reinterpret_cast<const char *>(pkt + item + 2), length);
            item = next;
        }
        --remaining;
        // The next chunk starts at the 32-bit word after the one holding the END item.
        chunk += ((item - chunk) / 4 + 1) * 4;
    }
    if (remaining > 0)
        __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': SDes: invalid format", s.name);
}

void rtcp_read_bye(rtp_session_list_item_t *rtp_s, const u_int8 *pkt, unsigned int pkt_len) {
    rtp_session_t &s = rtp_s->session;
    const unsigned int count = count_of(pkt);
    const time_t expiry = unix_now() + bye_lifetime;
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int at = common_size + i * ssrc_size;
        if (at + ssrc_size > pkt_len) break;  // only SSRCs inside the packet
        const u_int32 src = get32_raw(pkt + at);
        {
            // Lookup and mark under one hold of the (recursive) lock.
            zmr::cs_guard lock(&s.src_mutex);
            source_item_t *member = find_member(&s, src, 0);
            if (member == nullptr) continue;
            member->time2delete = expiry;
        }
        __log_debug(RTSP_LOG_NAME, 0,
                    "RTP session '%s': ssrc 0x%08X marked for deletion due to Bye packet", s.name,
                    ntohl(src));
    }
}

namespace {

// A PLI or FIR addressed to the session's stream marks the channel for a key frame; one of
// a wrong length is counted and ignored. Other feedback messages are not used. Returns true
// when the channel was marked.
bool rtcp_read_psfb(rtp_session_list_item_t *rtp_s, int ch, const u_int8 *pkt, unsigned int pkt_len) {
    rtp_session_t &s = rtp_s->session;
    const unsigned int fmt = count_of(pkt);
    if (fmt != fmt_pli && fmt != fmt_fir) return false;
    const bool pli = fmt == fmt_pli;
    const bool size_ok = pli ? pkt_len == psfb_header_size
                             : pkt_len >= psfb_header_size + fir_entry_size &&
                                   (pkt_len - psfb_header_size) % fir_entry_size == 0;
    if (!size_ok) {
        zmr_keyframe_feedback(ch, ZMR_KEYFRAME_MALFORMED);
        __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': malformed %s (%u bytes) ignored", s.name, pli ? "PLI" : "FIR",
                    pkt_len);
        return false;
    }
    if (pli) {
        // Some receivers leave the media source 0; any other SSRC names another stream.
        const u_int32 media = get32_raw(pkt + common_size + ssrc_size);
        if (media != s.ssrc && media != 0) return false;
        zmr_keyframe_feedback(ch, ZMR_KEYFRAME_PLI);
        zmr_keyframe_want(ch);
        return true;
    }
    for (unsigned int at = psfb_header_size; at < pkt_len; at += fir_entry_size) {
        if (get32_raw(pkt + at) != s.ssrc) continue;
        // A repeated FIR carries the number of the request it repeats (RFC 5104 4.3.1.2):
        // only a new number is a new request.
        const unsigned int seq = pkt[at + ssrc_size];
        if (s.last_fir_seq == seq + 1) return false;
        s.last_fir_seq = seq + 1;
        zmr_keyframe_feedback(ch, ZMR_KEYFRAME_FIR);
        zmr_keyframe_want(ch);
        return true;
    }
    return false;
}

}  // namespace

int rtcp_parse(rtp_session_list_item_t *rtp_s, rtsp_srv_session_t *rtsp_session,
               const u_int8 *pkt, const unsigned int pkt_size) {
    if (rtp_s == nullptr) return -1;
    rtp_session_t &s = rtp_s->session;
    __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': process RTCP packet", s.name);

    if (rtcp_format_check(pkt, pkt_size) != 0) {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': Invalid RTCP packet", s.name);
        char dump[dump_bytes * 5 + 1];
        size_t pos = 0;
        dump[0] = '\0';
        for (unsigned int i = 0; pkt != nullptr && i < pkt_size && i < dump_bytes; ++i) {
            const int n = snprintf(dump + pos, sizeof dump - pos, "%hx ",
                                   static_cast<unsigned short>(pkt[i]));
            if (n < 0 || static_cast<size_t>(n) >= sizeof dump - pos) break;
            pos += static_cast<size_t>(n);
        }
        __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': Pkt size %d, pkt %s", s.name,
                    static_cast<int>(pkt_size), dump);
        return -7;
    }

    s.avg_rtcp_size = static_cast<int>(pkt_size / 16) + (s.avg_rtcp_size * 15) / 16;
    s.tc = rtcp_ntp_now().tv_sec;

    const int channel = rtp_s->media != nullptr ? zmr_keyframe_channel_of(rtp_s->media->build_sdp_ctx) : -1;
    bool asked = false;
    const unsigned int end = pkt_size / 4 * 4;
    unsigned int at = 0;
    while (at + common_size <= end && version_of(pkt + at) == rtcp_version) {
        const u_int8 *p = pkt + at;
        const unsigned int len = packet_bytes(p);
        if (len > end - at) break;  // cannot happen after the check; kept as the read bound
        switch (p[1]) {
        case RTCP_SR:
            if (len < common_size + ssrc_size) {
                log_short_packet(s, RTCP_SR, len);
                break;
            }
            __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': Sender report from 0x%08X", s.name,
                        get32(p + common_size));
            break;
        case RTCP_RR:
            rtcp_read_rr(rtp_s, rtsp_session, p, len);
            break;
        case RTCP_SDES:
            rtcp_read_sdes(rtp_s, p, len);
            break;
        case RTCP_BYE:
            rtcp_read_bye(rtp_s, p, len);
            break;
        case RTCP_APP:
            __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': App", s.name);
            break;
        case RTCP_PSFB:
            if (rtp_s->media != nullptr && rtp_s->media->track_type == Media_Type_Video &&
                rtcp_read_psfb(rtp_s, channel, p, len))
                asked = true;
            break;
        default:
            __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s': Invalid RTCP type: 0x%08X", s.name,
                        static_cast<unsigned int>(p[1]));
            break;
        }
        at += len;
    }
    clean_member_list(&s);
    // The reader holds no registry lock: the host's call, when one is due, runs here.
    if (asked) zmr_keyframe_poll(channel);
    return 0;
}

int rtcp_read_packet(rtp_session_list_item_t *rtp_s) {
    if (rtp_s == nullptr) return -1;
    rtp_session_t &s = rtp_s->session;
    u_int8 buf[datagram_size];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(s.socket_rtcp, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        // Nothing waiting after all (the socket does not block): not an error of the socket.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        char err[128];
        rtp_sock_get_error_str("RTCP socket reading error", err, sizeof err);
        __log_error(RTSP_LOG_NAME, "RTP session '%s':  %s", s.name, err);
        return static_cast<int>(n);
    }
    // Anyone may send to the session's port: only the peer's own host is listened to, so that
    // nobody else can move the reports elsewhere or feed the rate adaptation. Members of a
    // multicast session report from any host.
    if (isMulticast(&s.rtcp_endpoint) != 1 && rtp_sock_same_host(&from, &s.rtcp_endpoint) != 1) {
        ++s.foreign_datagrams;
        const zmr::address_text peer(&from);
        // The line is the sender's doing, not the client's: it counts against the sender's
        // address, so that a spray at many sessions' ports logs a bounded number of lines.
        const zmr::log_limit_scope sender(zm_log_limit_current(), &from);
        __log_info(RTSP_LOG_NAME,
                   "RTP session '%s': RTCP datagram from %s:%u dropped: not from the client (%u so far)",
                   s.name, peer.addr, peer.port, static_cast<unsigned int>(s.foreign_datagrams));
        return RTCP_FOREIGN_SOURCE;
    }
    if (n == 0) {
        __log_info(RTSP_LOG_NAME, "RTP session '%s': RTCP socket returns zero bytes", s.name);
        return 0;
    }

    // A client behind address translation reports from another port than it negotiated:
    // its first datagram tells where reports reach it. Learned once, from the first datagram
    // of the client's host, also when that confirms the negotiated port; the address stays.
    const uint16_t port = port_of(from);
    uint16_t &endpoint_port = s.rtcp_endpoint.sin6_port;  // same offset as sin_port
    if ((s.endpoint_flags & 1) == 0 && isMulticast(&s.rtcp_endpoint) != 1) {
        s.endpoint_flags |= 1;
        if (port != 0 && port != endpoint_port) {
            __log_info(RTSP_LOG_NAME, "RTP session '%s': Change RTCP destination port %hu->%hu", s.name,
                       ntohs(endpoint_port), ntohs(port));
            endpoint_port = port;
        }
    }
    return rtcp_parse(rtp_s, nullptr, buf, static_cast<unsigned int>(n));
}

}  // extern "C"
