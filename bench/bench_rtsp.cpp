// The library under benchmark, a blocking loopback RTSP client and the clip's packet sizes.
#include "bench_rtsp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "support/client_list.h"
#include "support/h265_clip.h"
#include "support/media_samples.h"
#include "zmr_rtsp_srv.h"

namespace zmr_bench {
namespace {

// Ends the process with status 2. Being noreturn, it lets the set-up code below use a descriptor
// or reply without a further check after a failure branch.
[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "benchmark set-up failed: %s\n", what);
    exit(2);
}

// Used both as the server's connection limit and as the bound handed to listed_sessions, so the
// two stay in step.
constexpr unsigned int max_connections = 400;
// Budget for the whole reply to one request, counted from the end of sending, not for each poll.
constexpr auto reply_timeout = std::chrono::seconds(5);

// Binds a listener to a port the kernel picks, then closes it and returns the number. Another
// process may take the port before the server binds it, which is why lib() tries several times.
uint16_t free_port() {
    uint16_t port = 0;
    const int fd = tcp_listener(&port, 1);
    if (fd < 0) fail("no free TCP port");
    ::close(fd);
    return port;
}

}  // namespace

// The first call loads the clips and starts the server; later calls return the same object, which
// is never deleted. The set-up must not call lib() itself, directly or through the push functions,
// because the static is still being initialised.
library &lib() {
    static library *l = [] {
        auto *l = new library;
        l->clip = zmr_test::bundled_clip();
        if (!l->clip.ok()) fail("cannot read the bundled clip");
        if (l->clip.aus.size() % gop != 0 || !l->clip.aus[0].key) fail("the clip is not whole groups of pictures");
        // Warnings and errors only: a camera does not run with debug logging, and request
        // traces on standard error would be part of what the cycle benchmark measures.
        RTSP_server_log_level = 4;
        RTSP_server_log_output = 0;
        // The MJPEG file is a run of whole JPEG files; only each picture's scan data is kept, as
        // that is what push_jpeg sends.
        for (const std::string &file : zmr_test::split_jpegs(zmr_test::read_file(zmr_test::sample_path("clip.mjpeg"))))
            l->mjpeg.push_back(zmr_test::parse_jpeg(file).scan);
        if (l->mjpeg.empty() || l->mjpeg[0].empty()) fail("cannot read the bundled MJPEG clip");
        for (const zmr_test::access_unit &au : l->clip.aus) {
            zmr_test::access_unit h{std::string(), au.key};
            for (const std::string &u : zmr_test::nal_units(au.data)) {
                const int t = zmr_test::nal_type(u);
                // Maps H.264 unit types to H.265 ones: an IDR slice (5) becomes IDR_W_RADL (19),
                // another slice (1) stays a trailing picture (1), and everything else, such as SPS
                // and PPS, becomes a prefix SEI (39).
                const int type = t == 5 ? 19 : t == 1 ? 1 : 39;
                // Swaps the one-byte H.264 header for the two-byte H.265 one and keeps the
                // payload, so each unit grows by a byte. Type 19 gives 19 << 1 = 0x26, then 0x01
                // for layer 0 and temporal id 0. The explicit length 4 is needed because the start
                // code begins with a NUL.
                h.data += std::string("\0\0\0\1", 4) + static_cast<char>(type << 1) + '\1' + u.substr(1);
            }
            l->h265.push_back(std::move(h));
        }
        // Channels 2 to 4 carry the synthetic streams of the stalled-viewer benchmark, channel 5
        // the H.265 form of the clip.
        static zmr_rtsp_ch_params_t channels[6] = {l->clip.channel("/bench"),    {},
                                                   l->clip.channel("/fan_a"),    l->clip.channel("/fan_b"),
                                                   l->clip.channel("/fan_heavy"), zmr_test::h265_channel("/h265")};
        const zmr_test::jpeg_parts first = zmr_test::parse_jpeg(
            zmr_test::split_jpegs(zmr_test::read_file(zmr_test::sample_path("clip.mjpeg")))[0]);
        // Channel 1 was left empty in the initialiser because its parameters come from the first
        // JPEG picture.
        channels[1] = zmr_test::mjpeg_channel_for("/mjpeg", first, first.rtp_type, 50);
        // Each attempt takes a fresh port. A failed start is torn down before the next one, and
        // the port is recorded only on success.
        for (int attempt = 0; attempt < 5; ++attempt) {
            zmr_rtsp_srv_params_t p{};
            p.channel_number = 6;
            p.channels = channels;
            p.rtsp_port = free_port();
            p.max_connections = max_connections;
            if (zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION) == 0) {
                l->port = p.rtsp_port;
                break;
            }
            zmr_rtsp_srv_term2(5);
        }
        if (l->port == 0) fail("the library does not start");
        l->url = "rtsp://127.0.0.1:" + std::to_string(l->port) + "/bench";
        l->mjpeg_url = "rtsp://127.0.0.1:" + std::to_string(l->port) + "/mjpeg";
        l->h265_url = "rtsp://127.0.0.1:" + std::to_string(l->port) + "/h265";
        // The converted units carry no usable VPS, SPS or PPS, so channel 5 gets those from the
        // first access unit of a real H.265 clip.
        const zmr_test::h264_clip real = zmr_test::bundled_h265_clip();
        if (real.aus.empty() ||
            zmr_set_h265_parameter_sets(5, real.aus[0].data.data(), real.aus[0].data.size()) != 0)
            fail("cannot give the H.265 parameter sets");
        return l;
    }();
    return *l;
}

