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

#include <stdint.h>

#include "runtime/platform.h"

namespace {

// The library's own generator (xoshiro256**, a 256-bit state), so that the host's
// random()/srandom() sequence stays its own: libc's process-wide generator is never seeded or
// drawn from here. The state comes from the kernel's random source; the time in seconds alone
// gave every process started in the same second, and every camera that boots without a
// real-time clock, the same session identifiers, SSRCs and UDP ports. Without that source,
// what differs between processes and starts is mixed in instead.
struct random_state {
    uint64_t s[4];
    pid_t pid;   // the process that seeded it: a forked child draws its own sequence
    bool seeded;
};

// Guards `generator`; a leaf lock (nothing is called under it but the kernel's random source
// while seeding), taken by any thread that draws a number.
pthread_mutex_t generator_lock = PTHREAD_MUTEX_INITIALIZER;
random_state generator;

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// splitmix64: spreads a weak fallback seed over the whole state.
uint64_t splitmix(uint64_t &x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void seed(random_state &g) {
    if (zm_kernel_random(g.s, sizeof g.s) != 0) {
        timespec mono{};
        timespec real{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &real);
        uint64_t x = static_cast<uint64_t>(real.tv_sec) * 1000000007ull ^ static_cast<uint64_t>(real.tv_nsec) ^
                     (static_cast<uint64_t>(mono.tv_nsec) << 20) ^ (static_cast<uint64_t>(getpid()) << 40) ^
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&g));
        for (uint64_t &word : g.s) word = splitmix(x);
    }
    if ((g.s[0] | g.s[1] | g.s[2] | g.s[3]) == 0) g.s[0] = 1;  // the one state the generator cannot leave
    g.pid = getpid();
    g.seeded = true;
}

uint64_t next(random_state &g) {
    const uint64_t result = rotl(g.s[1] * 5, 7) * 9;
    const uint64_t t = g.s[1] << 17;
    g.s[2] ^= g.s[0];
    g.s[3] ^= g.s[1];
    g.s[1] ^= g.s[2];
    g.s[0] ^= g.s[3];
    g.s[2] ^= t;
    g.s[3] = rotl(g.s[3], 45);
    return result;
}

constexpr char mapped_prefix[] = "::ffff:";

}  // namespace

extern "C" {

int rtsp_random_bytes(void *buf, size_t n) { return zm_kernel_random(buf, n); }

uint64_t rtsp_random64(void) {
    pthread_mutex_lock(&generator_lock);
    if (!generator.seeded || generator.pid != getpid()) seed(generator);
    const uint64_t value = next(generator);
    pthread_mutex_unlock(&generator_lock);
    return value;
}

long Random(void) { return static_cast<long>(rtsp_random64() >> 33); }

void rtsp_new_session_token(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return;
    snprintf(buf, size, "%016llX", static_cast<unsigned long long>(rtsp_random64()));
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
