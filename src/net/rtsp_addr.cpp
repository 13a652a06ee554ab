// Address texts for log lines and client lists.
#include "net/rtsp_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>

#include "runtime/rtsp_misc.h"

// Turns socket addresses into printable text and a port number, and builds the address a server
// binds to. The address family selects the structure in both readers, and null or another family
// gives empty text or port 0.
const char *rtsp_addr_text(const struct sockaddr *sa, char *buf, size_t size) {
    if (size == 0) return buf;
    // Emptied first, so buf is a valid string even when neither family branch writes to it.
    buf[0] = '\0';
    if (sa == nullptr) return buf;
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        vexo_inet_ntop(AF_INET, &in->sin_addr, buf, size);
    } else if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        vexo_inet_ntop(AF_INET6, &in6->sin6_addr, buf, size);
    }
    return buf;
}

unsigned int rtsp_addr_port(const struct sockaddr *sa) {
    if (sa == nullptr) return 0;
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
    return 0;
}

void rtsp_listen_address(struct sockaddr_storage *entry, unsigned short port) {
    memset(entry, 0, sizeof *entry);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(entry);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_any;
    // if_nametoindex returns 0 when there is no eth0, which leaves the address without a scope.
    in6->sin6_scope_id = if_nametoindex("eth0");
}
