// Sender statistics kept after every RTP packet (RFC 3550 6.4.1 counts, 6.3 sender state).
#include "rtcp/rtcp_send_stat.h"

#include <stdint.h>
#include <sys/time.h>

namespace {

// RTCP times are wall-clock seconds on the NTP epoch (RFC 3550 4): Unix time + 70 years, in
// 64 bits, since the sum exceeds a 32-bit time_t.
constexpr int64_t ntp_epoch_offset = 2208988800;

// Fields written here are read by the session's owner thread without a lock; relaxed atomic
// accesses keep both sides free of data races without ordering anything.
template <typename T>
void store(T *field, T value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
template <typename T>
T load(const T *field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

}  // namespace

void rtcp_update_stat_after_send(rtp_session_t *rtcp_stat, const unsigned long bitrate, const u_int32 data_size,
                                 const u_int32 rtp_timestamp) {
    if (rtp_timestamp != 0) {
        timeval now{};
        gettimeofday(&now, nullptr);
        store(&rtcp_stat->tv_rtp.tv_sec, static_cast<int64_t>(now.tv_sec) + ntp_epoch_offset);
        store(&rtcp_stat->tv_rtp.tv_usec, static_cast<int32_t>(now.tv_usec));
        store(&rtcp_stat->t_rtp, rtp_timestamp);
    }
    store(&rtcp_stat->we_sent, 1);
    const u_int32 bw = static_cast<u_int32>(bitrate) * 128u / 16u;
    store(&rtcp_stat->rtcp_bw, static_cast<int>(bw));
    // The fan-out serialises the senders of a session (rtp_sessions_sm4), so a load and a store
    // do not lose counts; only the unlocked reader needs the atomic access.
    store(&rtcp_stat->n_rtp_pkt, load(&rtcp_stat->n_rtp_pkt) + 1u);
    store(&rtcp_stat->rtp_size, load(&rtcp_stat->rtp_size) + data_size);
}
