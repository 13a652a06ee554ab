// Cost of one delivered RTP packet from ingest through H.264 packetization and fan-out, with
// 1, 10 and 100 sessions made by real SETUP and PLAY over loopback, each measured against a
// plain loop of the same socket calls of the same sizes to the same destinations in the same
// run: UDP against sendmsg and against sendmmsg batches, interleaved TCP in direct and in copy
// mode against send; the same over UDP for Motion JPEG pictures (10 sessions); and H.265
// against H.264 over UDP (10 sessions each) with frames of the same sizes.
//
// An iteration pushes one group of pictures of the bundled clip (25 access units, one key
// frame) through zmr_rtsp_rtp_send and sends the same packets with the plain loop. Times are
// CPU times of the threads that send: for the library the whole process (the pushing thread,
// and in copy mode the connection threads that write the queues) less the thread that drains
// the TCP clients; for the plain loops their one thread. A last case measures the UDP fan-out
// to 100 sessions with and without a host thread that reads the statistics 1000 times a second.
#include <arpa/inet.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rtsp.h"
#include "figures.h"
#include "send_counts.h"
#include "zmr_rtsp_srv.h"

namespace zmr_bench {
void register_cycle_benchmarks();
void register_stall_benchmarks();
void drop_world();
}  // namespace zmr_bench

namespace {

using namespace zmr_bench;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "benchmark set-up failed: %s\n", what);
    exit(2);
}

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The next group of pictures to push; shared so that the stream stays continuous.
size_t next_gop = 0;
size_t take_gop() {
    const size_t first = next_gop * gop;
    next_gop = (next_gop + 1) % (lib().clip.aus.size() / gop);
    return first;
}

size_t gop_packets(size_t first) {
    size_t n = 0;
    for (size_t i = first; i < first + gop; ++i) n += packets().count[i];
    return n;
}

std::string setup_request(const std::string &url, const std::string &transport) {
    return "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n";
}

// DESCRIBE, SETUP with `transport`, PLAY of `url` (the H.264 channel's by default); false when
// a reply is not 200.
bool play(rtsp_conn &c, const std::string &transport, const std::string &url = lib().url) {
    std::string reply;
    if (!c.connect(lib().port) || c.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n") != 200 ||
        c.request(setup_request(url, transport), &reply) != 200)
        return false;
    return c.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + header_value(reply, "Session") +
                     "\r\nRange: npt=0.000-\r\n\r\n") == 200;
}

// The sessions of one benchmark case; only one exists at a time, because the fan-out walks
// every registered session and others would add to the cost measured.
struct world {
    virtual ~world() = default;
    int n = 0;
    bool udp = true;
    bool mjpeg = false;
    bool h265 = false;
};
std::unique_ptr<world> current;

// N UDP clients whose RTP and RTCP ports are sockets with the smallest receive buffer that
// nobody reads: the system drops what does not fit, for the library and the plain loop alike.
struct udp_world : world {
    struct client {
        int rtp = -1, rtcp = -1;
        uint16_t rtp_port = 0, rtcp_port = 0;
        rtsp_conn conn;
        int plain = -1;  // the plain loop's sending socket for this destination
        sockaddr_in6 dest{};
    };
    std::vector<std::unique_ptr<client>> clients;

    explicit udp_world(int count, bool motion_jpeg = false, bool on_h265 = false) {
        n = count;
        mjpeg = motion_jpeg;
        h265 = on_h265;
        const std::string &url = mjpeg ? lib().mjpeg_url : h265 ? lib().h265_url : lib().url;
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<client>();
            c->rtp = udp_socket_v4(&c->rtp_port, 1);
            c->rtcp = udp_socket_v4(&c->rtcp_port, 1);
            c->plain = udp_socket_dual();
            if (c->rtp < 0 || c->rtcp < 0 || c->plain < 0) fail("no UDP sockets");
            c->dest = mapped_loopback(c->rtp_port);
            if (!play(c->conn, "RTP/AVP;unicast;client_port=" + std::to_string(c->rtp_port) + "-" +
                                   std::to_string(c->rtcp_port),
                      url))
                fail("a UDP session does not play");
            clients.push_back(std::move(c));
        }
        // The sessions wait for a key frame; one group (or one picture) starts them all.
        if (mjpeg) {
            push_jpeg(0);
        } else if (h265) {
            for (size_t i = 0; i < gop; ++i) push_h265(i);
        } else {
            const size_t first = take_gop();
            for (size_t i = first; i < first + gop; ++i) push_au(i);
        }
        for (const auto &c : clients) {
            int queued = 0;
            if (ioctl(c->rtp, FIONREAD, &queued) != 0 || queued <= 0) fail("a UDP session receives nothing");
        }
    }
    ~udp_world() override {
        for (const auto &c : clients) {
            c->conn.request("TEARDOWN " + std::string(mjpeg ? lib().mjpeg_url : h265 ? lib().h265_url : lib().url) +
                            " RTSP/1.0\r\nCSeq: 9\r\n\r\n");
            c->conn.close();
            close(c->rtp);
            close(c->rtcp);
            close(c->plain);
        }
    }
};

