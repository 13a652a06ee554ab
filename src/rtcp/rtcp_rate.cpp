// Rate adaptation from receiver reports (RFC 3550 6.4.4): the backlog, round-trip time and
// loss of the worst receiver of a media decide whether the encoder bit rate is raised or
// lowered through the media's bit-rate hooks.
#include <limits.h>
#include <stdint.h>
#include <sys/time.h>

#include <algorithm>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "rtcp/rtcp_internal.h"
#include "rtcp/rtcp_tools.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

namespace {

using zmr::rtcp::registry;

using zmr::rtcp::backlog;
using zmr::rtcp::worst;

// The walk over the other sessions of a media; rtp_sessions_sm4 held.
struct other_sessions {
    const rtp_session_list_item_t *self;
    const rtp_media_t *media;
    worst *w;
};
void take_other_session(rtp_rr_worst *record, void *ctx) {
    auto *walk = static_cast<other_sessions *>(ctx);
    if (record->media != walk->media || record->item == walk->self) return;
    worst theirs;
    if (!zmr::rtcp::read_members_worst(*record, &theirs)) {
        rtp_session_t &other = record->item->session;
        zmr::cs_guard members(&other.src_mutex);
        theirs = zmr::rtcp::members_worst(other);
    }
    walk->w->take(theirs);
}

// A bit rate computed in 64 bits, as the int the hooks take.
int to_rate(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Media fields shared by the connection threads that analyse reports of the same media; each
// is one word read and written atomically, the last writer wins.
template <typename T> T load(const T &field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
template <typename T> void store(T &field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
template <typename Time> Time load_tv(const Time &tv) {
    Time out;
    out.tv_sec = load(tv.tv_sec);
    out.tv_usec = load(tv.tv_usec);
    return out;
}
template <typename Time> void store_tv(Time &tv, const Time &value) {
    store(tv.tv_sec, value.tv_sec);
    store(tv.tv_usec, value.tv_usec);
}

// Asks the encoder for a new rate; returns through the hooks with no lock held.
void request_rate(const rtp_session_t &s, rtp_media_t *media, const char *track, const char *what,
                  int rate, rtcp_ntp_time_t now) {
    __log_debug(RTSP_LOG_NAME, 0, "RTP session '%s', media '%s': %s bit rate to %i", s.name, track,
                what, rate);
    media->change_bit_rate(rate, media->bit_rate_ctx);
    store_tv(media->last_br_change, now);
}

}  // namespace

extern "C" {

int CalcLinearValue(const int arg, const int arg_min, const int arg_max, const int val_min,
                    const int val_max) {
    if (arg_max == arg_min) return val_min;
    // The differences are taken in 64 bits so that extreme arguments cannot overflow.
    const double slope = static_cast<double>(static_cast<int64_t>(val_max) - val_min) /
                         static_cast<double>(static_cast<int64_t>(arg_max) - arg_min);
    const double v =
        val_min + slope * static_cast<double>(static_cast<int64_t>(arg) - arg_min);
    // Converting a double outside int is undefined; such values saturate.
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);  // truncates toward zero
}

void rtcp_analyze_rr(rtp_session_list_item_t *rtp_s, source_item_t *curr, rtcp_cnv_rr_t *rr,
                     rtcp_ntp_time_t now, rtsp_srv_session_t *rtsp_session) {
    (void)rtsp_session;
    if (rtp_s == nullptr || rr == nullptr) return;
    rtp_session_t &s = rtp_s->session;
    rtp_media_t *media = rtp_s->media;
    // The member's previous block: only this (the owner) thread writes it.
    const rtcp_cnv_rr_t prev = curr != nullptr ? curr->rr : rtcp_cnv_rr_t{};
    const bool have_prev = prev.curr_seq != 0;

    const u_int32 last_delay = backlog(rr->curr_seq, rr->last_seq);
    worst w{last_delay, rr->rtt, rr->fraction};
    {
        // Order: the registry lock, then one session's member lock at a time.
        zmr::sm4_guard registry_lock(registry());
        {
            zmr::cs_guard members(&s.src_mutex);
            for (const source_item_t *m = s.sources; m != nullptr; m = m->next) {
                // A member that has not reported about us yet (it only sent SDES, or an RR
                // without our block) has no backlog; measuring its empty block against our
                // sequence number would count every packet ever sent as missing.
                if (m == curr || m->rr.curr_seq == 0) continue;
                w.take(backlog(rr->curr_seq, m->rr.last_seq), m->rr.rtt, m->rr.fraction);
            }
        }
        if (media != nullptr) {
            // The other sessions of the media through their registry records, which lie side
            // by side: the summary each owner keeps, the member table when there is none.
            other_sessions walk{rtp_s, media, &w};
            rtp_sessions_rr_worst_each(&take_other_session, &walk);
        }
    }

    if (media != nullptr && media->change_bit_rate != nullptr && media->current_bit_rate != nullptr) {
        const char *track = media->track_name != nullptr ? media->track_name : "";
        int64_t bitrate = media->current_bit_rate(media->bit_rate_ctx);
        const int64_t max_rate = media->max_bit_rate;
        const int64_t min_rate = media->min_bit_rate;

        // NTP-epoch seconds in 64 bits: before the first change last_change is 0, and the
        // difference (about 3.9e9 s) would not fit a 32-bit long or time_t.
        const rtcp_ntp_time_t last_change = load_tv(media->last_br_change);
        rtcp_ntp_time_t diff;
        timeval_subtract(&diff, &now, &last_change);
        const int64_t diff_sec = diff.tv_sec;
        const u_int32 media_delay = load(media->delay);
        const int64_t delay_diff = static_cast<int64_t>(w.delay) - media_delay;

        // Packets sent between this receiver's two reports, and the growth of its backlog.
        int pkt_sent = 0;
        int curr_delay_diff = 0;
        if (have_prev) {
            pkt_sent = static_cast<int>(backlog(rr->curr_seq, prev.curr_seq));
            curr_delay_diff = static_cast<int>(last_delay) -
                              static_cast<int>(backlog(prev.curr_seq, prev.last_seq));
        }
        __log_debug(RTSP_LOG_NAME, 0,
                    "RTP session '%s', media '%s': frac %u, delay %u->%u, diff %lli(%lli-%lli), rtt "
                    "%li, cddf %i, pkts %i, avd %i\n",
                    s.name, track, w.fraction, media_delay, w.delay,
                    static_cast<long long>(diff_sec), static_cast<long long>(now.tv_sec),
                    static_cast<long long>(last_change.tv_sec), static_cast<long>(w.rtt.tv_sec),
                    curr_delay_diff, pkt_sent, prev.avg_delay);

        const int64_t rtt_sec = w.rtt.tv_sec;
        if (w.fraction == 0 && delay_diff <= 0 && pkt_sent / 2 > curr_delay_diff) {
            // Room to grow: no loss, no rising backlog, and this receiver keeps up. Wait four
            // round trips after the last change so that its effect is seen first.
            const int64_t wait = 4 * rtt_sec + (4 * static_cast<int64_t>(w.rtt.tv_usec)) / 1000000 + 1;
            if (diff_sec > wait && bitrate < max_rate) {
                const int64_t avg = prev.avg_delay;
                if (avg != 0 && static_cast<int64_t>(w.delay) > avg) {
                    bitrate += max_rate / 32;
                } else if (avg != 0) {
                    const int64_t lo = std::min<int64_t>(bitrate / 8192, max_rate / 32768);
                    const int64_t hi = std::min<int64_t>(bitrate / 4096, max_rate / 8192);
                    bitrate += 1024 * static_cast<int64_t>(CalcLinearValue(
                                          static_cast<int>(w.delay), prev.avg_delay, 0,
                                          to_rate(lo), to_rate(hi)));
                } else {
                    bitrate += w.delay == 0 ? max_rate / 8 : max_rate / 32;
                }
                request_rate(s, media, track, "increase", to_rate(bitrate), now);
            }
        } else if (delay_diff > 5 && diff_sec > rtt_sec + 1 && min_rate < bitrate) {
            const int lo = to_rate(min_rate / 1024);
            const int hi = to_rate(bitrate / 1024);
            int64_t k;
            if (w.fraction != 0)
                k = CalcLinearValue(static_cast<int>(w.fraction), 100, 0, lo, hi);
            else if (have_prev)
                k = CalcLinearValue(curr_delay_diff, pkt_sent / 2, 0, lo, hi);
            else
                k = (bitrate - max_rate / 16) / 1024;
            request_rate(s, media, track, "decrease", to_rate(k * 1024), now);
        }
    }

    if (media != nullptr) {
        store(media->delay, w.delay);
        store_tv(media->rtt, w.rtt);
    }
    rr->avg_delay = static_cast<int>((3U * static_cast<unsigned int>(prev.avg_delay) + w.delay) / 4U);
}

}  // extern "C"
