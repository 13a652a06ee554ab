// Rate limit for log lines that one peer can cause: at most a few lines per second, then one
// line that says how many were suppressed. A thread sets a limiter as its current one while
// it handles that peer's input, and every line it logs meanwhile passes through it.
#ifndef ZMR_RUNTIME_LOG_LIMIT_H
#define ZMR_RUNTIME_LOG_LIMIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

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

// Limits per source address. A client that reconnects gets a new connection, and with it a
// new limiter, every time; what all connections from one address make the library log at
// informational priority or more urgent (what a camera logs by default) is therefore limited
// once more, per address (the port does not count): a burst of ZM_LOG_SOURCE_BURST lines,
// then ZM_LOG_SOURCE_LINES a second, as a token bucket. An NVR that opens a dozen streams
// at once is logged whole; a flood costs at most ten lines a second and one "suppressed"
// line a second. Debug lines pass (a developer watching a client at that level sees every
// request). The addresses are kept in a table of ZM_LOG_SOURCES entries, the one used
// longest ago making room for a new one (its suppressed lines are accounted for first).
#define ZM_LOG_SOURCE_LINES 10u
#define ZM_LOG_SOURCE_BURST 40u
#define ZM_LOG_SOURCE_PRIORITY 6
#define ZM_LOG_SOURCES 64

// One source address: 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
typedef struct zm_log_source {
    unsigned char addr[16];
    int valid;  // 0: no source
} zm_log_source_t;

// The source of `sa` (AF_INET or AF_INET6; anything else gives no source).
zm_log_source_t zm_log_source_of(const struct sockaddr *sa);

// The calling thread's current source, and setting it (a copy is kept); returns the one it
// replaces.
zm_log_source_t zm_log_source_current(void);
zm_log_source_t zm_log_source_set_current(zm_log_source_t source);

// Decides about one line of `priority` from the calling thread: the current source's limit
// (priority ZM_LOG_SOURCE_PRIORITY or more urgent), then the current limiter's. 1 when it may be written (a "suppressed" line for what either
// held back before it is written first), 0 when it is suppressed. Every log line and every
// trace passes here.
int zm_log_limit_admit(int priority);

// Writes the "suppressed" line of every source whose window has passed with lines held back,
// so that a flood that stopped is accounted for without waiting for that source's next line
// (the server thread calls it on every pass); with `all`, of every source, and forgets the
// table (server start and stop).
void zm_log_sources_flush(int all);

#ifdef __cplusplus
}

namespace zmr {
// Makes `limit` the thread's current limiter, and the address `peer` (when given) its
// current source, for the scope's lifetime.
class log_limit_scope {
public:
    explicit log_limit_scope(zm_log_limit_t *limit, const void *peer = nullptr)
        : previous_(zm_log_limit_set_current(limit)),
          previous_source_(zm_log_source_set_current(
              peer != nullptr ? zm_log_source_of(static_cast<const struct sockaddr *>(peer)) : zm_log_source_current())) {}
    ~log_limit_scope() {
        zm_log_source_set_current(previous_source_);
        zm_log_limit_set_current(previous_);
    }
    log_limit_scope(const log_limit_scope &) = delete;
    log_limit_scope &operator=(const log_limit_scope &) = delete;

private:
    zm_log_limit_t *previous_;
    zm_log_source_t previous_source_;
};
}  // namespace zmr
#endif

#endif