// Counts the interleaved frames on one connection, whatever the reads cut them into, and
// checks that the RTP packets on channel 0 come in sequence: a duplicate or a gap would make
// the count of delivered packets (and the stream) wrong.
struct frame_counter {
    int fd = -1;
    bool library = false;
    unsigned char head[8] = {};  // '$', channel, length, and the first 4 bytes of the packet
    size_t head_have = 0;
    size_t skip = 0;
    // Written by the draining thread only; atomics because the benchmark thread reads them.
    std::atomic<uint64_t> rtp_frames{0};
    std::atomic<uint64_t> duplicates{0}, gaps{0};
    std::atomic<bool> broken{false};
    bool have_seq = false;
    uint16_t last_seq = 0;
    void frame_done() {
        if (head[1] != 0) return;
        rtp_frames.fetch_add(1, std::memory_order_relaxed);
        const uint16_t seq = static_cast<uint16_t>((head[6] << 8) | head[7]);
        if (have_seq && seq == last_seq)
            duplicates.fetch_add(1, std::memory_order_relaxed);
        else if (have_seq && seq != static_cast<uint16_t>(last_seq + 1))
            gaps.fetch_add(1, std::memory_order_relaxed);
        have_seq = true;
        last_seq = seq;
    }
    // Returns the RTP frames (channel 0) whose heads are in these bytes.
    uint64_t feed(const unsigned char *p, size_t n) {
        const uint64_t before = rtp_frames.load(std::memory_order_relaxed);
        while (n > 0 && !broken.load(std::memory_order_relaxed)) {
            if (skip > 0) {
                const size_t k = skip < n ? skip : n;
                skip -= k;
                p += k;
                n -= k;
                continue;
            }
            head[head_have++] = *p++;
            --n;
            if (head_have == 4) {
                if (head[0] != '$') {
                    broken = true;
                    break;
                }
                const size_t len = (static_cast<size_t>(head[2]) << 8) | head[3];
                if (len < 4) {
                    skip = len;
                    head_have = 0;
                }
            } else if (head_have == 8) {
                skip = ((static_cast<size_t>(head[2]) << 8) | head[3]) - 4;
                head_have = 0;
                frame_done();
            }
        }
        return rtp_frames.load(std::memory_order_relaxed) - before;
    }
};

// N interleaved clients of the library and N plain loopback connections, all drained by one
// thread that counts the frames they carry.
struct tcp_world : world {
    std::vector<std::unique_ptr<frame_counter>> counters;
    std::vector<int> library_fds, plain_send, plain_recv;
    int epoll_fd = -1;
    int wake[2] = {-1, -1};
    std::thread reader;
    clockid_t reader_clock{};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> library_frames{0}, plain_frames{0};
    // Guards nothing but the waits on `arrived`; the counters are atomics.
    std::mutex m;
    std::condition_variable arrived;

