// The sender check of the load client's UDP ports: which datagrams count as the server's.
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <gtest/gtest.h>

namespace zmr::load {
namespace {

sockaddr_storage address(const char *text, uint16_t port) {
    sockaddr_storage a{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    }
    return a;
}

TEST(LoadSameHost, AddressDecidesPortDoesNot) {
    struct host_case {
        const char *from;
        const char *server;
        bool same;
    };
    const host_case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},  // another loopback address is another host
        {"::ffff:127.0.0.1", "127.0.0.1", true},  // a dual-stack socket's view of an IPv4 peer
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"::ffff:127.0.0.2", "127.0.0.1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fe80::1", "fe80::2", false},
    };
    for (const host_case &c : cases) {
        // Datagrams leave the server from other ports than its RTSP port.
        EXPECT_EQ(same_host(address(c.from, 40000), address(c.server, 554)), c.same) << c.from << " / " << c.server;
    }
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_FALSE(same_host(unix_family, unix_family));
}

}  // namespace
}  // namespace zmr::load
