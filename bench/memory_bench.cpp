// Memory per playing client: a host process (zmr_bench_host, linked to the shared library)
// serves the clip; the load client zmr_load plays 50 clients and then 50 more against it, over
// UDP and over interleaved TCP, and the host's VmRSS and VmSize are read with 0, 50 and 100
// clients playing. Prints one line per point:
//   memory <udp|tcp> <clients> <VmRSS kB> <VmSize kB> <threads>
// and "load <udp|tcp> <exit status> <exit status>" for the two load clients.
// With a peer server's command line behind (run with "--port N" appended; it prints a line
// starting "listening on" once it listens, and serves /video), the same load runs against
// it in the same run, and its points are printed as "peer-memory ..." and "peer-load ...".
// Its clients count as playing once the peer holds a connection for each of them and the
// clients have received media for two seconds.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace {

struct sample {
    int registered = 0, rtp_sessions = 0, plays = 0;
    long rss = 0, size = 0, threads = 0;
};

// The median of seven readings a tenth of a second apart, VmRSS and VmSize each on its own
// (they move with the socket buffers and the allocator's caches while the clients play).
template <typename Read>
sample median_reading(Read read) {
    std::vector<sample> v;
    for (int i = 0; i < 7; ++i) {
        v.push_back(read());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(v.begin(), v.end(), [](const sample &a, const sample &b) { return a.rss < b.rss; });
    sample m = v[v.size() / 2];
    std::sort(v.begin(), v.end(), [](const sample &a, const sample &b) { return a.size < b.size; });
    m.size = v[v.size() / 2].size;
    return m;
}

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "memory benchmark failed: %s\n", what);
    exit(2);
}

pid_t spawn(const std::vector<std::string> &argv, int in_fd, int out_fd) {
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class host {
public:
    explicit host(const char *binary) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) fail("pipe");
        pid_ = spawn({binary}, to[0], from[1]);
        close(to[0]);
        close(from[1]);
        in_ = fdopen(to[1], "w");
        out_ = fdopen(from[0], "r");
        char line[128];
        unsigned int port = 0;
        if (fgets(line, sizeof line, out_) == nullptr || sscanf(line, "ready %u", &port) != 1) fail("host did not start");
        port_ = static_cast<uint16_t>(port);
    }
    ~host() {
        fputs("quit\n", in_);
        fflush(in_);
        fclose(in_);
        wait_exit(pid_);
        fclose(out_);
    }
    uint16_t port() const { return port_; }
    sample stat() {
        fputs("stat\n", in_);
        fflush(in_);
        char line[256];
        sample s;
        if (fgets(line, sizeof line, out_) == nullptr ||
            sscanf(line, "%d %d %d %ld %ld %ld", &s.registered, &s.rtp_sessions, &s.plays, &s.rss, &s.size, &s.threads) != 6)
            fail("host does not answer");
        return s;
    }
    // The host's figures once they settle.
    sample settled() {
        return median_reading([this] { return stat(); });
    }
    // Waits until `clients` connections are registered, each with its RTP session, and all
    // of them have played since the start.
    bool wait_playing(int clients, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const sample s = stat();
            if (s.registered >= clients && s.rtp_sessions >= clients && s.plays >= clients) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    uint16_t port_ = 0;
};

void print(const char *transport, int clients, const sample &s, const char *what = "memory") {
    printf("%s %s %d %ld %ld %ld\n", what, transport, clients, s.rss, s.size, s.threads);
    fflush(stdout);
}

// VmRSS, VmSize (kB) and the thread count of another process.
sample process_status(pid_t pid) {
    sample s;
    s.rss = s.size = s.threads = -1;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return s;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) s.rss = strtol(line + 6, nullptr, 10);
        if (strncmp(line, "VmSize:", 7) == 0) s.size = strtol(line + 7, nullptr, 10);
        if (strncmp(line, "Threads:", 8) == 0) s.threads = strtol(line + 8, nullptr, 10);
    }
    fclose(f);
    return s;
}