    explicit tcp_world(int count) {
        n = count;
        udp = false;
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0 || pipe(wake) != 0) fail("no epoll");
        add(wake[0], false);
        for (int i = 0; i < n; ++i) {
            rtsp_conn c;
            if (!play(c, "RTP/AVP/TCP;unicast;interleaved=0-1")) fail("an interleaved session does not play");
            frame_counter *fc = add(c.fd, true);
            if (!c.pending.empty()) library_frames += fc->feed(reinterpret_cast<const unsigned char *>(c.pending.data()), c.pending.size());
            library_fds.push_back(c.release());
        }
        uint16_t port = 0;
        const int listener = tcp_listener(&port, n);
        if (listener < 0) fail("no TCP listener");
        for (int i = 0; i < n; ++i) {
            const int client = tcp_connect(port);
            const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || server < 0) fail("no plain TCP connection");
            plain_recv.push_back(client);
            plain_send.push_back(server);
            add(client, false);
        }
        close(listener);
        reader = std::thread([this] { drain(); });
        pthread_getcpuclockid(reader.native_handle(), &reader_clock);
        // The connection threads hand the socket to the fan-out a moment after PLAY.
        const bool all = wait_until(
            [&] {
                const size_t first = take_gop();
                for (size_t i = first; i < first + gop; ++i) push_au(i);
                for (const auto &c : counters)
                    if (c->library && c->rtp_frames == 0) return false;
                return true;
            },
            std::chrono::seconds(5));
        if (!all) fail("an interleaved session receives nothing");
    }

    frame_counter *add(int fd, bool library) {
        auto fc = std::make_unique<frame_counter>();
        fc->fd = fd;
        fc->library = library;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = fc.get();
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
        counters.push_back(std::move(fc));
        return counters.back().get();
    }

    void drain() {
        std::vector<unsigned char> buf(256 * 1024);
        epoll_event events[64];
        while (!stop.load(std::memory_order_relaxed)) {
            const int k = epoll_wait(epoll_fd, events, 64, 200);
            bool progress = false;
            for (int i = 0; i < k; ++i) {
                auto *fc = static_cast<frame_counter *>(events[i].data.ptr);
                if (fc->fd == wake[0]) continue;
                const ssize_t got = recv(fc->fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got <= 0) {
                    if (got == 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fc->fd, nullptr);
                    continue;
                }
                const uint64_t frames = fc->feed(buf.data(), static_cast<size_t>(got));
                if (frames > 0) {
                    (fc->library ? library_frames : plain_frames).fetch_add(frames, std::memory_order_relaxed);
                    progress = true;
                }
            }
            if (progress) {
                // Taking the mutex orders the count before a waiter's check of it.
                std::lock_guard<std::mutex> g(m);
                arrived.notify_all();
            }
        }
    }

    // Waits until `counter` reaches `target`, or until nothing more has arrived for a while
    // (a session that stopped taking packets); the wait itself costs no CPU.
    void wait_for(std::atomic<uint64_t> &counter, uint64_t target) {
        std::unique_lock<std::mutex> g(m);
        uint64_t seen = counter.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seen < target && std::chrono::steady_clock::now() < deadline) {
            arrived.wait_for(g, std::chrono::milliseconds(100), [&] { return counter.load() >= target; });
            const uint64_t now = counter.load();
            if (now == seen) break;
            seen = now;
        }
    }

    // Waits until what earlier pushes sent has arrived, so that a run counts only its own.
    // Neither the library nor the plain loop turns Nagle's algorithm off, so the last frames
    // of a burst may wait for the peer's delayed acknowledgement (up to 40 ms on Linux).
    void quiesce() {
        uint64_t seen = library_frames.load() + plain_frames.load();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t now = library_frames.load() + plain_frames.load();
            if (now == seen) return;
            seen = now;
        }
    }

    bool broken() const {
        for (const auto &c : counters)
            if (c->broken) return true;
        return false;
    }
    // Duplicate and missing packets on the library's connections so far.
    uint64_t duplicates() const {
        uint64_t d = 0;
        for (const auto &c : counters)
            if (c->library) d += c->duplicates;
        return d;
    }
    uint64_t gaps() const {
        uint64_t g = 0;
        for (const auto &c : counters)
            if (c->library) g += c->gaps;
        return g;
    }

    ~tcp_world() override {
        stop = true;
        if (write(wake[1], "x", 1) < 0) {
        }
        reader.join();
        for (int fd : library_fds) close(fd);  // the library ends a session whose connection closes
        for (int fd : plain_send) close(fd);
        for (int fd : plain_recv) close(fd);
        close(epoll_fd);
        close(wake[0]);
        close(wake[1]);
    }
};

// N UDP sessions on the H.264 channel and N on the H.265 channel.
struct codec_pair_world : world {
    udp_world h264_sessions, h265_sessions;
    explicit codec_pair_world(int total) : h264_sessions(total / 2), h265_sessions(total / 2, false, true) {
        n = total;
        h265 = true;
    }
};

