// Loopback sockets for tests: free ports, connecting clients, reading with deadlines, and
// polling a condition until a deadline instead of sleeping.
#ifndef ZMR_TESTS_SUPPORT_NET_H
#define ZMR_TESTS_SUPPORT_NET_H

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <string>

namespace zmr_test {

using namespace std::chrono_literals;

// A TCP port that was free a moment ago (bound to port 0 on the IPv6 wildcard, then closed).
uint16_t free_tcp_port();

// Connects to 127.0.0.1:port (or ::1 when `ipv6`); -1 on failure.
int connect_tcp(uint16_t port, bool ipv6 = false);

// Polls `cond` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// True once the peer closed `fd` (recv returns 0 or fails) within `timeout`. Data that
// arrives meanwhile is discarded.
bool peer_closed(int fd, std::chrono::milliseconds timeout);

// Sends all of `data`; false on failure.
bool send_all(int fd, const std::string &data);

// Number of open descriptors of this process.
int open_fd_count();

// ::ffff:127.0.0.1 with the given port: how callers give the library IPv4 destinations.
sockaddr_in6 mapped_loopback(uint16_t port);

// Process CPU time (user + system) in seconds.
double process_cpu_seconds();

}  // namespace zmr_test

#endif
