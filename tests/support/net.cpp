// Loopback sockets for tests.
#include "support/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>

namespace zmr_test {

// Gives tests small helpers over sockets, poll and /proc that keep no state between calls. The
// helpers that can fail report it through the return value (0, -1 or false) and leave the test to
// decide what that means. Descriptors opened here are closed before the helper returns, except the
// one connect_tcp hands out, which the caller must close. The two waiting helpers measure against
// a steady_clock deadline, so a change of the wall clock does not stretch or cut a wait.
sockaddr_in6 mapped_loopback(uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr.s6_addr[10] = 0xFF;
    a.sin6_addr.s6_addr[11] = 0xFF;
    a.sin6_addr.s6_addr[12] = 127;
    a.sin6_addr.s6_addr[15] = 1;
    return a;
}

// Port 0 lets the kernel choose, and getsockname reads the choice back; 0 comes back when a step
// fails. Nothing reserves the port after the close, so the caller should bind it soon.
uint16_t free_tcp_port() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin6_port);
    close(fd);
    return port;
}

int connect_tcp(uint16_t port, bool ipv6) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        // One last look after the deadline, so that a condition that came true during the final
        // sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool peer_closed(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, POLLIN, 0};
        // The cast cuts fractions, so 0.4 ms left becomes 0 and poll would return at once and
        // spin; the added 1 makes it really wait.
        const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0) return true;
        if (ready == 0) continue;
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return true;
    }
}

bool send_all(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. send may accept only part of the data, hence the loop.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

int open_fd_count() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    // With only descriptors 0, 1 and 2 open, the listing has six entries and the result is 3.
    return count - 3;  // ".", ".." and the directory's own descriptor
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace zmr_test
