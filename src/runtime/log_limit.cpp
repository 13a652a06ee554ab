// Rate limit for log lines caused by one peer (see log_limit.h).
#include "runtime/log_limit.h"

#include <stdio.h>

#include "runtime/errlog.h"

namespace {

// The thread's current limiter; plain data, so it costs no allocation.
thread_local zm_log_limit_t *current_limit = nullptr;

}  // namespace

extern "C" {

void zm_log_limit_init(zm_log_limit_t *limit, const char *label) {
    if (limit == nullptr) return;
    *limit = zm_log_limit_t{};
    snprintf(limit->label, sizeof limit->label, "%s", label != nullptr ? label : "");
}

int zm_log_limit_take(zm_log_limit_t *limit, uint32_t now_ms, int priority, unsigned int *report,
                      int *report_priority) {
    *report = 0;
    *report_priority = priority;
    // Wrapping arithmetic: the difference is right across the 32-bit wrap of the clock.
    if (limit->started == 0 || now_ms - limit->window_start_ms >= ZM_LOG_LIMIT_WINDOW_MS) {
        limit->started = 1;
        limit->window_start_ms = now_ms;
        limit->window_lines = 0;
    }
    if (limit->window_lines >= ZM_LOG_LIMIT_LINES) {
        if (limit->suppressed == 0 || priority < limit->suppressed_priority)
            limit->suppressed_priority = priority;
        ++limit->suppressed;
        return 0;
    }
    ++limit->window_lines;
    if (limit->suppressed > 0) {
        *report = limit->suppressed;
        *report_priority = limit->suppressed_priority;
        limit->suppressed = 0;
    }
    return 1;
}

void zm_log_limit_flush(zm_log_limit_t *limit) {
    if (limit == nullptr || limit->suppressed == 0) return;
    const unsigned int n = limit->suppressed;
    const int priority = limit->suppressed_priority;
    limit->suppressed = 0;
    zm_log_suppressed(limit->label, priority, n);
}

zm_log_limit_t *zm_log_limit_current(void) { return current_limit; }

zm_log_limit_t *zm_log_limit_set_current(zm_log_limit_t *limit) {
    zm_log_limit_t *previous = current_limit;
    current_limit = limit;
    return previous;
}

}  // extern "C"
