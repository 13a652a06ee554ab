// Coalescing of key-frame requests: at most one host call per channel and interval, none
// while a key frame asked for less than an interval ago has not come, one call shared by all
// sessions that start waiting in the same window.
#include "core/keyframe_request.h"

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "core/host_binding.h"
#include "core/zmr_rtsp_srv_int.h"

namespace {

constexpr uint32_t default_interval_ms = 500;

zmr::host_binding<zmr_keyframe_request_cb> callback;
// Set with the binding so that the frame path reads one flag, not the binding's lock, to
// learn that nobody listens.
std::atomic<bool> registered{false};
std::atomic<uint32_t> interval{default_interval_ms};
std::atomic<uint32_t (*)(void)> clock_source{nullptr};

template <typename T>
T load(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <typename T>
void store(T &v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELEASE);
}

// The channel's record, or null when the table is not there or ch is not in it.
zmr_keyframe_state_t *state_of(int ch) {
    zmr_url_data_t *table = __atomic_load_n(&zmr_url_data, __ATOMIC_ACQUIRE);
    if (table == nullptr || ch < 0 || ch >= __atomic_load_n(&n_channels, __ATOMIC_ACQUIRE)) return nullptr;
    return &table[ch].keyframe;
}

uint32_t monotonic_ms() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u);
}

// The coalescing decision, made by the one thread that holds the record's `calling` flag.
// The mark is cleared before the call, so that a session that starts waiting during it
// marks the channel again and is served by the key frame this call brings or by the next
// call an interval later.
bool claim_request(zmr_keyframe_state_t &k, uint32_t now) {
    if (load(k.wanted) == 0) return false;
    // Modular difference: the millisecond counter wraps after 49 days.
    if (load(k.requested) != 0 && now - load(k.last_request_ms) < interval.load(std::memory_order_relaxed))
        return false;
    store(k.wanted, 0);
    store(k.last_request_ms, now);
    store(k.requested, 1);
    store(k.outstanding, 1);
    __atomic_fetch_add(&k.requests, 1u, __ATOMIC_RELAXED);
    return true;
}

}  // namespace

void zmr_keyframe_want(int ch) {
    zmr_keyframe_state_t *k = state_of(ch);
    if (k != nullptr && load(k->wanted) == 0) store(k->wanted, 1);
}

void zmr_keyframe_arrived(int ch) {
    zmr_keyframe_state_t *k = state_of(ch);
    if (k == nullptr) return;
    if (load(k->wanted) != 0) store(k->wanted, 0);
    if (load(k->outstanding) != 0 && __atomic_exchange_n(&k->outstanding, 0, __ATOMIC_ACQ_REL) != 0)
        __atomic_fetch_add(&k->honoured, 1u, __ATOMIC_RELAXED);
}

void zmr_keyframe_poll(int ch) {
    if (!registered.load(std::memory_order_acquire)) return;
    zmr_keyframe_state_t *k = state_of(ch);
    if (k == nullptr || load(k->wanted) == 0) return;
    int idle = 0;
    if (!__atomic_compare_exchange_n(&k->calling, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    const auto call = callback.get();
    const bool due = call.fn != nullptr && claim_request(*k, zmr_keyframe_now_ms());
    store(k->calling, 0);
    if (due) call.fn(call.ctx, ch);
}

void zmr_keyframe_feedback(int ch, int kind) {
    zmr_keyframe_state_t *k = state_of(ch);
    if (k == nullptr) return;
    uint32_t *counter = kind == ZMR_KEYFRAME_PLI ? &k->feedback_pli
                        : kind == ZMR_KEYFRAME_FIR ? &k->feedback_fir
                                                   : &k->feedback_malformed;
    __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED);
}

void zmr_keyframe_note_start(int ch, uint32_t ms) {
    zmr_keyframe_state_t *k = state_of(ch);
    if (k == nullptr) return;
    store(k->play_to_packet_last_ms, ms);
    uint32_t seen = load(k->play_to_packet_max_ms);
    while (ms > seen &&
           !__atomic_compare_exchange_n(&k->play_to_packet_max_ms, &seen, ms, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    __atomic_fetch_add(&k->play_to_packet_count, 1u, __ATOMIC_RELAXED);
}

int zmr_keyframe_channel_of(const void *build_sdp_ctx) {
    return static_cast<int>(reinterpret_cast<intptr_t>(build_sdp_ctx));
}

void zmr_keyframe_set_callback(zmr_keyframe_request_cb cb, void *ctx) {
    callback.set(cb, ctx);
    registered.store(cb != nullptr, std::memory_order_release);
}

void zmr_keyframe_set_interval_ms(uint32_t ms) { interval.store(ms, std::memory_order_relaxed); }

uint32_t zmr_keyframe_interval_ms(void) { return interval.load(std::memory_order_relaxed); }

uint32_t zmr_keyframe_now_ms(void) {
    uint32_t (*fn)(void) = clock_source.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : monotonic_ms();
}

void zmr_keyframe_set_clock(uint32_t (*fn)(void)) { clock_source.store(fn, std::memory_order_release); }
