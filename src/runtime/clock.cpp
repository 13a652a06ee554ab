// The replaceable wall clock behind zm_now().
#include "clock.h"

#include <atomic>

namespace {

using clock_fn = time_t (*)(void);

// Installed test source, or null for time(NULL). Read by any thread, set by tests.
std::atomic<clock_fn> clock_source{nullptr};

}  // namespace

extern "C" {

time_t zm_now(void) {
    clock_fn fn = clock_source.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : time(nullptr);
}

void zm_set_clock(time_t (*fn)(void)) { clock_source.store(fn, std::memory_order_release); }

int zm_timeout_seconds(int seconds) {
    // Compared before negating: -INT_MIN does not exist.
    if (seconds > ZM_MAX_TIMEOUT_SECONDS || seconds < -ZM_MAX_TIMEOUT_SECONDS) return ZM_MAX_TIMEOUT_SECONDS;
    return seconds < 0 ? -seconds : seconds;
}

}  // extern "C"