template <class W, class... Args>
W &enter(int n, bool udp, bool mjpeg, Args... args) {
    if (!current || current->n != n || current->udp != udp || current->mjpeg != mjpeg ||
        current->h265 != std::is_same<W, codec_pair_world>::value || registered_sessions() != n) {
        drop_world();
        current = std::make_unique<W>(n, args...);
    }
    return static_cast<W &>(*current);
}

// One sendmsg of the header and payload in `iov` to each client's port from its plain socket;
// false when a send fails.
bool send_to_each(udp_world &w, iovec (&iov)[2]) {
    bool ok = true;
    for (const auto &c : w.clients) {
        msghdr msg{};
        msg.msg_name = &c->dest;
        msg.msg_namelen = sizeof c->dest;
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ok &= sendmsg(c->plain, &msg, 0) >= 0;
    }
    return ok;
}

// Sends the packets of access units [first, first + gop) the way the library sends them: per
// packet and destination one sendmsg of a 12-byte header and the payload, from a dual-stack
// socket to the IPv4-mapped client port. Returns false when a send fails.
bool udp_plain_gop(udp_world &w, size_t first) {
    const clip_packets &cp = packets();
    static uint8_t header[12] = {0x80, 96};
    bool ok = true;
    for (size_t i = first; i < first + gop; ++i) {
        std::string &au = lib().clip.aus[i].data;
        size_t offset = 0;
        for (uint16_t size : cp.sizes[i]) {
            const size_t payload = size - sizeof header;
            if (offset + payload > au.size()) offset = 0;
            iovec iov[2] = {{header, sizeof header}, {&au[offset], payload}};
            offset += payload;
            ++header[3];
            ok &= send_to_each(w, iov);
        }
    }
    return ok;
}

// The first four bytes of a baseline's RTP header: version 2, payload type 96, sequence number
// `seq`; the timestamp and SSRC stay as they are.
void stub_rtp_header(uint8_t (&header)[12], uint16_t seq) {
    header[0] = 0x80;
    header[1] = 96;
    header[2] = static_cast<uint8_t>(seq >> 8);
    header[3] = static_cast<uint8_t>(seq);
}

// The same packets as udp_plain_gop, sent the way the library's fan-out batches them: per
// access unit and destination one sendmmsg of all its packets (at most 32 per call) from the
// destination's own socket. Returns false when a send fails.
bool udp_mmsg_gop(udp_world &w, size_t first) {
    constexpr size_t batch = 32;
    const clip_packets &cp = packets();
    static uint8_t headers[batch][12];
    static uint16_t seq = 0;
    iovec iov[batch][2];
    mmsghdr msgs[batch];
    bool ok = true;
    for (size_t i = first; i < first + gop; ++i) {
        std::string &au = lib().clip.aus[i].data;
        const std::vector<uint16_t> &sizes = cp.sizes[i];
        size_t offset = 0;
        for (size_t from = 0; from < sizes.size(); from += batch) {
            const size_t n = sizes.size() - from < batch ? sizes.size() - from : batch;
            for (size_t k = 0; k < n; ++k) {
                const size_t payload = sizes[from + k] - sizeof headers[k];
                if (offset + payload > au.size()) offset = 0;
                stub_rtp_header(headers[k], ++seq);
                iov[k][0] = {headers[k], sizeof headers[k]};
                iov[k][1] = {&au[offset], payload};
                offset += payload;
            }
            for (const auto &c : w.clients) {
                for (size_t k = 0; k < n; ++k) {
                    msgs[k] = mmsghdr{};
                    msgs[k].msg_hdr.msg_name = &c->dest;
                    msgs[k].msg_hdr.msg_namelen = sizeof c->dest;
                    msgs[k].msg_hdr.msg_iov = iov[k];
                    msgs[k].msg_hdr.msg_iovlen = 2;
                }
                ok &= sendmmsg(c->plain, msgs, static_cast<unsigned int>(n), 0) == static_cast<int>(n);
            }
        }
    }
    return ok;
}

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h, Linux 4.18
#endif

