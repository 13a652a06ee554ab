// The statistics API over real connections: the channel and connection records follow the
// clients' cycles (transports, states, packets and bytes on the wire, key-frame and queue
// drops, bit rates), the caller's array and the sized client list behave as documented, and
// the records stay readable while the library starts and stops under a reader thread.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/zmr_rtsp_srv_int.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

int set_bitrate(const int, int) { return 0; }

std::vector<zmr_rtsp_ch_stats_t> channel_stats() {
    std::vector<zmr_rtsp_ch_stats_t> out(8);
    unsigned int count = 0;
    EXPECT_EQ(zmr_rtsp_get_channel_stats(out.data(), static_cast<unsigned int>(out.size()), &count), 0);
    out.resize(count);
    return out;
}

std::vector<zmr_rtsp_conn_stats_t> connection_stats() {
    std::vector<zmr_rtsp_conn_stats_t> out(32);
    unsigned int count = 0;
    EXPECT_EQ(zmr_rtsp_get_connection_stats(out.data(), static_cast<unsigned int>(out.size()), &count), 0);
    out.resize(count);
    return out;
}

// The local port of a client's connection: the port its connection record names.
uint16_t local_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

// A client playing /live's video over UDP or interleaved.
struct player {
    rtsp_client rtsp;
    udp_pair udp;
    std::string id;
    uint16_t port = 0;

