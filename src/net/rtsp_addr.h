// Address texts for log lines and client lists: "%s:%u" with IPv4-mapped addresses printed
// as plain IPv4; the listening address of a server port.
#ifndef ZMR_NET_RTSP_ADDR_H
#define ZMR_NET_RTSP_ADDR_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Text form of the address in `sa` (IPv4 or IPv6) into buf; "" for another family.
const char *rtsp_addr_text(const struct sockaddr *sa, char *buf, size_t size);
// Port of `sa` in host order; 0 for another family.
unsigned int rtsp_addr_port(const struct sockaddr *sa);
// A listening address: every IPv6 (and IPv4-mapped) address at `port`, the scope of eth0.
void rtsp_listen_address(struct sockaddr_storage *entry, unsigned short port);

#ifdef __cplusplus
}

namespace zmr {
// Text and port of an address, for "%s:%u" in log lines.
struct address_text {
    char addr[INET6_ADDRSTRLEN + 1];
    unsigned int port;
    explicit address_text(const void *sa) {
        rtsp_addr_text(static_cast<const struct sockaddr *>(sa), addr, sizeof addr);
        port = rtsp_addr_port(static_cast<const struct sockaddr *>(sa));
    }
};
}  // namespace zmr
#endif

#endif
