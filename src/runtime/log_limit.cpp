// Rate limits for log lines caused by one peer: per connection and per source address (see
// log_limit.h).
#include "runtime/log_limit.h"

#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "runtime/errlog.h"
#include "runtime/rtsp_misc.h"

namespace {

// The thread's current limiter and source; plain data, so they cost no allocation.
thread_local zm_log_limit_t *current_limit = nullptr;
thread_local zm_log_source_t current_source = {};

// One source address: a token bucket of lines (ZM_LOG_SOURCE_BURST at most, refilled at
// ZM_LOG_SOURCE_LINES a second), and the lines held back since the last "suppressed" line.
struct source_entry {
    zm_log_source_t key;  // valid 0: a free entry
    char label[64];       // "client <address>"
    uint32_t last_use_ms;
    uint32_t refill_ms;          // when the bucket was last refilled
    uint32_t milli_tokens;       // lines that may still be written, in thousandths
    uint32_t suppressed_since_ms;  // when the first held-back line since the last report came
    unsigned int suppressed;
    int suppressed_priority;
};

// Guards `sources`. A leaf lock: it is held only to find an entry and count one line, never
// while a line is written or anything else is called (so a log line from anywhere, under any
// other lock, may take it).
pthread_mutex_t sources_lock = PTHREAD_MUTEX_INITIALIZER;
source_entry sources[ZM_LOG_SOURCES];

// A "suppressed" line to write once the lock is released.
struct report {
    char label[64];
    int priority;
    unsigned int n;

    void take(source_entry &e) {
        memcpy(label, e.label, sizeof label);
        priority = e.suppressed_priority;
        n = e.suppressed;
        e.suppressed = 0;
    }
    void write() const {
        if (n > 0) zm_log_suppressed(label, priority, n);
    }
};

constexpr uint32_t milli_burst = ZM_LOG_SOURCE_BURST * 1000u;

uint32_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// The window logic of zm_log_limit_take with `lines` lines per window.
int take_lines(zm_log_limit_t *limit, uint32_t now_ms, int priority, unsigned int lines, unsigned int *report_n,
               int *report_priority) {
    *report_n = 0;
    *report_priority = priority;
    // Wrapping arithmetic: the difference is right across the 32-bit wrap of the clock.
    if (limit->started == 0 || now_ms - limit->window_start_ms >= ZM_LOG_LIMIT_WINDOW_MS) {
        limit->started = 1;
        limit->window_start_ms = now_ms;
        limit->window_lines = 0;
    }
    if (limit->window_lines >= lines) {
        if (limit->suppressed == 0 || priority < limit->suppressed_priority)
            limit->suppressed_priority = priority;
        ++limit->suppressed;
        return 0;
    }
    ++limit->window_lines;
    if (limit->suppressed > 0) {
        *report_n = limit->suppressed;
        *report_priority = limit->suppressed_priority;
        limit->suppressed = 0;
    }
    return 1;
}

// The entry of `key`, or a new one (a full bucket) in place of the one used longest ago
// (whose held-back lines go to *evicted). Under sources_lock.
source_entry &entry_of(const zm_log_source_t &key, uint32_t now_ms, report *evicted) {
    source_entry *free_entry = nullptr;
    source_entry *oldest = nullptr;
    for (source_entry &e : sources) {
        if (!e.key.valid) {
            if (free_entry == nullptr) free_entry = &e;
        } else if (memcmp(e.key.addr, key.addr, sizeof key.addr) == 0) {
            return e;
        } else if (oldest == nullptr || now_ms - e.last_use_ms > now_ms - oldest->last_use_ms) {
            oldest = &e;
        }
    }
    source_entry &e = free_entry != nullptr ? *free_entry : *oldest;
    if (e.key.valid) evicted->take(e);
    e = source_entry{};
    e.key = key;
    char text[INET6_ADDRSTRLEN] = "?";
    vexo_inet_ntop(AF_INET6, key.addr, text, sizeof text);
    snprintf(e.label, sizeof e.label, "client %s", text);
    e.refill_ms = now_ms;
    e.milli_tokens = milli_burst;
    return e;
}

// Milliseconds from `then` to `now`, 0 when `now` is earlier. Threads read the clock before
// they take sources_lock, so one that read it a moment before another may come second: its
// "now" is then behind the entry's times, and the plain difference would wrap to a huge
// interval (a full bucket again, at every such overtaking, under a flood from many threads).
// Wrapping arithmetic otherwise: the difference is right across the 32-bit wrap of the clock.
uint32_t elapsed_ms(uint32_t now_ms, uint32_t then_ms) {
    const uint32_t d = now_ms - then_ms;
    return d >= 0x80000000u ? 0u : d;
}

// Takes one line from the bucket: true when it may be written. Under sources_lock.
bool take_token(source_entry &e, uint32_t now_ms, int priority) {
    const uint32_t elapsed = elapsed_ms(now_ms, e.refill_ms);
    e.refill_ms += elapsed;
    const uint64_t refilled = static_cast<uint64_t>(e.milli_tokens) + static_cast<uint64_t>(elapsed) * ZM_LOG_SOURCE_LINES;
    e.milli_tokens = refilled > milli_burst ? milli_burst : static_cast<uint32_t>(refilled);
    if (e.milli_tokens >= 1000u) {
        e.milli_tokens -= 1000u;
        return true;
    }
    if (e.suppressed == 0) {
        e.suppressed_priority = priority;
        e.suppressed_since_ms = now_ms;
    } else if (priority < e.suppressed_priority) {
        e.suppressed_priority = priority;
    }
    ++e.suppressed;
    return false;
}

}  // namespace