    void play(uint16_t server_port, bool tcp, bool with_audio = false) {
        ASSERT_TRUE(udp.ok());
        ASSERT_TRUE(rtsp.connect(server_port));
        port = local_port(rtsp.fd());
        const std::string base = "rtsp://127.0.0.1:" + std::to_string(server_port) + "/live";
        ASSERT_EQ(ask("DESCRIBE", base, 1, "").rfind("RTSP/1.0 200 OK", 0), 0u);
        const std::string transport =
            tcp ? "RTP/AVP/TCP;unicast;interleaved=0-1"
                : "RTP/AVP;unicast;client_port=" + std::to_string(udp.rtp_port()) + "-" + std::to_string(udp.rtcp_port());
        mask_session(ask("SETUP", base + "/trackID=0", 2, "Transport: " + transport + "\r\n"), &id);
        ASSERT_FALSE(id.empty());
        if (with_audio) {
            ASSERT_EQ(ask("SETUP", base + "/trackID=1", 3,
                          "Session: " + id + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")
                          .rfind("RTSP/1.0 200 OK", 0),
                      0u);
        }
        ASSERT_EQ(ask("PLAY", base, 4, "Session: " + id + "\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    }
    void teardown(uint16_t server_port) {
        const std::string base = "rtsp://127.0.0.1:" + std::to_string(server_port) + "/live";
        ASSERT_EQ(ask("TEARDOWN", base, 5, "Session: " + id + "\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    }
    std::string ask(const std::string &method, const std::string &url, int cseq, const std::string &headers) {
        const auto reply =
            rtsp.exchange(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n");
        return reply ? *reply : std::string();
    }
};

class Statistics : public rtsp_fixture {
protected:
    void SetUp() override {
        rtsp_fixture::SetUp();
        params.video_set_bitrate = set_bitrate;
        zmr_rtsp_ch_params_t two = h264_channel("/two");
        two.audio_format = ZM_AUDIO_NONE;
        ASSERT_EQ(start({h264_channel("/live"), two}), 0);
    }
    // A video frame of `size` bytes pushed by the host (encoder rate 777).
    void push(bool key, size_t size = 200) {
        std::string frame("\0\0\0\1", 4);
        frame += key ? '\x65' : '\x41';
        frame.append(size - frame.size(), '\x5a');
        ASSERT_EQ(zmr_rtsp_rtp_send(0, 1, frame.data(), static_cast<int>(frame.size()), time_ += 3600, 777, key), 0);
    }
    const zmr_rtsp_conn_stats_t *find(const std::vector<zmr_rtsp_conn_stats_t> &records, uint16_t client_port) {
        for (const auto &r : records)
            if (r.client.sin.sin_family == AF_INET && ntohs(r.client.sin.sin_port) == client_port) return &r;
        return nullptr;
    }
    uint32_t time_ = 0;
};

TEST_F(Statistics, RecordsFollowTheClientsCycles) {
    player udp_client;
    player tcp_client;
    ASSERT_NO_FATAL_FAILURE(udp_client.play(port, false));
    ASSERT_NO_FATAL_FAILURE(tcp_client.play(port, true, true));

    // The interleaved connection takes media once its connection thread has seen the PLAY
    // reply out; key frames go until both clients have one. Counted from then on.
    std::string tcp_packet;
    ASSERT_TRUE(wait_until(
        [&] {
            push(true);
            tcp_client.rtsp.read_message(50ms);
            for (const std::string &f : tcp_client.rtsp.frames())
                if (f.size() > 4 && f[1] == 0) tcp_packet = f;
            return !tcp_packet.empty();
        },
        5s));
    ASSERT_TRUE(udp_client.udp.rtp(5s));
    while (udp_client.udp.rtp(0ms)) {
    }
    const zmr_rtsp_ch_stats_t before = channel_stats()[0];
    const std::vector<zmr_rtsp_conn_stats_t> records_before = connection_stats();
    const zmr_rtsp_conn_stats_t u0 = *find(records_before, udp_client.port);
    const zmr_rtsp_conn_stats_t t0 = *find(records_before, tcp_client.port);
    EXPECT_EQ(before.packets_sent, u0.packets_sent + t0.packets_sent);

    // A third client starts between key frames: it skips the next frame, the others get it.
    player late;
    ASSERT_NO_FATAL_FAILURE(late.play(port, false));
    push(false);
    const auto datagram = udp_client.udp.rtp(5s);
    ASSERT_TRUE(datagram);
    const uint64_t packet_bytes = datagram->size();
    EXPECT_EQ(tcp_packet.size(), packet_bytes + 4);  // the "$" prefix is not counted

    auto channels = channel_stats();
    ASSERT_EQ(channels.size(), 2u);
    const zmr_rtsp_ch_stats_t &live = channels[0];
    EXPECT_EQ(live.ch, 0);
    EXPECT_STREQ(live.name, "/live");
    EXPECT_EQ(live.connections, 3u);
    EXPECT_EQ(live.sessions_udp, 2u);
    EXPECT_EQ(live.sessions_interleaved, 2u);  // video and audio of the interleaved client
    EXPECT_EQ(live.sessions_multicast + live.sessions_tunnelled, 0u);
    // One frame of one packet to two sessions of three.
    EXPECT_EQ(live.packets_sent, before.packets_sent + 2);
    EXPECT_EQ(live.bytes_sent, before.bytes_sent + 2 * packet_bytes);
    EXPECT_EQ(live.frames_dropped_key, before.frames_dropped_key + 1);
    EXPECT_EQ(live.frames_dropped_queue, 0u);
    EXPECT_EQ(live.bit_rate, 777u);
    EXPECT_STREQ(channels[1].name, "/two");
    EXPECT_EQ(channels[1].connections + channels[1].packets_sent + channels[1].sessions_udp, 0u);

    auto records = connection_stats();
    ASSERT_EQ(records.size(), 3u);
    const zmr_rtsp_conn_stats_t *u = find(records, udp_client.port);
    const zmr_rtsp_conn_stats_t *t = find(records, tcp_client.port);
    const zmr_rtsp_conn_stats_t *l = find(records, late.port);
    ASSERT_TRUE(u && t && l);
    EXPECT_EQ(u->transport, ZMR_RTSP_TRANSPORT_UDP);
    EXPECT_EQ(t->transport, ZMR_RTSP_TRANSPORT_INTERLEAVED);
    for (const auto *r : {u, t, l}) {
        EXPECT_EQ(r->state, ZMR_RTSP_CONN_PLAYING);
        EXPECT_EQ(r->ch, 0);
        EXPECT_STREQ(r->user, "");
        EXPECT_EQ(r->client.sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    EXPECT_EQ(u->packets_sent, u0.packets_sent + 1);
    EXPECT_EQ(u->bytes_sent, u0.bytes_sent + packet_bytes);
    EXPECT_EQ(t->packets_sent, t0.packets_sent + 1);
    EXPECT_EQ(l->packets_sent, 0u);
    EXPECT_EQ(live.bytes_sent, u->bytes_sent + t->bytes_sent);

    // The host's rate hook is asked through the video track; the record shows the request.
    rtp_media_t &video = rtsp_urls[0].media[0];
    ASSERT_NE(video.change_bit_rate, nullptr);
    video.change_bit_rate(1500, video.bit_rate_ctx);
    EXPECT_EQ(channel_stats()[0].requested_bit_rate, 1500u);

    // A client that has only described shows its channel and state, without a transport.
    player described;
    ASSERT_TRUE(described.rtsp.connect(port));
    described.port = local_port(described.rtsp.fd());
    ASSERT_EQ(described.ask("DESCRIBE", url("/two"), 1, "").rfind("RTSP/1.0 200 OK", 0), 0u);
    records = connection_stats();
    const zmr_rtsp_conn_stats_t *d = find(records, described.port);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ch, 1);
    EXPECT_EQ(d->state, ZMR_RTSP_CONN_DESCRIBED);
    EXPECT_EQ(d->transport, ZMR_RTSP_TRANSPORT_NONE);
    EXPECT_EQ(channel_stats()[1].connections, 1u);

    // Connections that end leave the records; the channel's counters stay.
    const uint64_t packets_sent = live.packets_sent;
    tcp_client.teardown(port);
    udp_client.teardown(port);
    ASSERT_TRUE(wait_until([&] { return connection_stats().size() == 2u; }, 5s));
    channels = channel_stats();
    EXPECT_EQ(channels[0].connections, 1u);
    EXPECT_EQ(channels[0].sessions_udp, 1u);
    EXPECT_EQ(channels[0].sessions_interleaved, 0u);
    EXPECT_EQ(channels[0].packets_sent, packets_sent);
}

// A client that stops reading while copy mode queues its packets: the queue refuses whole
// frames once it lags half a second behind, and the channel counts them.
TEST_F(Statistics, CopyModeQueueDropsAreCounted) {
    zmr_set_rtsp_tcp_mode(1);
    player stalled;
    const int small = 4096;
    ASSERT_TRUE(stalled.udp.ok());
    ASSERT_NO_FATAL_FAILURE(stalled.play(port, true));
    setsockopt(stalled.rtsp.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    push(true, 60000);
    // Frames of 60 kB fill the kernel's buffers within some hundred frames; from then on the
    // queue grows until it lags.
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        push(false, 60000);
        dropped = channel_stats()[0].frames_dropped_queue > 0;
    }
    zmr_set_rtsp_tcp_mode(0);
    EXPECT_TRUE(dropped);
    stalled.rtsp.close();
}

TEST_F(Statistics, CallersArrayAndSizedClientList) {
    player a;
    player b;
    ASSERT_NO_FATAL_FAILURE(a.play(port, false));
    ASSERT_NO_FATAL_FAILURE(b.play(port, true));

    // Fewer records than there are: only those are written, the count tells them all.
    zmr_rtsp_conn_stats_t records[3];
    memset(records, 0xA5, sizeof records);
    unsigned int count = 0;
    ASSERT_EQ(zmr_rtsp_get_connection_stats(records, 1, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(records[0].ch, 0);
    const unsigned char *untouched = reinterpret_cast<const unsigned char *>(&records[1]);
    for (size_t i = 0; i < 2 * sizeof records[0]; ++i) ASSERT_EQ(untouched[i], 0xA5) << i;
    ASSERT_EQ(zmr_rtsp_get_connection_stats(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 2u);
    zmr_rtsp_ch_stats_t one;
    ASSERT_EQ(zmr_rtsp_get_channel_stats(&one, 1, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(one.ch, 0);
    errno = 0;
    EXPECT_EQ(zmr_rtsp_get_channel_stats(nullptr, 1, &count), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zmr_rtsp_get_connection_stats(records, 1, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // The sized list holds whole lines of the old list, and says how long the whole is.
    std::string full(4096, '\0');
    rtsp_get_client_addr_list(full.data());
    full.resize(strlen(full.c_str()));
    const size_t first_line = full.find('\n') + 1;
    ASSERT_GT(first_line, 1u);
    ASSERT_EQ(std::count(full.begin(), full.end(), '\n'), 2);
    struct size_case {
        size_t size;
        std::string expected;
    };
    const size_case cases[] = {
        {0, ""},  // nothing written, the length still told
        {1, ""},
        {first_line, ""},  // the first line and its terminator need one more byte
        {first_line + 1, full.substr(0, first_line)},
        {full.size(), full.substr(0, first_line)},
        {full.size() + 1, full},
        {4096, full},
    };
    for (const size_case &c : cases) {
        std::string buf(4096, 'x');
        EXPECT_EQ(zmr_rtsp_get_client_addr_list(c.size > 0 ? buf.data() : nullptr, c.size), static_cast<int>(full.size()))
            << c.size;
        if (c.size == 0) continue;
        EXPECT_EQ(std::string(buf.c_str()), c.expected) << c.size;
    }
    errno = 0;
    EXPECT_EQ(zmr_rtsp_get_client_addr_list(nullptr, 10), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The sized calls write each record at the caller's stride: a host built against a later
// header, whose records have more fields, gets the library's fields and zeros after them, and
// nothing beyond the records it asked for. Records below the first layout's size are refused.
TEST_F(Statistics, SizedCallsWriteRecordsAtTheCallersStride) {
    player a;
    player b;
    ASSERT_NO_FATAL_FAILURE(a.play(port, false));
    ASSERT_NO_FATAL_FAILURE(b.play(port, true));
    const std::vector<zmr_rtsp_conn_stats_t> conns = connection_stats();
    const std::vector<zmr_rtsp_ch_stats_t> chans = channel_stats();
    ASSERT_EQ(conns.size(), 2u);
    ASSERT_EQ(chans.size(), 2u);

    struct stride_case {
        size_t extra;  // bytes the caller's record has beyond the library's
        unsigned int max;
    };
    const stride_case cases[] = {{0, 4}, {24, 4}, {24, 1}, {8, 2}};
    for (const stride_case &c : cases) {
        SCOPED_TRACE("extra " + std::to_string(c.extra) + ", max " + std::to_string(c.max));
        const size_t conn_size = sizeof(zmr_rtsp_conn_stats_t) + c.extra;
        const size_t ch_size = sizeof(zmr_rtsp_ch_stats_t) + c.extra;
        // uint64_t elements: the buffer is aligned as the caller's records would be.
        std::vector<uint64_t> buf((4 * (conn_size + ch_size)) / sizeof(uint64_t) + 1);
        unsigned char *bytes = reinterpret_cast<unsigned char *>(buf.data());
        const size_t buf_bytes = buf.size() * sizeof(uint64_t);

        memset(bytes, 0xA5, buf_bytes);
        unsigned int count = 0;
        ASSERT_EQ(zmr_rtsp_get_connection_stats_sized(bytes, conn_size, c.max, &count), 0);
        EXPECT_EQ(count, 2u);
        const unsigned int written = std::min(count, c.max);
        for (unsigned int i = 0; i < written; ++i) {
            zmr_rtsp_conn_stats_t r;
            memcpy(&r, bytes + i * conn_size, sizeof r);
            EXPECT_EQ(r.session_id, conns[i].session_id) << i;
            EXPECT_EQ(r.client.sin.sin_port, conns[i].client.sin.sin_port) << i;
            EXPECT_EQ(r.transport, conns[i].transport) << i;
            EXPECT_EQ(r.state, conns[i].state) << i;
            for (size_t k = sizeof r; k < conn_size; ++k) ASSERT_EQ(bytes[i * conn_size + k], 0) << i << " " << k;
        }
        for (size_t k = written * conn_size; k < buf_bytes; ++k) ASSERT_EQ(bytes[k], 0xA5) << k;

        memset(bytes, 0xA5, buf_bytes);
        ASSERT_EQ(zmr_rtsp_get_channel_stats_sized(bytes, ch_size, c.max, &count), 0);
        EXPECT_EQ(count, 2u);
        for (unsigned int i = 0; i < written; ++i) {
            zmr_rtsp_ch_stats_t r;
            memcpy(&r, bytes + i * ch_size, sizeof r);
            EXPECT_EQ(r.ch, chans[i].ch) << i;
            EXPECT_STREQ(r.name, chans[i].name) << i;
            EXPECT_EQ(r.connections, chans[i].connections) << i;
            EXPECT_EQ(r.sessions_udp + r.sessions_interleaved, chans[i].sessions_udp + chans[i].sessions_interleaved) << i;
            for (size_t k = sizeof r; k < ch_size; ++k) ASSERT_EQ(bytes[i * ch_size + k], 0) << i << " " << k;
        }
        for (size_t k = written * ch_size; k < buf_bytes; ++k) ASSERT_EQ(bytes[k], 0xA5) << k;
    }

    // Refused: a record smaller than the first layout, and the arguments the unsized calls refuse.
    zmr_rtsp_conn_stats_t conn;
    zmr_rtsp_ch_stats_t chan;
    unsigned int count = 0;
    struct refused_case {
        void *stats;
        size_t conn_size, ch_size;
        unsigned int max;
        unsigned int *count;
    };
    const refused_case refused[] = {
        {&conn, sizeof conn - 1, sizeof chan - 1, 1, &count},
        {&conn, 0, 0, 1, &count},
        {nullptr, sizeof conn, sizeof chan, 1, &count},
        {&conn, sizeof conn, sizeof chan, 1, nullptr},
    };
    for (const refused_case &r : refused) {
        errno = 0;
        EXPECT_EQ(zmr_rtsp_get_connection_stats_sized(r.stats, r.conn_size, r.max, r.count), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(zmr_rtsp_get_channel_stats_sized(r.stats == nullptr ? nullptr : &chan, r.ch_size, r.max, r.count), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(zmr_rtsp_get_connection_stats_sized(nullptr, sizeof conn, 0, &count), 0);
    EXPECT_EQ(count, 2u);
}

// A host thread may read the statistics at any moment, also while the library starts and
// stops: the records are then simply empty.
TEST(StatisticsLifetime, ReadableWhileTheLibraryStartsAndStops) {
    log_capture log;
    std::atomic<bool> done{false};
    std::atomic<unsigned int> reads{0};
    std::thread reader([&] {
        zmr_rtsp_ch_stats_t ch[4];
        zmr_rtsp_conn_stats_t conn[4];
        unsigned int n = 0;
        while (!done) {
            EXPECT_EQ(zmr_rtsp_get_channel_stats(ch, 4, &n), 0);
            EXPECT_TRUE(n == 0 || n == 2) << n;
            for (unsigned int i = 0; i < n && i < 4; ++i) EXPECT_EQ(ch[i].name[0], '/');
            EXPECT_EQ(zmr_rtsp_get_connection_stats(conn, 4, &n), 0);
            ++reads;
        }
    });
    for (int round = 0; round < 5; ++round) {
        zmr_rtsp_ch_params_t chs[2] = {h264_channel("/a"), h264_channel("/b")};
        zmr_rtsp_srv_params_t p{};
        p.channel_number = 2;
        p.channels = chs;
        p.rtsp_port = free_tcp_port();
        if (zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION) == 0) {
            const int fd = connect_tcp(p.rtsp_port);
            if (fd >= 0) close(fd);
        }
        EXPECT_EQ(zmr_rtsp_srv_term2(5), 0);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace zmr_test
