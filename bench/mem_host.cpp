// A host for the memory benchmark: links the shared library as a camera's firmware does,
// serves the bundled clip on "/bench" at 25 fps and answers commands on standard input:
//   stat  -> "<registered sessions> <RTP sessions> <plays> <VmRSS kB> <VmSize kB> <threads>"
//   quit  -> stops the library and exits
// It prints "ready <port>" once the library listens.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/client_list.h"
#include "support/h264_clip.h"
#include "support/net.h"
#include "zmr_rtsp_srv.h"

namespace {

constexpr unsigned int max_connections = 300;

std::atomic<int> rtp_sessions{0};
std::atomic<int> plays{0};

// -1 says that a client started playing; other values are the channel's RTP session count.
void session_list_changed(const int, int n_session, void *) {
    if (n_session < 0)
        plays.fetch_add(1);
    else
        rtp_sessions.store(n_session);
}

// kB values of "VmRSS:", "VmSize:" and the "Threads:" count of /proc/self/status.
void status(long *rss, long *size, long *threads) {
    *rss = *size = *threads = -1;
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) *rss = strtol(line + 6, nullptr, 10);
        if (strncmp(line, "VmSize:", 7) == 0) *size = strtol(line + 7, nullptr, 10);
        if (strncmp(line, "Threads:", 8) == 0) *threads = strtol(line + 8, nullptr, 10);
    }
    fclose(f);
}

}  // namespace

int main() {
    zmr_test::h264_clip clip = zmr_test::bundled_clip();
    if (!clip.ok()) {
        fprintf(stderr, "cannot read the bundled clip\n");
        return 2;
    }
    RTSP_server_log_level = 4;
    RTSP_server_log_output = 0;
    zmr_rtsp_ch_params_t channel = clip.channel("/bench");
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        zmr_rtsp_srv_params_t p{};
        p.channel_number = 1;
        p.channels = &channel;
        p.rtsp_port = zmr_test::free_tcp_port();
        p.max_connections = max_connections;
        p.session_list_changed = session_list_changed;
        if (zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION) == 0)
            port = p.rtsp_port;
        else
            zmr_rtsp_srv_term2(5);
    }
    if (port == 0) {
        fprintf(stderr, "the library does not start\n");
        return 2;
    }
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        uint32_t ts = 0;
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; !stop.load(); i = (i + 1) % clip.aus.size(), ts += 3600) {
            zmr_test::access_unit &au = clip.aus[i];
            zmr_rtsp_rtp_send(0, 1, au.data.data(), static_cast<int>(au.data.size()), ts, 500, au.key ? 1 : 0);
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    });
    printf("ready %u\n", port);
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        if (strncmp(line, "stat", 4) == 0) {
            long rss, size, threads;
            status(&rss, &size, &threads);
            printf("%d %d %d %ld %ld %ld\n", zmr_test::listed_sessions(max_connections), rtp_sessions.load(),
                   plays.load(), rss, size, threads);
            fflush(stdout);
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
    stop = true;
    pusher.join();
    return zmr_rtsp_srv_term2(5) == 0 ? 0 : 1;
}
