// Rate limit for log lines that one peer can cause: at most a few lines per second, then one
// line that says how many were suppressed. A thread sets a limiter as its current one while
// it handles that peer's input, and every line it logs meanwhile passes through it.
#ifndef ZMR_RUNTIME_LOG_LIMIT_H
#define ZMR_RUNTIME_LOG_LIMIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Lines a limiter lets through per window, and the window's length.
#define ZM_LOG_LIMIT_LINES 10u
#define ZM_LOG_LIMIT_WINDOW_MS 1000u

// One limiter, zero-filled when its owner is created; used by one thread at a time.
typedef struct zm_log_limit {
    char label[48];               // opens the "suppressed" line, e.g. "RTSP session 42"
    uint32_t window_start_ms;     // monotonic milliseconds when the current window began
    unsigned int window_lines;    // lines written in the current window
    unsigned int suppressed;      // lines dropped since the last written one
    int suppressed_priority;      // most urgent priority among the dropped lines
    int started;                  // 0 until the first line
} zm_log_limit_t;

// Names the limiter in its "suppressed" line (at most 47 characters kept).
void zm_log_limit_init(zm_log_limit_t *limit, const char *label);

// Decides about one line of `priority` at monotonic time `now_ms`: 1 when it may be written,
// 0 when it is suppressed (and counted). When it may be written and lines were suppressed
// before it, *report receives their number and *report_priority their most urgent priority
// (the caller writes the "suppressed" line first); otherwise *report is 0.
int zm_log_limit_take(zm_log_limit_t *limit, uint32_t now_ms, int priority, unsigned int *report,
                      int *report_priority);

// Writes the "suppressed" line for lines dropped since the last written one, if any (for an
// owner that ends).
void zm_log_limit_flush(zm_log_limit_t *limit);

// The calling thread's current limiter (null when none), and setting it; returns the one it
// replaces.
zm_log_limit_t *zm_log_limit_current(void);
zm_log_limit_t *zm_log_limit_set_current(zm_log_limit_t *limit);

#ifdef __cplusplus
}

namespace zmr {
// Makes `limit` the thread's current limiter for the scope's lifetime.
class log_limit_scope {
public:
    explicit log_limit_scope(zm_log_limit_t *limit) : previous_(zm_log_limit_set_current(limit)) {}
    ~log_limit_scope() { zm_log_limit_set_current(previous_); }
    log_limit_scope(const log_limit_scope &) = delete;
    log_limit_scope &operator=(const log_limit_scope &) = delete;

private:
    zm_log_limit_t *previous_;
};
}  // namespace zmr
#endif

#endif