// The floor: the same datagrams as udp_plain_gop sent with the fewest system calls and passes
// through the kernel's send path that it allows. Each run of datagrams of one size (and one
// shorter behind it) of an access unit, up to 64 segments and 65507 bytes, is one segmented
// message per destination, and the messages of a whole access unit for every destination go
// in sendmmsg calls of up to 1024 messages from one socket. With `own_sockets` the floor keeps
// what a session's datagrams are bound to, their source port (a socket per destination, as
// the server port SETUP announces): each destination gets the messages of an access unit in
// one sendmmsg from its own socket. Returns false when a send fails.
bool udp_floor_gop(udp_world &w, size_t first, bool own_sockets) {
    constexpr size_t max_segments = 64, max_bytes = 65507, max_msgs = 1024, max_runs = 64;
    const clip_packets &cp = packets();
    static uint8_t headers[512][12];
    static uint16_t seq = 0;
    static iovec iov[1024];
    union control_space {
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
        cmsghdr align;
    };
    static control_space control[max_runs];
    static mmsghdr msgs[max_msgs];
    struct run {
        size_t first_iov, n_iov;
        bool segmented;
    };
    run runs[max_runs];
    const int fd = w.clients[0]->plain;
    bool ok = true;
    for (size_t i = first; i < first + gop; ++i) {
        std::string &au = lib().clip.aus[i].data;
        const std::vector<uint16_t> &sizes = cp.sizes[i];
        if (sizes.size() > 512) return false;
        size_t offset = 0, n_iov = 0, n_runs = 0;
        for (size_t k = 0; k < sizes.size();) {
            const size_t segment = sizes[k];
            const size_t limit = max_bytes / segment < max_segments ? max_bytes / segment : max_segments;
            size_t end = k + 1;
            while (end < sizes.size() && end - k < limit && sizes[end] == segment) ++end;
            if (end < sizes.size() && end - k < limit && sizes[end] < segment) ++end;
            if (n_runs == max_runs) return false;
            runs[n_runs] = {n_iov, 2 * (end - k), end - k > 1};
            if (runs[n_runs].segmented) {
                msghdr m{};
                m.msg_control = control[n_runs].bytes;
                m.msg_controllen = sizeof control[n_runs].bytes;
                cmsghdr *c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t size = static_cast<uint16_t>(segment);
                memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            ++n_runs;
            for (; k < end; ++k) {
                const size_t payload = sizes[k] - sizeof headers[k];
                if (offset + payload > au.size()) offset = 0;
                stub_rtp_header(headers[k], ++seq);
                iov[n_iov++] = {headers[k], sizeof headers[k]};
                iov[n_iov++] = {&au[offset], payload};
                offset += payload;
            }
        }
        size_t n_msgs = 0;
        const auto flush = [&](int from) {
            if (n_msgs == 0) return;
            ok &= sendmmsg(from, msgs, static_cast<unsigned int>(n_msgs), 0) == static_cast<int>(n_msgs);
            n_msgs = 0;
        };
        const auto add = [&](const udp_world::client &c, size_t r) {
            msghdr &m = msgs[n_msgs++].msg_hdr;
            m = msghdr{};
            m.msg_name = const_cast<sockaddr_in6 *>(&c.dest);
            m.msg_namelen = sizeof c.dest;
            m.msg_iov = &iov[runs[r].first_iov];
            m.msg_iovlen = runs[r].n_iov;
            if (runs[r].segmented) {
                m.msg_control = control[r].bytes;
                m.msg_controllen = sizeof control[r].bytes;
            }
        };
        if (own_sockets) {
            for (const auto &c : w.clients) {
                for (size_t r = 0; r < n_runs; ++r) add(*c, r);
                flush(c->plain);
            }
            continue;
        }
        for (size_t r = 0; r < n_runs; ++r) {
            for (const auto &c : w.clients) {
                add(*c, r);
                if (n_msgs == max_msgs) flush(fd);
            }
        }
        flush(fd);
    }
    return ok;
}

// Pushes the group of pictures from access unit `first` on through the library; the CPU
// seconds of the whole process that took.
double push_gop(benchmark::State &state, size_t first) {
    const double t0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (size_t i = first; i < first + gop; ++i)
        if (push_au(i) != 0) state.SkipWithError("zmr_rtsp_rtp_send failed");
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - t0;
}

// Each iteration pushes one group of pictures through the library and then sends the same
// packets with the two plain loops, so that the machine's changing load hits all alike.
void udp_fanout(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    udp_world &w = enter<udp_world>(n, true, false);
    figures f;
    for (auto _ : state) {
        const size_t first = take_gop();
        const uint64_t count = gop_packets(first) * static_cast<uint64_t>(n);
        const send_counts s0 = sends_so_far();
        const double pushed = push_gop(state, first);
        const send_counts s1 = sends_so_far();
        const double p0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        if (!udp_plain_gop(w, first)) state.SkipWithError("sendmsg failed");
        const double p1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        if (!udp_mmsg_gop(w, first)) state.SkipWithError("sendmmsg failed");
        const double m1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const send_counts s2 = sends_so_far();
        if (!udp_floor_gop(w, first, false)) state.SkipWithError("segmented sendmmsg failed");
        const double f1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const send_counts s3 = sends_so_far();
        if (!udp_floor_gop(w, first, true)) state.SkipWithError("segmented sendmmsg failed");
        const double o1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const send_counts s4 = sends_so_far();
        f.library.add(pushed, count);
        f.plain.add(p1 - p0, count);
        f.mmsg.add(m1 - p1, count);
        f.floor.add(f1 - m1, count);
        f.floor_own.add(o1 - f1, count);
        f.library_calls += s1.calls - s0.calls;
        f.library_messages += s1.messages - s0.messages;
        f.floor_calls += s3.calls - s2.calls;
        f.floor_messages += s3.messages - s2.messages;
        f.floor_own_calls += s4.calls - s3.calls;
        state.SetIterationTime(pushed + o1 - p0);
    }
    // The sinks are never read: delivery is counted from the captured packet sizes.
    f.delivered = 1;
    f.report(state);
}

// Pictures of the MJPEG clip per iteration (one second at 25 pictures per second).
constexpr size_t jpeg_pictures = 25;

// The packets of MJPEG pictures [first, first + count), sized as the generic sender cuts them,
// with one sendmsg per packet and destination like udp_plain_gop. Returns false when a send
// fails.
bool udp_plain_jpegs(udp_world &w, size_t first, size_t count) {
    static uint8_t header[12 + 8] = {0x80, 26};
    bool ok = true;
    for (size_t i = first; i < first + count; ++i) {
        std::string &scan = lib().mjpeg[i % lib().mjpeg.size()];
        size_t offset = 0;
        for (uint16_t size : jpeg_packet_sizes(scan.size())) {
            const size_t payload = size - sizeof header;
            iovec iov[2] = {{header, sizeof header}, {&scan[offset], payload}};
            offset += payload;
            ++header[3];
            ok &= send_to_each(w, iov);
        }
    }
    return ok;
}

// Each iteration pushes a second of MJPEG pictures through the library (the generic sender,
// 5 to 6 packets per picture) and sends the same packets with the plain loop.
void udp_mjpeg_fanout(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    udp_world &w = enter<udp_world>(n, true, true, true);
    static size_t next = 0;
    figures f;
    for (auto _ : state) {
        const size_t first = next;
        next += jpeg_pictures;
        uint64_t count = 0;
        for (size_t i = first; i < first + jpeg_pictures; ++i)
            count += jpeg_packet_sizes(lib().mjpeg[i % lib().mjpeg.size()].size()).size();
        count *= static_cast<uint64_t>(n);
        const send_counts s0 = sends_so_far();
        const double l0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        for (size_t i = first; i < first + jpeg_pictures; ++i)
            if (push_jpeg(i) != 0) state.SkipWithError("zmr_rtsp_rtp_send failed");
        const double l1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const send_counts s1 = sends_so_far();
        f.library_calls += s1.calls - s0.calls;
        f.library_messages += s1.messages - s0.messages;
        const double p0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        if (!udp_plain_jpegs(w, first, jpeg_pictures)) state.SkipWithError("sendmsg failed");
        const double p1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        f.library.add(l1 - l0, count);
        f.plain.add(p1 - p0, count);
        state.SetIterationTime(l1 - l0 + p1 - p0);
    }
    f.delivered = 1;
    f.report(state);
}

// The bench library's H.265 channel.
constexpr int h265_channel = 5;

// RTP packets the library handed to its transports on channel ch, over all its sessions.
uint64_t packets_sent(int ch) {
    zmr_rtsp_ch_stats_t stats[6];
    unsigned int count = 0;
    if (zmr_rtsp_get_channel_stats(stats, 6, &count) != 0 || count <= static_cast<unsigned int>(ch)) return 0;
    return stats[ch].packets_sent;
}

// Each iteration pushes one group of pictures to n sessions of the H.264 channel and the same
// group in H.265 form to n sessions of the H.265 channel, in alternating order. "library" is
// the H.265 cost per delivered packet, "plain" the H.264 one: the ratio is their quotient.
void h265_against_h264(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    enter<codec_pair_world>(2 * n, true, false);
    figures f;
    bool h265_first = false;
    for (auto _ : state) {
        const size_t first = take_gop();
        double spent = 0;
        for (int pass = 0; pass < 2; ++pass) {
            const bool h265 = (pass == 0) == h265_first;
            const uint64_t before = packets_sent(h265 ? h265_channel : 0);
            const double t0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
            for (size_t i = first; i < first + gop; ++i)
                if ((h265 ? push_h265(i) : push_au(i)) != 0) state.SkipWithError("zmr_rtsp_rtp_send failed");
            const double t = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - t0;
            (h265 ? f.library : f.plain).add(t, packets_sent(h265 ? h265_channel : 0) - before);
            spent += t;
        }
        h265_first = !h265_first;
        state.SetIterationTime(spent);
    }
    f.report(state);
}

// A host thread that reads the channel and connection statistics 1000 times a second while
// it runs, and blocks (costing nothing) while it is paused.
class stats_reader {
public:
    stats_reader() : thread_([this] { run(); }) {}
    ~stats_reader() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    stats_reader(const stats_reader &) = delete;
    stats_reader &operator=(const stats_reader &) = delete;
    void set_running(bool on) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = on;
        }
        wake_.notify_all();
    }
    uint64_t reads() const { return reads_.load(); }