int registered_sessions() { return zmr_test::listed_sessions(max_connections); }

// Polls cond about every 2 ms. It is tested before the clock, so even a zero timeout gives it one
// chance, and a condition that already holds returns without sleeping.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool rtsp_conn::connect(uint16_t port) {
    close();
    fd = tcp_connect(port);
    return fd >= 0;
}

// May be called repeatedly. Unread bytes are dropped too, or a later connection would take them
// for the start of its own reply.
void rtsp_conn::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    pending.clear();
}

// Hands the descriptor to the caller, who must close it from then on; request() fails until the
// next connect().
int rtsp_conn::release() {
    const int f = fd;
    fd = -1;
    return f;
}

// Sends one request and returns the status code of the next reply, or -1 on a socket error,
// timeout or malformed status line. Replies are matched by order alone, CSeq is not compared.
// Bytes behind the reply stay in pending for the next call.
int rtsp_conn::request(const std::string &req, std::string *reply) {
    if (fd < 0) return -1;
    for (size_t sent = 0; sent < req.size();) {
        // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE that would end the
        // benchmark.
        const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + reply_timeout;
    for (;;) {
        // Interleaved frames (RTCP reports, early RTP) in front of the reply.
        while (pending.size() >= 4 && pending[0] == '$') {
            // Frame layout is '$', a channel byte and a big-endian 16-bit length: length bytes 00
            // 1C mean 28, so 32 bytes are removed.
            const size_t len = (static_cast<unsigned char>(pending[2]) << 8) | static_cast<unsigned char>(pending[3]);
            // An incomplete frame stays at the front, which also skips the reply parsing below
            // until more bytes have arrived.
            if (pending.size() < 4 + len) break;
            pending.erase(0, 4 + len);
        }
        if (!pending.empty() && pending[0] != '$') {
            const size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t body = 0;
                // Keeps the CRLF of the last header line but not the body, so body text can't be
                // mistaken for a header.
                const std::string head = pending.substr(0, end + 2);
                const std::string cl = header_value(head, "Content-Length");
                if (!cl.empty()) std::from_chars(cl.data(), cl.data() + cl.size(), body);
                // With the blank line found at 120 and a Content-Length of 300, the reply is 120 +
                // 4 + 300 = 424 bytes. Without that header the body counts as empty.
                const size_t total = end + 4 + body;
                if (pending.size() >= total) {
                    int status = -1;
                    if (pending.compare(0, 9, "RTSP/1.0 ") == 0)
                        std::from_chars(pending.data() + 9, pending.data() + pending.size(), status);
                    if (reply != nullptr) *reply = pending.substr(0, total);
                    pending.erase(0, total);
                    return status;
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        pending.append(buf, static_cast<size_t>(n));
    }
}

// Finds a header by name, ignoring case, and returns its value up to a ';' or the line end:
// "Session: 1234;timeout=60" gives "1234". The search starts behind the first CRLF, so the status
// line is never matched. Empty when the header is absent.
std::string header_value(const std::string &reply, const char *name) {
    const size_t name_len = strlen(name);
    size_t pos = 0;
    while ((pos = reply.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        // The strict comparison guarantees a character behind the name, so the test for ':' stays
        // inside the string.
        if (reply.size() - pos > name_len && strncasecmp(reply.c_str() + pos, name, name_len) == 0 &&
            reply[pos + name_len] == ':') {
            size_t v = pos + name_len + 1;
            while (v < reply.size() && reply[v] == ' ') ++v;
            const size_t end = reply.find_first_of(";\r", v);
            return reply.substr(v, end == std::string::npos ? std::string::npos : end - v);
        }
    }
    return {};
}

// *port is both input and output: 0 lets the kernel choose, and the bound port is written back on
// success. The size of rcvbuf is a request that the system may cap.
int udp_socket_v4(uint16_t *port, int rcvbuf) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// With IPV6_V6ONLY off, the socket also receives IPv4 datagrams, seen as mapped addresses. The
// kernel picks the port; a caller who needs it must ask with getsockname.
int udp_socket_dual() {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// *port is output only: the address is bound with port 0 and the kernel's choice is written back.
int tcp_listener(uint16_t *port, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int tcp_connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One counter serves all channels, so a single channel may see gaps but never a repeat until the
// 32 bits wrap. It is a plain static, so pushes must not run concurrently.
uint32_t next_timestamp() {
    static uint32_t ts = 0;
    return ++ts;
}

// Sends unit i of the H.264 clip on channel 0 and passes on the library's result, 0 when accepted.
// The index isn't wrapped, so i must be below the number of units; push_jpeg wraps its own.
int push_au(size_t i) {
    zmr_test::access_unit &au = lib().clip.aus[i];
    return zmr_rtsp_rtp_send(0, 1, au.data.data(), static_cast<int>(au.data.size()), next_timestamp(), 500,
                             au.key ? 1 : 0);
}

int push_h265(size_t i) {
    zmr_test::access_unit &au = lib().h265[i];
    return zmr_rtsp_rtp_send(5, 1, au.data.data(), static_cast<int>(au.data.size()), next_timestamp(), 500, 0);
}

int push_jpeg(size_t i) {
    std::string &scan = lib().mjpeg[i % lib().mjpeg.size()];
    return zmr_rtsp_rtp_send(1, 1, &scan[0], static_cast<int>(scan.size()), next_timestamp(), 500, 1);
}

// Computes the RTP packet sizes for a scan without sending it. For 3001 bytes and a room of 1412,
// count is 3 and even is 1001, so the fragments are 1001, 1001 and 999, and the packets 1021, 1021
// and 1019 with the 12-byte RTP and 8-byte JPEG headers.
std::vector<uint16_t> jpeg_packet_sizes(size_t scan) {
    constexpr size_t header = 8, room = 1420 - header;
    std::vector<uint16_t> sizes;
    // As the generic sender cuts: as few fragments as the room allows, all of one size but
    // the last, which is no longer.
    const size_t count = (scan + room - 1) / room;
    // The test avoids a division by zero for an empty scan, which yields no packets.
    const size_t even = count ? (scan + count - 1) / count : 0;
    for (size_t sent = 0; sent < scan;) {
        const size_t rest = scan - sent;
        const size_t len = rest < even ? rest : even;
        sizes.push_back(static_cast<uint16_t>(12 + header + len));
        sent += len;
    }
    return sizes;
}

// Measured once, on the first call, by playing the whole clip to a session of its own. Make that
// call while no other session is open, since it ends by waiting for the server's session count to
// reach zero.
const clip_packets &packets() {
    static clip_packets *cp = [] {
        library &l = lib();
        auto *cp = new clip_packets;
        // One UDP session whose RTP socket is read after every access unit. Loopback delivers
        // inside the sender's call, so all packets of a unit are queued when the push returns.
        uint16_t rtp_port = 0, rtcp_port = 0;
        // A 4 MiB buffer is requested because a whole access unit queues up before the socket is
        // read.
        const int rtp = udp_socket_v4(&rtp_port, 4 << 20);
        const int rtcp = udp_socket_v4(&rtcp_port, 0);
        if (rtp < 0 || rtcp < 0) fail("no UDP sockets for the packet capture");
        rtsp_conn c;
        std::string reply;
        // The || chain fixes the order: PLAY is built only after SETUP has returned 200 and filled
        // reply with the session id.
        if (!c.connect(l.port) || c.request("DESCRIBE " + l.url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n") != 200 ||
            c.request("SETUP " + l.url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                          std::to_string(rtp_port) + "-" + std::to_string(rtcp_port) + "\r\n\r\n",
                      &reply) != 200 ||
            c.request("PLAY " + l.url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + header_value(reply, "Session") +
                      "\r\n\r\n") != 200)
            fail("capture session does not play");
        for (size_t i = 0; i < l.clip.aus.size(); ++i) {
            if (push_au(i) != 0) fail("zmr_rtsp_rtp_send refused a unit of the clip");
            std::vector<uint16_t> sizes;
            char buf[2048];
            for (;;) {
                const ssize_t n = recv(rtp, buf, sizeof buf, MSG_DONTWAIT);
                // With MSG_DONTWAIT an error normally means the queue is empty, so the unit's
                // packets have all been read.
                if (n < 0) break;
                sizes.push_back(static_cast<uint16_t>(n));
            }
            if (sizes.empty()) fail("capture session received nothing");
            cp->total += sizes.size();
            if (sizes.size() > cp->max_au_packets) cp->max_au_packets = sizes.size();
            // Must come before the push below, which moves sizes away and leaves nothing to count.
            cp->count.push_back(sizes.size());
            cp->sizes.push_back(std::move(sizes));
        }
        c.request("TEARDOWN " + l.url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n");
        c.close();
        close(rtp);
        close(rtcp);
        // The server may release the session after its reply to TEARDOWN; waiting keeps it from
        // being served alongside the benchmark's own viewers.
        if (!wait_until([] { return registered_sessions() == 0; }, std::chrono::seconds(5)))
            fail("capture session not released");
        return cp;
    }();
    return *cp;
}

}  // namespace zmr_bench
