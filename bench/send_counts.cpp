// Counts the socket send calls of the benchmark process by defining them here: the library
// (a shared object) and the benchmark's loops resolve them to these, which count and call the
// C library's. writev() is counted only on sockets, so that the benchmark's output stays out
// of the figures. Built a second time as a preload object (libzmr_send_counts.so), it counts
// the sends of any program, the sample camera serving a clip for instance, and prints them
// when the program exits.
#include "send_counts.h"

#include <dlfcn.h>
#include <netinet/udp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

// Only the preload object counts datagrams: that costs a system call per send, which would
// show in the benchmark's CPU figures.
#ifdef ZMR_SEND_COUNTS_PRELOAD
constexpr bool preload = true;
#else
constexpr bool preload = false;
#endif

std::atomic<uint64_t> calls{0};
std::atomic<uint64_t> messages{0};
std::atomic<uint64_t> datagrams{0};  // UDP datagrams on the wire: a segmented message is several

void count(uint64_t n) {
    calls.fetch_add(1, std::memory_order_relaxed);
    messages.fetch_add(n, std::memory_order_relaxed);
}

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// The datagrams a UDP message becomes: its bytes over the segment size when it carries one.
uint64_t datagrams_of(const struct msghdr *m, size_t bytes) {
    for (const struct cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(const_cast<struct msghdr *>(m), const_cast<struct cmsghdr *>(c))) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
            uint16_t size = 0;
            memcpy(&size, CMSG_DATA(c), sizeof size);
            return size ? (bytes + size - 1) / size : 1;
        }
    }
    return 1;
}

bool is_datagram_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_socket(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

#ifdef ZMR_SEND_COUNTS_PRELOAD
// Loaded into another program (LD_PRELOAD): prints the totals on standard error when it exits.
__attribute__((destructor)) void print_totals() {
    fprintf(stderr, "send counts: calls %llu messages %llu udp-datagrams %llu\n",
            static_cast<unsigned long long>(calls.load()), static_cast<unsigned long long>(messages.load()),
            static_cast<unsigned long long>(datagrams.load()));
}
#endif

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
    const ssize_t rc = real(fd, msg, flags);
    if (preload && rc > 0 && is_datagram_socket(fd))
        datagrams.fetch_add(datagrams_of(msg, static_cast<size_t>(rc)), std::memory_order_relaxed);
    return rc;
}

int sendmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags) {
    static const auto real = next<int (*)(int, struct mmsghdr *, unsigned int, int)>("sendmmsg");
    const int rc = real(fd, msgs, n, flags);
    count(rc > 0 ? static_cast<uint64_t>(rc) : 0);
    if (preload && rc > 0 && is_datagram_socket(fd)) {
        uint64_t d = 0;
        for (int i = 0; i < rc; ++i) d += datagrams_of(&msgs[i].msg_hdr, msgs[i].msg_len);
        datagrams.fetch_add(d, std::memory_order_relaxed);
    }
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