private:
    void run() {
        std::vector<zmr_rtsp_ch_stats_t> channels(4);
        std::vector<zmr_rtsp_conn_stats_t> conns(256);
        auto next = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (!running_) {
                wake_.wait(lock, [this] { return stop_ || running_; });
                next = std::chrono::steady_clock::now();
                continue;
            }
            lock.unlock();
            unsigned int count = 0;
            zmr_rtsp_get_channel_stats(channels.data(), static_cast<unsigned int>(channels.size()), &count);
            zmr_rtsp_get_connection_stats(conns.data(), static_cast<unsigned int>(conns.size()), &count);
            reads_.fetch_add(1, std::memory_order_relaxed);
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool stop_ = false;
    std::atomic<uint64_t> reads_{0};
    std::thread thread_;
};

// The UDP fan-out's figure (CPU of the whole process per packet) with a statistics reader at
// 1 kHz and without, one group of pictures each per iteration, in alternating order. The
// reader's own CPU counts in the figure with it.
void udp_fanout_with_stats_reader(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    enter<udp_world>(n, true, false);
    stats_reader reader;
    figures f;
    bool reader_first = false;
    for (auto _ : state) {
        double spent = 0;
        for (int pass = 0; pass < 2; ++pass) {
            const bool with_reader = (pass == 0) == reader_first;
            reader.set_running(with_reader);
            const size_t first = take_gop();
            const uint64_t count = gop_packets(first) * static_cast<uint64_t>(n);
            const double pushed = push_gop(state, first);
            (with_reader ? f.library : f.plain).add(pushed, count);
            spent += pushed;
        }
        reader.set_running(false);
        reader_first = !reader_first;
        state.SetIterationTime(spent);
    }
    if (reader.reads() == 0) state.SkipWithError("the statistics reader did not run");
    f.report(state);
}

