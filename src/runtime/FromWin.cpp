// Win32-style events, critical sections, semaphore locks, sleeping and clocks on POSIX threads.
#include "FromWin.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "errlog.h"
#include "thread_glue.h"

namespace {

// Builds Win32-style events from a heap object with a flag, a mutex and a condition variable, and
// wraps POSIX calls for locks, sleeping and clocks. An event starts in CreateEvent, changes state
// under its mutex in SetEvent, ResetEvent and WaitForSingleObject, and ends in CloseHandle, which
// frees it when no reference remains. Handles are untyped pointers, so these calls compare the
// magic number before they use the object. Thread handles share the same leading fields and are
// closed here too.
bool handle_valid(const handle_obj_t *obj) { return obj != nullptr && obj->magic == HANDLE_MAGIC; }

// Unlocks the handle's mutex when the scope ends, also when the thread is cancelled inside
// pthread_cond_timedwait (which re-acquires the mutex before the unwind starts).
class handle_lock {
public:
    // Records whether the lock was obtained, so that the destructor unlocks only a mutex this
    // object holds and callers can give up through locked().
    explicit handle_lock(handle_obj_t *obj) : obj_(obj), locked_(pthread_mutex_lock(&obj->mutex) == 0) {}
    ~handle_lock() {
        if (locked_) pthread_mutex_unlock(&obj_->mutex);
    }
    bool locked() const { return locked_; }
    // A copy would unlock the same mutex a second time.
    handle_lock(const handle_lock &) = delete;
    handle_lock &operator=(const handle_lock &) = delete;

private:
    handle_obj_t *obj_;
    bool locked_;
};

// Recursive attribute shared by every mt_init call; created once for the process.
pthread_once_t recursive_attr_once = PTHREAD_ONCE_INIT;
pthread_mutexattr_t recursive_attr;
// Result of the single set-up attempt; pthread_once cannot pass it on, so mt_init reads it here
// and returns a failure on later calls too.
int recursive_attr_rc = 0;

void init_recursive_attr() {
    recursive_attr_rc = pthread_mutexattr_init(&recursive_attr);
    if (recursive_attr_rc == 0) recursive_attr_rc = pthread_mutexattr_settype(&recursive_attr, PTHREAD_MUTEX_RECURSIVE);
}

}  // namespace

