// The RTP clock reference of a track (see rtp_clock.h).
#include "rtp/rtp_clock.h"

#include <time.h>

namespace {

// The reference is three words written by frame threads and read by connection threads
// without a lock: a sequence counter that is odd while a writer is inside makes a reader
// retry instead of taking a time and a moment from two different frames. Writers take the
// counter from even to odd with a compare-and-swap, so two frame threads of one track do
// not write at the same time either.
constexpr int read_attempts = 64;

}  // namespace

uint32_t rtp_clock_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

void rtp_clock_note(rtp_media_t *media, uint32_t rtp_time, uint32_t now_ms) {
    if (media == nullptr) return;
    uint32_t seq = __atomic_load_n(&media->clock_ref_seq, __ATOMIC_RELAXED);
    // A writer already inside: this frame's note is dropped, the next frame's counts.
    if ((seq & 1u) != 0) return;
    if (!__atomic_compare_exchange_n(&media->clock_ref_seq, &seq, seq + 1u, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return;
    __atomic_store_n(&media->clock_ref_rtp, rtp_time, __ATOMIC_RELAXED);
    __atomic_store_n(&media->clock_ref_ms, now_ms, __ATOMIC_RELAXED);
    // Never 0 again once written: 0 means "no frame yet".
    uint32_t next = seq + 2u;
    if (next == 0) next = 2;
    __atomic_store_n(&media->clock_ref_seq, next, __ATOMIC_RELEASE);
}

bool rtp_clock_at(const rtp_media_t *media, uint32_t now_ms, uint32_t *rtp_time) {
    if (media == nullptr || rtp_time == nullptr) return false;
    for (int attempt = 0; attempt < read_attempts; ++attempt) {
        const uint32_t before = __atomic_load_n(&media->clock_ref_seq, __ATOMIC_ACQUIRE);
        if (before == 0) return false;
        if ((before & 1u) != 0) continue;
        // Acquire loads: the second look at the counter cannot move before them.
        const uint32_t ref = __atomic_load_n(&media->clock_ref_rtp, __ATOMIC_ACQUIRE);
        const uint32_t at = __atomic_load_n(&media->clock_ref_ms, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&media->clock_ref_seq, __ATOMIC_RELAXED) != before) continue;
        const uint32_t elapsed_ms = now_ms - at;
        const uint64_t ticks = static_cast<uint64_t>(elapsed_ms) * __atomic_load_n(&media->timescale, __ATOMIC_RELAXED) / 1000u;
        *rtp_time = ref + static_cast<uint32_t>(ticks);
        return true;
    }
    return false;
}

bool rtp_clock_fresh(const rtp_media_t *media, uint32_t now_ms, uint32_t max_age_ms) {
    if (media == nullptr || __atomic_load_n(&media->clock_ref_seq, __ATOMIC_ACQUIRE) == 0) return false;
    return now_ms - __atomic_load_n(&media->clock_ref_ms, __ATOMIC_RELAXED) <= max_age_ms;
}

bool rtp_clock_age(const rtp_media_t *media, uint32_t now_ms, uint32_t *age_ms) {
    if (media == nullptr || __atomic_load_n(&media->clock_ref_seq, __ATOMIC_ACQUIRE) == 0) return false;
    *age_ms = now_ms - __atomic_load_n(&media->clock_ref_ms, __ATOMIC_RELAXED);
    return true;
}
