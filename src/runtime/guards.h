// Small RAII owners for the runtime's C resources: sm4_t and mutex guards, descriptors and
// handle references.
#ifndef ZMR_RUNTIME_GUARDS_H
#define ZMR_RUNTIME_GUARDS_H

// Marks a function that catches abi::__forced_unwind (thread cancellation) to rethrow it.
// The unwinder hands that handler no exception object, and the undefined-behaviour
// sanitizer's null check would report the reference binding of the catch clause.
#define ZMR_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

#include <pthread.h>
#include <unistd.h>

#include "FromWin.h"

namespace zmr {

// Destructors are implicitly noexcept, so one that reaches a cancellation point (close, or the
// log write inside CloseHandle) must not act on a pending cancellation there: that would unwind
// out of a noexcept function and terminate the process. The cancellation is acted on at the
// thread's next cancellation point instead.
class no_cancel_scope {
public:
    no_cancel_scope() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~no_cancel_scope() { pthread_setcancelstate(old_, nullptr); }
    no_cancel_scope(const no_cancel_scope &) = delete;
    no_cancel_scope &operator=(const no_cancel_scope &) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// Holds an sm4_t taken for the guard's lifetime. Taking may block (and is a cancellation point:
// if the thread is cancelled there, nothing was taken and nothing is released).
class sm4_guard {
public:
    explicit sm4_guard(sm4_t *sm) : sm_(sm) {
        if (sm_ != nullptr && sm4_take(sm_) != 0) sm_ = nullptr;
    }
    ~sm4_guard() {
        if (sm_ != nullptr) sm4_release(sm_);
    }
    bool owns() const { return sm_ != nullptr; }
    sm4_guard(const sm4_guard &) = delete;
    sm4_guard &operator=(const sm4_guard &) = delete;

private:
    sm4_t *sm_;
};

// Holds a critical section (a POSIX mutex) locked for the guard's lifetime.
class cs_guard {
public:
    explicit cs_guard(CRITICAL_SECTION *cs) : cs_(cs) {
        if (cs_ != nullptr && pthread_mutex_lock(cs_) != 0) cs_ = nullptr;
    }
    ~cs_guard() {
        if (cs_ != nullptr) pthread_mutex_unlock(cs_);
    }
    bool owns() const { return cs_ != nullptr; }
    cs_guard(const cs_guard &) = delete;
    cs_guard &operator=(const cs_guard &) = delete;

private:
    CRITICAL_SECTION *cs_;
};

// Owns a file descriptor (-1 for none) and closes it on destruction.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) {
            no_cancel_scope nc;
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Owns one reference to a HANDLE and drops it with CloseHandle on destruction.
class handle_ref {
public:
    handle_ref() = default;
    explicit handle_ref(HANDLE h) : h_(h) {}
    ~handle_ref() { reset(); }
    handle_ref(handle_ref &&other) noexcept : h_(other.release()) {}
    handle_ref &operator=(handle_ref &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    handle_ref(const handle_ref &) = delete;
    handle_ref &operator=(const handle_ref &) = delete;

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr && h_ != h) {
            no_cancel_scope nc;
            CloseHandle(h_);
        }
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace zmr

#endif