extern "C" {

void zm_log_limit_init(zm_log_limit_t *limit, const char *label) {
    if (limit == nullptr) return;
    *limit = zm_log_limit_t{};
    snprintf(limit->label, sizeof limit->label, "%s", label != nullptr ? label : "");
}

int zm_log_limit_take(zm_log_limit_t *limit, uint32_t now_ms, int priority, unsigned int *report,
                      int *report_priority) {
    return take_lines(limit, now_ms, priority, ZM_LOG_LIMIT_LINES, report, report_priority);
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

zm_log_source_t zm_log_source_of(const struct sockaddr *sa) {
    zm_log_source_t s{};
    if (sa == nullptr) return s;
    if (sa->sa_family == AF_INET6) {
        memcpy(s.addr, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, sizeof s.addr);
        s.valid = 1;
    } else if (sa->sa_family == AF_INET) {
        s.addr[10] = 0xff;
        s.addr[11] = 0xff;
        memcpy(s.addr + 12, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
        s.valid = 1;
    }
    return s;
}

zm_log_source_t zm_log_source_current(void) { return current_source; }

zm_log_source_t zm_log_source_set_current(zm_log_source_t source) {
    const zm_log_source_t previous = current_source;
    current_source = source;
    return previous;
}

int zm_log_limit_admit(int priority) {
    zm_log_limit_t *limit = current_limit;
    // Debug lines (off by default) are for someone watching a client: only a connection's
    // limiter holds them back, where one is current.
    const bool by_source = current_source.valid != 0 && priority <= ZM_LOG_SOURCE_PRIORITY;
    if (limit == nullptr && !by_source) return 1;
    const uint32_t now = monotonic_ms();
    if (by_source) {
        report evicted{};
        report own{};
        bool ok;
        pthread_mutex_lock(&sources_lock);
        {
            source_entry &e = entry_of(current_source, now, &evicted);
            e.last_use_ms = now;
            ok = take_token(e, now, priority);
            // At most one account a second per address: a line let through in a flood does
            // not bring one of its own, or each admitted line would come with a second one.
            if (ok && e.suppressed > 0 && elapsed_ms(now, e.suppressed_since_ms) >= ZM_LOG_LIMIT_WINDOW_MS) own.take(e);
        }
        pthread_mutex_unlock(&sources_lock);
        evicted.write();
        if (!ok) return 0;
        own.write();
    }
    if (limit != nullptr) {
        unsigned int n = 0;
        int n_priority = priority;
        if (!take_lines(limit, now, priority, ZM_LOG_LIMIT_LINES, &n, &n_priority)) return 0;
        if (n > 0) zm_log_suppressed(limit->label, n_priority, n);
    }
    return 1;
}

void zm_log_sources_flush(int all) {
    report due[ZM_LOG_SOURCES];
    size_t n_due = 0;
    const uint32_t now = monotonic_ms();
    pthread_mutex_lock(&sources_lock);
    for (source_entry &e : sources) {
        if (!e.key.valid) continue;
        if (e.suppressed > 0 && (all || elapsed_ms(now, e.suppressed_since_ms) >= ZM_LOG_LIMIT_WINDOW_MS))
            due[n_due++].take(e);
        if (all) e = source_entry{};
    }
    pthread_mutex_unlock(&sources_lock);
    for (size_t i = 0; i < n_due; ++i) due[i].write();
}

}  // extern "C"