extern "C" {

// Takes ownership on failure: obj is freed before 0 is returned, so it must come from malloc or
// calloc and the caller must not touch it again.
int InitEvent(handle_obj_t *obj, int manual_reset, int initial_state) {
    if (obj == nullptr) return 0;
    if (pthread_cond_init(&obj->cond, nullptr) != 0) {
        free(obj);
        return 0;
    }
    if (pthread_mutex_init(&obj->mutex, nullptr) != 0) {
        pthread_cond_destroy(&obj->cond);
        free(obj);
        return 0;
    }
    obj->state = initial_state ? 1 : 0;
    obj->flags = HANDLE_FLAG_SYNC | (manual_reset ? HANDLE_FLAG_MANUAL_RESET : 0u);
    // No reference is counted yet; CreateEvent sets the creator's one after this call succeeds.
    obj->ref_cnt = 0;
    obj->magic = HANDLE_MAGIC;
    return 1;
}

HANDLE CreateEvent(void *attributes, int manual_reset, int initial_state, const char *name) {
    (void)attributes;
    (void)name;
    auto *obj = static_cast<handle_obj_t *>(calloc(1, sizeof(handle_obj_t)));
    if (obj == nullptr) return nullptr;
    if (!InitEvent(obj, manual_reset, initial_state)) return nullptr;  // InitEvent freed it
    __atomic_store_n(&obj->ref_cnt, 1u, __ATOMIC_RELEASE);
    return obj;
}

// Releases the condition variable and mutex but not the memory, which stays with the caller.
int DestroyEvent(handle_obj_t *obj) {
    if (!handle_valid(obj)) return 0;
    pthread_cond_destroy(&obj->cond);
    pthread_mutex_destroy(&obj->mutex);
    // Makes handle_valid refuse the object while its memory still exists.
    obj->magic = 0;
    return 1;
}

int SetEvent(HANDLE h) {
    auto *obj = static_cast<handle_obj_t *>(h);
    if (!handle_valid(obj)) return 0;
    handle_lock lock(obj);
    if (!lock.locked()) return 0;
    obj->state = 1;
    // A manual-reset event stays signalled, so every waiter may go; waking only one would
    // leave the others asleep until their time-outs although the state is already 1.
    if (obj->flags & HANDLE_FLAG_MANUAL_RESET)
        pthread_cond_broadcast(&obj->cond);
    else
        pthread_cond_signal(&obj->cond);
    return 1;
}

int ResetEvent(HANDLE h) {
    auto *obj = static_cast<handle_obj_t *>(h);
    if (!handle_valid(obj)) return 0;
    handle_lock lock(obj);
    if (!lock.locked()) return 0;
    obj->state = 0;
    return 1;
}

// Returns at once when the state is already 1. The state is tested after the wait, so a SetEvent
// that coincides with the time-out still counts as signalled.
int WaitForSingleObject(HANDLE h, int timeout_ms) {
    auto *obj = static_cast<handle_obj_t *>(h);
    if (!handle_valid(obj)) return -1;
    handle_lock lock(obj);
    if (!lock.locked()) return -1;

    if (timeout_ms > 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timespec deadline;
        deadline.tv_sec = now.tv_sec + timeout_ms / 1000;
        // The microseconds may pass one second and need a carry, because pthread_cond_timedwait
        // rejects a tv_nsec of 1000000000 or more. With now at .700000 and a time-out of 1500 ms,
        // the sum is 1200000: the deadline moves 2 seconds on and usec becomes 200000.
        long usec = now.tv_usec + static_cast<long>(timeout_ms % 1000) * 1000L;
        if (usec >= 1000000L) {
            deadline.tv_sec += 1;
            usec -= 1000000L;
        }
        deadline.tv_nsec = usec * 1000L;
        // The loop absorbs spurious wake-ups, and since the deadline is absolute, waiting again
        // does not lengthen the time-out.
        int rc = 0;
        while (obj->state == 0 && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&obj->cond, &obj->mutex, &deadline);
    }

    int result = obj->state == 1 ? 1 : 0;
    // An auto-reset event is consumed by the wait that saw it, still under the mutex, so one
    // SetEvent releases one waiter. Two SetEvent calls before a wait count as one.
    if (!(obj->flags & HANDLE_FLAG_MANUAL_RESET)) obj->state = 0;
    return result;
}

int CloseHandle(HANDLE h) {
    auto *obj = static_cast<handle_obj_t *>(h);
    if (obj == nullptr) {
        __log_error(RTSP_LOG_RUNTIME_NAME, "CloseHandle: NULL event handle");
        return 0;
    }
    if (obj->magic != HANDLE_MAGIC) {
        __log_error(RTSP_LOG_RUNTIME_NAME, "CloseHandle: invalid event handle");
        return 0;
    }

    // Decrease when above 0; the creator and the thread may drop their references at once.
    uint32_t cnt = __atomic_load_n(&obj->ref_cnt, __ATOMIC_ACQUIRE);
    // A failed exchange reloads cnt with the current value, so the next round decides on fresh
    // data. Two closers starting at 2 get 1 and 0, and only the second goes on to free the object.
    while (cnt > 0 && !__atomic_compare_exchange_n(&obj->ref_cnt, &cnt, cnt - 1, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE)) {
    }
    uint32_t remaining = cnt > 0 ? cnt - 1 : 0;
    if (remaining > 0) {
        __log_debug(RTSP_LOG_RUNTIME_NAME, 1, "CloseHandle ( %p ); ref_cnt %u", h, remaining);
        return 1;
    }

    const bool is_thread = (obj->flags & HANDLE_FLAG_THREAD) != 0;
    if (is_thread) {
        int state;
        {
            // The inner scope releases the mutex before DestroyEvent destroys it.
            handle_lock lock(obj);
            state = obj->state;
        }
        if (state == 0) {
            __log_error(RTSP_LOG_RUNTIME_NAME, "CloseHandle: thread %p (pthr %X) is alive", h, GetThreadId(h));
            // Puts back the reference just dropped, so the handle stays usable and a later
            // CloseHandle can free it once the thread has ended.
            __atomic_store_n(&obj->ref_cnt, 1u, __ATOMIC_RELEASE);
            return 0;
        }
        // The cast holds only under the thread flag; a plain event has no attr field.
        pthread_attr_destroy(&static_cast<thread_obj_t *>(h)->attr);
    }
    DestroyEvent(obj);
    __log_debug(RTSP_LOG_RUNTIME_NAME, 1, "CloseHandle ( %p )", h);
    free(obj);
    return 1;
}

// Default attributes make this mutex non-recursive, so a thread must not enter a section it
// already holds; mt_init serves that case. These wrappers return 0 for success, except
// TryEnterCriticalSection, which returns 1 when it got the lock.
int InitializeCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_init(cs, nullptr); }
int DeleteCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_destroy(cs); }
int EnterCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_lock(cs); }
int LeaveCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_unlock(cs); }
int TryEnterCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_trylock(cs) == 0 ? 1 : 0; }

int mt_init(pthread_mutex_t *mutex) {
    // Returns only after the attribute is set up, even if another thread is doing it, so reading
    // the result below needs no lock.
    pthread_once(&recursive_attr_once, init_recursive_attr);
    if (recursive_attr_rc != 0) return recursive_attr_rc;
    return pthread_mutex_init(mutex, &recursive_attr);
}

int sm4_init(sm4_t *sm, unsigned int value) { return sem_init(sm, 0, value); }
int sm4_destroy(sm4_t *sm) { return sem_destroy(sm); }

// A signal handler can interrupt sem_wait before the semaphore is taken; returning then would let
// the caller proceed without the lock.
int sm4_take(sm4_t *sm) {
    int rc;
    do {
        rc = sem_wait(sm);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int sm4_release(sm4_t *sm) { return sem_post(sm); }

// A signal ends the sleep early with -1, and the remaining time is not slept.
int Sleep(unsigned int ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    return nanosleep(&ts, nullptr);
}

// Wraps to 0 after 4294967296 ms, about 49.7 days, so compare two readings by unsigned
// subtraction.
uint32_t timeGetTime(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t ms = (static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec)) / 1000u;
    return static_cast<uint32_t>(ms);
}

int GetUserName(char *buffer, unsigned long *size) {
    if (buffer == nullptr || size == nullptr) return 0;
    char work[1024];
    struct passwd pw;
    struct passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &pw, work, sizeof work, &found) != 0 || found == nullptr || found->pw_name == nullptr)
        return 0;
    size_t len = strlen(found->pw_name);
    // The terminator needs a byte as well: "root" requires *size of at least 5, and 5 is stored
    // back. On failure neither buffer nor *size changes.
    if (len == 0 || len >= *size) return 0;
    memcpy(buffer, found->pw_name, len + 1);
    *size = static_cast<unsigned long>(len + 1);
    return 1;
}

}  // extern "C"
