// Small utilities: the self-seeding random source and address-to-text conversion that prints
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) as plain IPv4.
#include "rtsp_misc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace {

pthread_once_t random_seed_once = PTHREAD_ONCE_INIT;

void seed_random() { srandom(static_cast<unsigned>(time(nullptr) + random())); }

constexpr char mapped_prefix[] = "::ffff:";

}  // namespace

extern "C" {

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
