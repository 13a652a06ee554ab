// The host's log sink. Log lines are written by every library thread at once and take no
// lock; the sink and its context are therefore kept in two slots, and a line uses the slot
// that is current when it starts. Registration fills the other slot, makes it current and
// waits until no line uses the old one, so that the host may free the old context as soon as
// the registration returns.
#include "runtime/log_sink.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>

namespace {

struct sink_slot {
    zmr_rtsp_log_sink_cb sink;
    void *ctx;
};

// A slot is written only while it is not current and no line uses it (users 0), under
// `writer`; lines read it after they have counted themselves into users and seen it current.
sink_slot slots[2];
std::atomic<int> current_slot{0};
std::atomic<unsigned int> users[2];
// Set while a sink is registered: without one, a line costs one relaxed load here.
std::atomic<bool> registered{false};
// Serialises registrations.
pthread_mutex_t writer = PTHREAD_MUTEX_INITIALIZER;
// Set on a thread while it runs the sink.
thread_local bool inside_sink = false;

void wait_unused(int slot) {
    while (users[slot].load(std::memory_order_acquire) != 0) {
        const struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }
}

// Counts the calling line into the current slot for its lifetime; a cancelled thread
// unwinds through the destructor, so the count cannot stay behind.
class slot_use {
public:
    slot_use() {
        for (;;) {
            slot_ = current_slot.load(std::memory_order_seq_cst);
            users[slot_].fetch_add(1, std::memory_order_seq_cst);
            if (current_slot.load(std::memory_order_seq_cst) == slot_) break;
            users[slot_].fetch_sub(1, std::memory_order_release);
        }
    }
    ~slot_use() { users[slot_].fetch_sub(1, std::memory_order_release); }
    slot_use(const slot_use &) = delete;
    slot_use &operator=(const slot_use &) = delete;
    const sink_slot &slot() const { return slots[slot_]; }

private:
    int slot_;
};

struct inside_mark {
    inside_mark() { inside_sink = true; }
    ~inside_mark() { inside_sink = false; }
    inside_mark(const inside_mark &) = delete;
    inside_mark &operator=(const inside_mark &) = delete;
};

}  // namespace

int rtsp_log_sink_set(zmr_rtsp_log_sink_cb sink, void *ctx) {
    if (inside_sink) {
        errno = EDEADLK;
        return -1;
    }
    pthread_mutex_lock(&writer);
    const int old = current_slot.load(std::memory_order_relaxed);
    const int next = 1 - old;
    // Lines that counted themselves into `next` before it stopped being current leave it at
    // once when they see it is not.
    wait_unused(next);
    slots[next] = sink_slot{sink, ctx};
    current_slot.store(next, std::memory_order_seq_cst);
    registered.store(sink != nullptr, std::memory_order_release);
    wait_unused(old);
    slots[old] = sink_slot{nullptr, nullptr};
    pthread_mutex_unlock(&writer);
    return 0;
}

bool rtsp_log_sink_active(void) { return registered.load(std::memory_order_relaxed); }

bool rtsp_log_sink_call(int priority, const char *line) {
    if (!registered.load(std::memory_order_acquire)) return false;
    if (inside_sink) return true;
    slot_use use;
    const sink_slot &s = use.slot();
    if (s.sink == nullptr) return false;
    inside_mark mark;
    s.sink(s.ctx, priority, line);
    return true;
}
