// Small utilities: the kernel's random bytes, the self-seeding random source and address-to-
// text conversion that prints IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) as plain IPv4.
#include "rtsp_misc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define ZMR_HAVE_GETRANDOM 1
#endif

namespace {

pthread_once_t random_seed_once = PTHREAD_ONCE_INIT;

// The seed comes from the kernel's random source. The time in seconds alone (plus the
// generator's first unseeded value, the same in every process) gave every process started in
// the same second, and every camera that boots without a real-time clock, the same sequence:
// the same session identifiers, SSRCs and UDP ports, which then collide between processes
// and can be guessed. Without that source, what differs between processes and starts.
void seed_random() {
    unsigned int seed = 0;
    if (rtsp_random_bytes(&seed, sizeof seed) != 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        seed = static_cast<unsigned int>(time(nullptr)) ^ static_cast<unsigned int>(now.tv_nsec) ^
               (static_cast<unsigned int>(getpid()) << 16);
    }
    srandom(seed);
}

constexpr char mapped_prefix[] = "::ffff:";

}  // namespace

extern "C" {

int rtsp_random_bytes(void *buf, size_t n) {
    auto *out = static_cast<unsigned char *>(buf);
    size_t got = 0;
#ifdef ZMR_HAVE_GETRANDOM
    while (got < n) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // ENOSYS on an old kernel: the device below
        }
    }
    if (got == n) return 0;
#endif
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (got < n) {
        const ssize_t r = read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (!(r < 0 && errno == EINTR)) {
            break;
        }
    }
    close(fd);
    return got == n ? 0 : -1;
}

long Random(void) {
    pthread_once(&random_seed_once, seed_random);
    return random();
}

const char *vexo_inet_ntop(int family, const void *src, char *dst, size_t size) {
    if (src == nullptr || dst == nullptr) return dst;
    const auto len = static_cast<socklen_t>(size);
    if (family == AF_INET) {
        inet_ntop(AF_INET, src, dst, len);
    } else if (family == AF_INET6) {
        const auto *addr = static_cast<const struct in6_addr *>(src);
        if (IN6_IS_ADDR_V4MAPPED(addr)) {
            char work[128];
            if (inet_ntop(AF_INET6, src, work, sizeof work) != nullptr && size > 0) {
                const size_t skip = strncmp(work, mapped_prefix, sizeof mapped_prefix - 1) == 0 ? sizeof mapped_prefix - 1 : 0;
                snprintf(dst, size, "%s", work + skip);
            }
        } else {
            inet_ntop(AF_INET6, src, dst, len);
        }
    }
    return dst;
}

}  // extern "C"
