// Small helpers shared by the RTCP modules: byte-order reads of packet fields, the registry
// lock, the worst-receiver summaries of the sessions, bounded views of session names.
#ifndef ZMR_RTCP_RTCP_INTERNAL_H
#define ZMR_RTCP_RTCP_INTERNAL_H

#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <string_view>

#include "core/rtp_sessions.h"
#include "rtcp/rtcp_tools.h"

namespace zmr::rtcp {

inline uint16_t get16(const u_int8 *p) {
    return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}
inline u_int32 get32(const u_int8 *p) {
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}
// A 32-bit field exactly as it stands in the packet (network order), as SSRCs are kept.
inline u_int32 get32_raw(const u_int8 *p) {
    u_int32 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The RTP session registry lock, created on first use: a session made without the server
// (host-driven, or in a test) may need it before the server created it. Order: this lock
// first, then at most one session's src_mutex.
inline sm4_t *registry() {
    rtp_sessions_registry_init();
    return &rtp_sessions_sm4;
}

// Packets sent but not yet received by a receiver: server sequence number less the highest
// one the receiver got, modulo 2^16.
inline u_int32 backlog(u_int16 server_seq, u_int32 receiver_seq) {
    return static_cast<u_int16>(server_seq - static_cast<u_int16>(receiver_seq));
}

// The worst values seen so far among some receivers of a media.
struct worst {
    u_int32 delay = 0;
    struct timeval rtt = {0, 0};
    unsigned int fraction = 0;

    void take(u_int32 d, const struct timeval &r, unsigned int f) {
        delay = std::max(delay, d);
        if (timercmp(&r, &rtt, >)) rtt = r;
        fraction = std::max(fraction, f);
    }
    void take(const worst &o) { take(o.delay, o.rtt, o.fraction); }
};

// The worst of a session's members, each at its own last report; src_mutex held.
inline worst members_worst(const rtp_session_t &s) {
    worst w;
    for (const source_item_t *m = s.sources; m != nullptr; m = m->next)
        w.take(backlog(m->rr.curr_seq, m->rr.last_seq), m->rr.rtt, m->rr.fraction);
    return w;
}

// Rewrites the summary of the session's members in its registry record from its member
// table (nothing while it is not registered). Called by the session's owner with src_mutex
// held, so there is one writer at a time; readers retry while the sequence word is odd.
// Every field is stored with release order: a reader that loads (acquire) any new value also
// sees the odd sequence word stored before it, and retries.
inline void publish_members_worst(rtp_session_t &s) {
    rtp_rr_worst *k = s.rr_worst;
    if (k == nullptr) return;
    const worst w = members_worst(s);
    const u_int32 seq = __atomic_load_n(&k->seq, __ATOMIC_RELAXED);
    __atomic_store_n(&k->seq, seq + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&k->delay, w.delay, __ATOMIC_RELEASE);
    __atomic_store_n(&k->fraction, static_cast<u_int32>(w.fraction), __ATOMIC_RELEASE);
    __atomic_store_n(&k->rtt_sec, static_cast<u_int32>(w.rtt.tv_sec), __ATOMIC_RELEASE);
    __atomic_store_n(&k->rtt_usec, static_cast<u_int32>(w.rtt.tv_usec), __ATOMIC_RELEASE);
    __atomic_store_n(&k->valid, 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&k->seq, seq + 2, __ATOMIC_RELEASE);
}

// The summary as the owner last published it; false when the session keeps none (the
// caller then reads the member table) or a write kept overlapping.
inline bool read_members_worst(const rtp_rr_worst &k, worst *out) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const u_int32 before = __atomic_load_n(&k.seq, __ATOMIC_ACQUIRE);
        if ((before & 1U) != 0) continue;
        // Acquire loads: the second look at the sequence word cannot move before them.
        const u_int32 valid = __atomic_load_n(&k.valid, __ATOMIC_ACQUIRE);
        worst w;
        w.delay = __atomic_load_n(&k.delay, __ATOMIC_ACQUIRE);
        w.fraction = __atomic_load_n(&k.fraction, __ATOMIC_ACQUIRE);
        w.rtt.tv_sec = static_cast<time_t>(__atomic_load_n(&k.rtt_sec, __ATOMIC_ACQUIRE));
        w.rtt.tv_usec = static_cast<suseconds_t>(__atomic_load_n(&k.rtt_usec, __ATOMIC_ACQUIRE));
        if (__atomic_load_n(&k.seq, __ATOMIC_RELAXED) != before) continue;
        if (valid == 0) return false;
        *out = w;
        return true;
    }
    return false;
}

// The session's name as a bounded view (the record's buffer may lack a terminator).
inline std::string_view name_view(const rtp_session_t &s) {
    return std::string_view(s.name, strnlen(s.name, sizeof s.name));
}

}  // namespace zmr::rtcp

#endif
