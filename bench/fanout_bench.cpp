// Cost of one delivered RTP packet through the library's send path, each measured against a
// plain loop of the same socket calls in the same run: UDP fan-out to 1, 10 and 100 sessions,
// and interleaved TCP delivery in direct and copy mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "rtp/rtp_async.h"
#include "rtp/rtsp_send.h"
#include "rtp/socket.h"
#include "rtsp/rtp_sessions.h"
#include "rtsp/rtsp.h"
#include "runtime/guards.h"

namespace {

constexpr size_t payload_size = 1400;

rtp_media_t make_media() {
    rtp_media_t m{};
    m.payload = 96;
    m.timescale = 90000;
    return m;
}

// A registered, playing session; its ring (for copy mode) lives behind it as SETUP lays it out.
struct session {
    char *raw = nullptr;
    rtp_session_list_item_t *item = nullptr;
    session(rtp_media_t *media, uint32_t ssrc, size_t ring) {
        raw = static_cast<char *>(calloc(1, sizeof(rtp_session_list_item_t) + ring));
        item = reinterpret_cast<rtp_session_list_item_t *>(raw);
        item->media = media;
        item->session.ssrc = htonl(ssrc);
        item->session.socket_rtp = -1;
        item->ref_count = 1;
        item->acount = 1;
        irb_init(&item->rtp_async_data.buffer, ring ? raw + sizeof(rtp_session_list_item_t) : nullptr, ring);
        rtp_sessions_list_insert(item);
    }
    ~session() {
        rtp_sessions_list_delete(item);
        if (item->session.socket_rtp >= 0 && item->rtsp_owner == nullptr) close(item->session.socket_rtp);
        free(raw);
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;
};

// A UDP sink on 127.0.0.1 that nobody reads: datagrams beyond its buffer are dropped by the
// system, which costs the library's path and the plain loop alike.
struct udp_sink {
    int fd;
    sockaddr_in6 endpoint{};
    udp_sink() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        endpoint.sin6_family = AF_INET6;
        endpoint.sin6_port = a.sin_port;
        endpoint.sin6_addr.s6_addr[10] = 0xFF;
        endpoint.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&endpoint.sin6_addr.s6_addr[12], &a.sin_addr, 4);
    }
    ~udp_sink() { close(fd); }
};

// N UDP sessions of one track, each with its own RTP socket pair, all sending to one sink.
struct udp_setup {
    rtp_media_t media = make_media();
    udp_sink sink;
    std::vector<std::unique_ptr<session>> sessions;
    std::vector<int> rtcp;
    explicit udp_setup(int n) {
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<session>(&media, 0x1000u + static_cast<uint32_t>(i), 0);
            int rtp_fd = -1, rtcp_fd = -1;
            char err[128];
            if (rtp_sock_open_rtp_pair(&rtp_fd, &rtcp_fd, 0, nullptr, err, sizeof err) < 0) abort();
            s->item->session.socket_rtp = rtp_fd;
            s->item->session.rtp_endpoint = sink.endpoint;
            rtcp.push_back(rtcp_fd);
            sessions.push_back(std::move(s));
        }
    }
    ~udp_setup() {
        sessions.clear();
        for (int fd : rtcp) close(fd);
    }
};

void BM_FanoutUdp(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    udp_setup setup(n);
    std::vector<char> payload(payload_size, 0x5A);
    iovec piece{payload.data(), payload.size()};
    uint32_t ts = 0;
    for (auto _ : state) {
        if (rtp_send_packet(&setup.media, &piece, 1, ts += 3000, 4096, true, 0) != 0) state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The same sendmsg calls without the library: one header and one payload piece per session.
void BM_PlainUdp(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    udp_setup setup(n);
    std::vector<char> payload(payload_size, 0x5A);
    uint8_t header[12] = {0x80, 0xE0};
    iovec iov[2] = {{header, sizeof header}, {payload.data(), payload.size()}};
    for (auto _ : state) {
        for (const auto &s : setup.sessions) {
            msghdr msg{};
            msg.msg_name = &s->item->session.rtp_endpoint;
            msg.msg_namelen = sizeof(sockaddr_in6);
            msg.msg_iov = iov;
            msg.msg_iovlen = 2;
            if (sendmsg(s->item->session.socket_rtp, &msg, 0) < 0) state.SkipWithError("sendmsg failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// A TCP connection on loopback whose client side a thread reads and discards.
struct tcp_setup {
    int server = -1;
    int client = -1;
    std::atomic<bool> stop{false};
    std::thread reader;
    tcp_setup() {
        const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd, 1);
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
        server = accept(lfd, nullptr, nullptr);
        close(lfd);
        reader = std::thread([this] {
            std::vector<char> buf(1 << 16);
            while (!stop.load(std::memory_order_relaxed)) {
                pollfd p{client, POLLIN, 0};
                if (poll(&p, 1, 100) > 0 && recv(client, buf.data(), buf.size(), 0) <= 0) break;
            }
        });
    }
    ~tcp_setup() {
        stop = true;
        shutdown(server, SHUT_RDWR);
        reader.join();
        close(server);
        close(client);
    }
};

void interleaved(benchmark::State &state, int copy) {
    tcp_setup tcp;
    rtp_media_t media = make_media();
    rtsp_session_list_item_t owner{};
    owner.session.connection_mode = RTSP_CONN_MODE_INTERLEAVED;
    owner.session.tcp_socket = tcp.server;
    session s(&media, 0x2000, 256 * 1024);
    s.item->rtsp_owner = &owner;
    s.item->session.socket_rtp = tcp.server;
    rtsp_send_set_tcp_mode(copy);
    std::vector<char> payload(payload_size, 0x5A);
    iovec piece{payload.data(), payload.size()};
    uint32_t ts = 0;
    for (auto _ : state) {
        if (rtp_send_packet(&media, &piece, 1, ts += 3000, 4096, true, 0) != 0) state.SkipWithError("send failed");
        // Copy mode: the connection thread's share, writing the queued record.
        if (copy && rtp_send_async(tcp.server, s.item) <= 0) state.SkipWithError("async send failed");
    }
    rtsp_send_set_tcp_mode(0);
    state.SetItemsProcessed(state.iterations());
}

void BM_InterleavedDirect(benchmark::State &state) { interleaved(state, 0); }
void BM_InterleavedCopy(benchmark::State &state) { interleaved(state, 1); }

// The same frame written with one plain send per packet.
void BM_PlainTcp(benchmark::State &state) {
    tcp_setup tcp;
    std::vector<char> frame(4 + 12 + payload_size, 0x5A);
    frame[0] = '$';
    frame[1] = 0;
    frame[2] = static_cast<char>((12 + payload_size) >> 8);
    frame[3] = static_cast<char>((12 + payload_size) & 0xFF);
    for (auto _ : state) {
        if (send(tcp.server, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FanoutUdp)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_PlainUdp)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_InterleavedDirect);
BENCHMARK(BM_InterleavedCopy);
BENCHMARK(BM_PlainTcp);

}  // namespace

BENCHMARK_MAIN();
