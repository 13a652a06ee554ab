// Thread handles on detached POSIX threads, the library's thread start with per-type
// live-thread counters, and the process memory report logged when threads start and end.
#include "thread_glue.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "errlog.h"
#include "guards.h"

// Start record handed from rtsp_create_thread to the new thread. The creator allocates it
// zero-filled; the new thread copies it and frees it once the start semaphore was posted.
typedef struct thread_start {
    uint32_t id;  // receives the thread id from CreateThread
    rtsp_thread_routine_t routine;
    void *arg;
    rtsp_thread_type_t type;
    sem_t start;  // initial value 0; posted once the creator has published handle and id
} thread_start_t;

namespace {

constexpr const char *log_name = RTSP_LOG_RUNTIME_NAME;

// Live bodies started by rtsp_thread_routine, per thread type. Changed atomically by the
// threads themselves; read by anyone through get_thread_counter.
std::atomic<int> n_active_threads[RTSP_THR_MAX + 1];
// Called by each counted thread at its end, before its count falls; see rtsp_set_thread_end_hook.
std::atomic<void (*)(void)> thread_end_hook{nullptr};

// Serialises the memory report and guards the maxima, which only grow.
pthread_mutex_t memory_stat_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned long memory_max[6];  // size, resident, share, text, lib, data (KB)

// Written by tests only, read by every CreateThread; atomic so that a replacement installed
// while the server runs is seen whole.
std::atomic<rtsp_pthread_create_t> pthread_create_fn{pthread_create};

uint32_t thread_id_value(pthread_t t) { return static_cast<uint32_t>(static_cast<uintptr_t>(t)); }

int type_index(int type) { return (type < 0 || type > RTSP_THR_MAX) ? 0 : type; }

thread_obj_t *thread_of(HANDLE h) {
    auto *thr = static_cast<thread_obj_t *>(h);
    if (thr == nullptr || thr->ev.magic != HANDLE_MAGIC || !(thr->ev.flags & HANDLE_FLAG_THREAD)) return nullptr;
    return thr;
}

void cleanup_close(void *h) { CloseHandle(h); }
void cleanup_set(void *h) { SetEvent(h); }

int event_state(handle_obj_t *obj) {
    pthread_mutex_lock(&obj->mutex);
    int state = obj->state;
    pthread_mutex_unlock(&obj->mutex);
    return state;
}

ZMR_CATCHES_FORCED_UNWIND void *ThreadRoutine(void *p) {
    HANDLE h = p;
    auto *thr = static_cast<thread_obj_t *>(p);
    __atomic_add_fetch(&thr->ev.ref_cnt, 1u, __ATOMIC_ACQ_REL);

    // No cancellation point lies between taking the reference and registering the clean-ups,
    // so a cancelled thread always signals its handle first and then drops its reference.
    pthread_cleanup_push(cleanup_close, h);
    pthread_cleanup_push(cleanup_set, h);

    __log_debug(log_name, 1, "ThreadRoutine: thr %p, pthr %X started; routine %p\n", h,
                thread_id_value(pthread_self()), reinterpret_cast<void *>(thr->routine));
    if (thr->routine != nullptr) {
        try {
            thr->routine(thr->arg);
        } catch (abi::__forced_unwind &) {
            throw;  // cancellation: the clean-ups above must run
        } catch (...) {
            __log_error(log_name, "ThreadRoutine: thr %p, pthr %X: exception in the thread body", h,
                        thread_id_value(pthread_self()));
        }
    }

    // From here on the handle is signalled and dropped exactly once on the normal path; a
    // cancellation acted on in the middle (in a log write) would run the clean-ups a second time.
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    SetEvent(h);
    if (event_state(&thr->ev) == 0)
        __log_error(log_name, "ThreadRoutine: thr %p, pthr %X: can't set event", h, thread_id_value(pthread_self()));
    pthread_cleanup_pop(0);
    __log_debug(log_name, 1, "ThreadRoutine: thr %p, pthr %X finished\n", h, thread_id_value(pthread_self()));
    CloseHandle(h);
    pthread_cleanup_pop(0);
    return nullptr;
}

// Counts a running body under its type; the count falls also when the body is cancelled.
class active_thread_hold {
public:
    explicit active_thread_hold(int idx) : idx_(idx) { n_active_threads[idx_].fetch_add(1, std::memory_order_acq_rel); }
    ~active_thread_hold() {
        int cur = n_active_threads[idx_].load(std::memory_order_acquire);
        while (cur > 0 && !n_active_threads[idx_].compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
        }
    }
    active_thread_hold(const active_thread_hold &) = delete;
    active_thread_hold &operator=(const active_thread_hold &) = delete;

private:
    int idx_;
};

ZMR_CATCHES_FORCED_UNWIND void *rtsp_thread_routine(void *p) {
    auto *rec = static_cast<thread_start_t *>(p);
    {
        // The creator posts right after CreateThread returns; a cancellation here would leak
        // the record, so it waits for the post with cancellation held back.
        zmr::no_cancel_scope nc;
        sm4_take(&rec->start);
    }
    const uint32_t id = rec->id;
    const rtsp_thread_routine_t routine = rec->routine;
    void *const arg = rec->arg;
    const int type = static_cast<int>(rec->type);
    sem_destroy(&rec->start);
    free(rec);

    if (routine == nullptr) return nullptr;

    char mem[512];
    __log_debug(log_name, 0, "Thread %X (type %i) started", id, type);
    if (get_memory_stat(mem, sizeof mem) == 0) __log_debug(log_name, 0, "%s", mem);

    int result;
    {
        active_thread_hold hold(type_index(type));
        try {
            result = routine(arg);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            __log_error(log_name, "Thread %X (type %i): exception in the thread routine", id, type);
            result = -1;
        }
        if (void (*const end)(void) = thread_end_hook.load(std::memory_order_acquire)) end();
    }

    __log_debug(log_name, 0, "Thread %X (type %i) finished", id, type);
    if (get_memory_stat(mem, sizeof mem) == 0) __log_info(log_name, "%s", mem);
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

}  // namespace

extern "C" {

HANDLE CreateThread(void *attributes, size_t stack_size, thread_body_t routine, void *arg, uint32_t creation_flags,
                    uint32_t *id) {
    (void)attributes;
    auto *thr = static_cast<thread_obj_t *>(calloc(1, sizeof(thread_obj_t)));
    if (thr == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!InitEvent(&thr->ev, 1, 0)) {  // InitEvent freed the record
        errno = ENOMEM;
        return nullptr;
    }
    thr->routine = routine;
    thr->arg = arg;
    thr->ev.flags |= HANDLE_FLAG_THREAD;

    bool attr_ok = pthread_attr_init(&thr->attr) == 0;
    bool detached = attr_ok && pthread_attr_setdetachstate(&thr->attr, PTHREAD_CREATE_DETACHED) == 0;
    if (!detached) __log_error(log_name, "CreateThread: can't set attribute\n");
    if (attr_ok && stack_size != 0) {
        const int rc = pthread_attr_setstacksize(&thr->attr, stack_size);
        if (rc != 0)
            __log_error(log_name, "CreateThread: can't set stack size %zu (error %i)\n", stack_size, rc);
    }
    thr->creation_flags = creation_flags;

    // The caller's reference is in place before the thread exists: a short body could
    // otherwise drop the thread's own reference first and free the handle under the caller.
    __atomic_store_n(&thr->ev.ref_cnt, 1u, __ATOMIC_RELEASE);

    const rtsp_pthread_create_t create = pthread_create_fn.load(std::memory_order_acquire);
    const int rc = create(&thr->pthr, attr_ok ? &thr->attr : nullptr, ThreadRoutine, thr);
    if (rc != 0) {
        DestroyEvent(&thr->ev);
        if (attr_ok) pthread_attr_destroy(&thr->attr);
        free(thr);
        errno = rc;  // pthread_create reports through its result, callers read errno
        return nullptr;
    }
    if (!detached) pthread_detach(thr->pthr);
    if (id != nullptr) *id = thread_id_value(thr->pthr);
    __log_debug(log_name, 1, "CreateThread: thr %p, pthr %X\n", static_cast<void *>(thr), thread_id_value(thr->pthr));
    return thr;
}

int TerminateThread(HANDLE h, uint32_t exit_code) {
    (void)exit_code;
    thread_obj_t *thr = thread_of(h);
    if (thr == nullptr) return 0;
    const uint32_t pthr = thread_id_value(thr->pthr);
    __log_debug(log_name, 1, "TerminateThread: thr %p, pthr %X\n", h, pthr);
    if (WaitForSingleObject(h, 20) == 1) {
        __log_debug(log_name, 1, "TerminateThread: thr %p, pthr %X, rc 1\n", h, pthr);
        return 1;
    }
    {
        // The thread sets its state under this mutex before it can exit, so while the state
        // reads 0 here the POSIX thread still exists and may be cancelled safely.
        zmr::cs_guard lock(&thr->ev.mutex);
        if (lock.owns() && thr->ev.state == 0) pthread_cancel(thr->pthr);
    }
    __log_info(log_name, "TerminateThread: thr %p, pthr %X cancelled\n", h, pthr);
    if (WaitForSingleObject(h, 500) != 1) __log_info(log_name, "TerminateThread: thr %p, pthr %X not finished\n", h, pthr);
    return 0;
}

uint32_t GetThreadId(HANDLE h) {
    thread_obj_t *thr = thread_of(h);
    return thr != nullptr ? thread_id_value(thr->pthr) : 0;
}

uint32_t GetCurrentThreadId(void) { return thread_id_value(pthread_self()); }

rtsp_pthread_create_t rtsp_set_pthread_create(rtsp_pthread_create_t fn) {
    return pthread_create_fn.exchange(fn != nullptr ? fn : pthread_create, std::memory_order_acq_rel);
}

HANDLE rtsp_create_thread(void *arg, rtsp_thread_routine_t routine, uint32_t *id, rtsp_thread_type_t type) {
    auto *rec = static_cast<thread_start_t *>(calloc(1, sizeof(thread_start_t)));
    if (rec == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (sem_init(&rec->start, 0, 0) != 0) {
        const int err = errno;
        free(rec);
        errno = err;
        return nullptr;
    }
    rec->routine = routine;
    rec->arg = arg;
    rec->type = type;
    HANDLE h = CreateThread(nullptr, RTSP_THREAD_STACK_SIZE, rtsp_thread_routine, rec, 0, &rec->id);
    if (h == nullptr) {
        const int err = errno;
        sem_destroy(&rec->start);
        free(rec);
        errno = err;
        return nullptr;
    }
    if (id != nullptr) *id = rec->id;
    __log_debug(log_name, 0, "rtsp_create_thread: id %X", rec->id);
    sem_post(&rec->start);  // the record belongs to the new thread from here on
    return h;
}

int rtsp_thread_wait_exit(HANDLE h, int timeout_ms) {
    if (h == nullptr) return -1;
    return WaitForSingleObject(h, timeout_ms) == 1 ? 0 : -1;
}

void rtsp_set_thread_end_hook(void (*hook)(void)) { thread_end_hook.store(hook, std::memory_order_release); }

int get_thread_counter(int type) { return n_active_threads[type_index(type)].load(std::memory_order_acquire); }

int get_memory_stat(char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    zmr::cs_guard lock(&memory_stat_mutex);

    char path[30];
    snprintf(path, sizeof path, "/proc/%u/statm", static_cast<unsigned>(getpid()));
    zmr::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char text[256];
    size_t len = 0;
    while (len < sizeof text - 1) {
        ssize_t n = read(fd.get(), text + len, sizeof text - 1 - len);
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    text[len] = '\0';

    unsigned long pages[6];
    const char *pos = text;
    for (unsigned long &value : pages) {
        char *end = nullptr;
        value = strtoul(pos, &end, 10);
        if (end == pos) return -1;
        pos = end;
    }

    long page_size = sysconf(_SC_PAGESIZE);
    const unsigned long page_kb = page_size >= 1024 ? static_cast<unsigned long>(page_size) / 1024u : 4u;
    unsigned long kb[6];
    for (int i = 0; i < 6; ++i) {
        kb[i] = pages[i] * page_kb;
        if (kb[i] > memory_max[i]) memory_max[i] = kb[i];
    }
    snprintf(buffer, static_cast<size_t>(size),
             "Memory usage (current/max, in KB): total %lu/%lu, resident %lu/%lu, shared %lu/%lu, code %lu/%lu, "
             "lib %lu/%lu, data %lu/%lu",
             kb[0], memory_max[0], kb[1], memory_max[1], kb[2], memory_max[2], kb[3], memory_max[3], kb[4],
             memory_max[4], kb[5], memory_max[5]);
    return 0;
}

}  // extern "C"