// Sockets the process holds.
int socket_count(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    char target[64];
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        const std::string fd = dir + "/" + e->d_name;
        const ssize_t len = readlink(fd.c_str(), target, sizeof target - 1);
        if (len > 0 && strncmp(target, "socket:", 7) == 0) ++n;
    }
    closedir(d);
    return n;
}

// A peer server started from its command line, measured from outside.
class peer {
public:
    explicit peer(std::vector<std::string> argv) {
        port_ = zmr_test::free_tcp_port();
        argv.push_back("--port");
        argv.push_back(std::to_string(port_));
        int from[2];
        if (pipe(from) != 0) fail("pipe");
        pid_ = spawn(argv, -1, from[1]);
        close(from[1]);
        out_ = fdopen(from[0], "r");
        char line[256];
        while (fgets(line, sizeof line, out_) != nullptr)
            if (strncmp(line, "listening on", 12) == 0) return;
        fail("the peer server did not start");
    }
    ~peer() {
        kill(pid_, SIGTERM);
        wait_exit(pid_);
        fclose(out_);
    }
    uint16_t port() const { return port_; }
    sample settled() const {
        return median_reading([this] { return process_status(pid_); });
    }
    // Waits until the peer holds `more` sockets more than `base`, then two seconds of media.
    bool wait_connections(int base, int more, std::chrono::seconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (socket_count(pid_) >= base + more) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int sockets() const { return socket_count(pid_); }

private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    uint16_t port_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <zmr_bench_host> <zmr_load> [peer server command...]\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> peer_command(argv + 3, argv + argc);
    signal(SIGPIPE, SIG_IGN);
    const int devnull = open("/dev/null", O_WRONLY);
    for (const char *transport : {"udp", "tcp"}) {
        host h(argv[1]);
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(h.port()) + "/bench";
        // A second of pushing with nobody watching, so the pusher's and allocator's first
        // pages are in the baseline.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        print(transport, 0, h.settled());
        auto load = [&](const char *duration) {
            return spawn({argv[2], "--clients", "50", "--transport", transport, "--duration", duration, "--no-options",
                          url},
                         -1, devnull);
        };
        const pid_t first = load("13");
        // Playing connections give their request buffers' pages back a second or two after
        // their last request: the points are taken once they have settled.
        if (!h.wait_playing(50, std::chrono::seconds(15))) fail("50 clients do not play");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        print(transport, 50, h.settled());
        const pid_t second = load("7");
        if (!h.wait_playing(100, std::chrono::seconds(15))) fail("100 clients do not play");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        print(transport, 100, h.settled());
        const int rc1 = wait_exit(first), rc2 = wait_exit(second);
        printf("load %s %d %d\n", transport, rc1, rc2);
        fflush(stdout);
    }
    if (peer_command.empty()) {
        close(devnull);
        return 0;
    }
    // The same load against the peer server.
    for (const char *transport : {"udp", "tcp"}) {
        peer p(peer_command);
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(p.port()) + "/video";
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int base = p.sockets();
        print(transport, 0, p.settled(), "peer-memory");
        auto load = [&](const char *duration) {
            return spawn({argv[2], "--clients", "50", "--transport", transport, "--duration", duration, "--no-options",
                          url},
                         -1, devnull);
        };
        const pid_t first = load("10");
        if (!p.wait_connections(base, 50, std::chrono::seconds(15))) fail("50 clients do not play on the peer");
        print(transport, 50, p.settled(), "peer-memory");
        const pid_t second = load("6");
        if (!p.wait_connections(base, 100, std::chrono::seconds(15))) fail("100 clients do not play on the peer");
        print(transport, 100, p.settled(), "peer-memory");
        const int rc1 = wait_exit(first), rc2 = wait_exit(second);
        printf("peer-load %s %d %d\n", transport, rc1, rc2);
        fflush(stdout);
    }
    close(devnull);
    return 0;
}