// Sends the frames ('$', channel, length, packet) of access units [first, first + gop) with
// one send per packet and connection.
bool tcp_plain_gop(tcp_world &w, size_t first) {
    static std::vector<unsigned char> frame = [] {
        std::vector<unsigned char> f(4 + 2048, 0x5A);
        f[0] = '$';
        f[1] = 0;
        f[4] = 0x80;
        f[5] = 96;
        return f;
    }();
    static uint16_t seq = 0;
    bool ok = true;
    for (size_t i = first; i < first + gop; ++i) {
        for (uint16_t size : packets().sizes[i]) {
            frame[2] = static_cast<unsigned char>(size >> 8);
            frame[3] = static_cast<unsigned char>(size & 0xFF);
            ++seq;
            frame[6] = static_cast<unsigned char>(seq >> 8);
            frame[7] = static_cast<unsigned char>(seq & 0xFF);
            for (int fd : w.plain_send) ok &= send(fd, frame.data(), 4u + size, MSG_NOSIGNAL) == 4 + size;
        }
    }
    return ok;
}

// Each iteration pushes one group of pictures in direct mode, the same group again in copy
// mode, and sends its packets with the plain loop; each part ends when its frames have
// arrived. Library times are the whole process's CPU time less the draining thread's.
void tcp_fanout(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    tcp_world &w = enter<tcp_world>(n, false, false);
    w.quiesce();
    const uint64_t duplicates = w.duplicates(), gaps = w.gaps();
    figures f;
    uint64_t offered = 0, copied = 0;
    auto library_cpu = [&w] { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(w.reader_clock); };
    for (auto _ : state) {
        const size_t first = take_gop();
        const uint64_t count = gop_packets(first) * static_cast<uint64_t>(n);
        double spent = 0;
        for (int copy = 0; copy < 2; ++copy) {
            zmr_set_rtsp_tcp_mode(copy);
            // A group goes in far faster than real time, with a second of timestamps. The
            // connection threads look at their queues every 10 ms in copy mode but wait up to
            // half a second in direct mode: they are given the time to see the switch first,
            // or the queues' half-second lag rule would shed what the burst queued meanwhile.
            if (copy) std::this_thread::sleep_for(std::chrono::milliseconds(600));
            const uint64_t before = w.library_frames.load();
            const send_counts s0 = sends_so_far();
            const double c0 = library_cpu();
            for (size_t i = first; i < first + gop; ++i)
                if (push_au(i) != 0) state.SkipWithError("zmr_rtsp_rtp_send failed");
            w.wait_for(w.library_frames, before + count);
            const double c1 = library_cpu();
            const send_counts s1 = sends_so_far();
            const uint64_t got = w.library_frames.load() - before;
            (copy ? f.copy : f.library).add(c1 - c0, got);
            (copy ? f.copy_calls : f.library_calls) += s1.calls - s0.calls;
            if (!copy) f.library_messages += s1.messages - s0.messages;
            if (copy) copied += got;
            spent += c1 - c0;
        }
        zmr_set_rtsp_tcp_mode(0);
        offered += count;
        const uint64_t before = w.plain_frames.load();
        const double p0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        if (!tcp_plain_gop(w, first)) state.SkipWithError("send failed");
        w.wait_for(w.plain_frames, before + count);
        const double p1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        f.plain.add(p1 - p0, w.plain_frames.load() - before);
        state.SetIterationTime(spent + p1 - p0);
    }
    if (w.broken()) state.SkipWithError("an interleaved stream lost its framing");
    f.delivered = offered ? static_cast<double>(copied) / static_cast<double>(offered) : 0;
    f.duplicates = static_cast<double>(w.duplicates() - duplicates);
    f.gaps = static_cast<double>(w.gaps() - gaps);
    f.report(state);
}

}  // namespace

