// Wake-ups of the connection threads: one eventfd per thread, all of them in a small
// registry that a server stop or a reconfiguration walks.
#include "core/rtsp_wake.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The registered descriptors, unordered; guarded by lock, which is a leaf.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int *fds = nullptr;
size_t count = 0;
size_t capacity = 0;

struct held {
    held() { pthread_mutex_lock(&lock); }
    ~held() { pthread_mutex_unlock(&lock); }
    held(const held &) = delete;
    held &operator=(const held &) = delete;
};

bool add(int fd) {
    held h;
    if (count == capacity) {
        const size_t grown = capacity == 0 ? 64 : capacity * 2;
        auto *more = static_cast<int *>(realloc(fds, grown * sizeof *fds));
        if (more == nullptr) return false;
        fds = more;
        capacity = grown;
    }
    fds[count++] = fd;
    return true;
}

void remove(int fd) {
    held h;
    for (size_t i = 0; i < count; ++i)
        if (fds[i] == fd) {
            fds[i] = fds[--count];
            return;
        }
}

}  // namespace

int rtsp_wake_open(void) {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!add(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

void rtsp_wake_close(int fd) {
    if (fd < 0) return;
    // Out of the registry first: no wake-up writes to a descriptor number after it was closed.
    remove(fd);
    close(fd);
}

void rtsp_wake_drain(int fd) {
    uint64_t value;
    if (fd >= 0) (void)!read(fd, &value, sizeof value);
}

void rtsp_wake_all(void) {
    held h;
    const uint64_t one = 1;
    // Non-blocking: a descriptor already at its limit is readable anyway.
    for (size_t i = 0; i < count; ++i) (void)!write(fds[i], &one, sizeof one);
}
