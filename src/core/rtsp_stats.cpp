// Statistics of the RTSP connections, read from the RTSP session registry. Its lock is not
// one of the frame path (the fan-out takes rtp_sessions_sm4 only), and it is held while one
// walk copies the records.
#include "core/rtsp_stats_read.h"

#include <stdio.h>
#include <string.h>

#include "core/rtsp_sessions.h"
#include "runtime/guards.h"

namespace {

unsigned int load(const unsigned int *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
int load(const int *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

// The client's address; an IPv4 client of the dual-stack listener (an IPv4-mapped IPv6
// address) as the plain IPv4 address it is.
void copy_address(const rtsp_sockaddr_t &from, zmr_sockaddr_t &to) {
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (from.sin6.sin6_family == AF_INET6 && memcmp(from.sin6.sin6_addr.s6_addr, mapped_prefix, 12) == 0) {
        to.sin.sin_family = AF_INET;
        to.sin.sin_port = from.sin6.sin6_port;
        memcpy(&to.sin.sin_addr, from.sin6.sin6_addr.s6_addr + 12, 4);
        return;
    }
    memcpy(&to, &from, sizeof from);
}

void copy_record(const rtsp_srv_session_t &s, zmr_rtsp_conn_stats_t &out) {
    memset(&out, 0, sizeof out);
    const rtsp_conn_stats_t &st = s.stats;
    out.packets_sent = rtsp_stats_load(&st.packets);
    out.bytes_sent = rtsp_stats_load(&st.bytes);
    out.session_id = s.session_id;
    out.ch = load(&st.ch) - 1;
    // Written before the session was registered, never changed afterwards.
    copy_address(s.client, out.client);
    memcpy(out.user, st.user, sizeof out.user);
    out.user[sizeof out.user - 1] = '\0';
    out.state = static_cast<ZMR_RTSP_CONN_STATE>(load(&st.state));
    out.transport = static_cast<ZMR_RTSP_TRANSPORT>(load(&st.transport));
    for (const rtsp_rr_stats_t &rr : st.rr) {
        const unsigned int reports = load(&rr.reports);
        if (reports == 0) continue;
        out.receiver_reports += reports;
        const unsigned int fraction = load(&rr.fraction);
        const unsigned int jitter = load(&rr.jitter_us);
        const unsigned int rtt = load(&rr.rtt_us);
        if (fraction > out.fraction_lost) out.fraction_lost = fraction;
        if (jitter > out.jitter_us) out.jitter_us = jitter;
        if (rtt > out.rtt_us) out.rtt_us = rtt;
        out.packets_lost += load(&rr.lost);
    }
}

}  // namespace

unsigned int rtsp_stats_connections(zmr_rtsp_conn_stats_t *out, unsigned int max) {
    rtsp_sessions_registry_init();
    zmr::sm4_guard lock(&rtsp_sessions_sm4);
    unsigned int n = 0;
    for (const rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next, ++n)
        if (out != nullptr && n < max) copy_record(cur->session, out[n]);
    return n;
}

unsigned int rtsp_stats_channel_connections(int ch) {
    rtsp_sessions_registry_init();
    zmr::sm4_guard lock(&rtsp_sessions_sm4);
    unsigned int n = 0;
    for (const rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next)
        if (load(&cur->session.stats.ch) == ch + 1) ++n;
    return n;
}

void rtsp_stats_set_user(rtsp_srv_session_t *s, const char *user) {
    if (user == nullptr) user = "";
    char *stored = s->stats.user;
    // Only this thread writes the name, so it may compare without the lock.
    if (strncmp(stored, user, sizeof s->stats.user - 1) == 0) return;
    rtsp_sessions_registry_init();
    zmr::sm4_guard lock(&rtsp_sessions_sm4);
    snprintf(stored, sizeof s->stats.user, "%s", user);
}