namespace zmr_bench {
void drop_world() {
    if (!current) return;
    current.reset();
    if (!wait_until([] { return registered_sessions() == 0; }, std::chrono::seconds(10)))
        fail("sessions not released");
}
}  // namespace zmr_bench

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    packets();
    // Iteration counts are fixed (about 0.1 to 0.3 s of CPU per repetition): the TCP cases wait
    // for their frames to arrive and for each switch to copy mode to be seen, and a count chosen
    // by CPU time alone would make the wall-clock time of a run unpredictable.
    for (int n : {1, 10, 100})
        benchmark::RegisterBenchmark("udp", udp_fanout)->Arg(n)->UseManualTime()->Iterations(n == 1 ? 300 : n == 10 ? 40 : 6);
    benchmark::RegisterBenchmark("mjpeg_udp", udp_mjpeg_fanout)->Arg(10)->UseManualTime()->Iterations(40);
    benchmark::RegisterBenchmark("h265_udp", h265_against_h264)->Arg(10)->UseManualTime()->Iterations(40);
    for (int n : {1, 10, 100})
        benchmark::RegisterBenchmark("tcp", tcp_fanout)->Arg(n)->UseManualTime()->Iterations(n == 1 ? 12 : n == 10 ? 6 : 3);
    benchmark::RegisterBenchmark("udp_stats", udp_fanout_with_stats_reader)->Arg(100)->UseManualTime()->Iterations(20);
    register_cycle_benchmarks();
    register_stall_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    drop_world();
    benchmark::Shutdown();
    return 0;
}
