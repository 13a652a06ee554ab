// Counts the socket send calls of the benchmark process by defining them here: the library
// (a shared object) and the benchmark's loops resolve them to these, which count and call the
// C library's. write() is counted only on sockets, so that the library's eventfd wake-ups and
// the benchmark's output stay out of the figures.
#include "send_counts.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<uint64_t> calls{0};
std::atomic<uint64_t> messages{0};

void count(uint64_t n) {
    calls.fetch_add(1, std::memory_order_relaxed);
    messages.fetch_add(n, std::memory_order_relaxed);
}

template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_socket(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

namespace zmr_bench {
send_counts sends_so_far() {
    send_counts c;
    c.calls = calls.load(std::memory_order_relaxed);
    c.messages = messages.load(std::memory_order_relaxed);
    return c;
}
}  // namespace zmr_bench

extern "C" {

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    static const auto real = next<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg");
    count(1);
    return real(fd, msg, flags);
}

int sendmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags) {
    static const auto real = next<int (*)(int, struct mmsghdr *, unsigned int, int)>("sendmmsg");
    const int rc = real(fd, msgs, n, flags);
    count(rc > 0 ? static_cast<uint64_t>(rc) : 0);
    return rc;
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t, int)>("send");
    count(1);
    return real(fd, buf, len, flags);
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t)>("sendto");
    count(1);
    return real(fd, buf, len, flags, to, tolen);
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
    static const auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    if (is_socket(fd)) count(1);
    return real(fd, iov, n);
}

}  // extern "C"
