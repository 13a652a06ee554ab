// The two transports of an RTP session on real sockets: UDP datagrams and the interleaved "$"
// frame on a stream socket pair, direct and queued: what a full socket has no room for is
// queued, and the error count of failed direct writes.
#include "rtp/rtsp_send.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <atomic>
#include <thread>

#include "core/rtsp_write_lock.h"
#include "rtp/rtp_async.h"
#include "rtp/rtp_test_util.h"
#include "support/log_capture.h"
#include "support/net.h"

namespace {

using namespace zmr_rtp_test;
using namespace std::chrono_literals;

class RtpInterleaved : public ::testing::Test {
protected:
    void SetUp() override { rtsp_send_set_tcp_mode(0); }
    void TearDown() override { rtsp_send_set_tcp_mode(0); }

    rtp_media_t video = make_media(96);
    stream_pair pair;
    owner_fixture owner{pair.local};
};

// The frame of a 1412-byte packet (header and 1400 bytes) on channel 2.
bytes expected_frame(const bytes &payload, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    bytes f = {0x24, 0x02, 0x05, 0x84, 0x80, 0x80 | 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
               static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8),
               static_cast<uint8_t>(ts), static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
               static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    const size_t head = f.size();
    f.resize(head + payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + static_cast<long>(head));
    return f;
}

TEST_F(RtpInterleaved, DirectModeWritesDollarFrameOnConnection) {
    rtp_session_fixture s(&video, 0xCAFE0001, 64 * 1024);
    s.use_interleaved(&owner.item, 2);
    s.play();
    video.data.seq = 99;
    bytes payload = pattern(1400);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(payload.data()), 1400, 0x01020304, 512, 1), 0);
    EXPECT_EQ(pair.read(1416), expected_frame(payload, 100, 0x01020304, 0xCAFE0001));
    EXPECT_EQ(pair.readable(), 0);
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_EQ(rtp_has_async_data(s.item()), 0);
    EXPECT_EQ(s.session().n_rtp_pkt, 1u);
}

// Copy mode queues the identical frame; the frame thread does not touch the socket, and the
// connection thread's consumer writes the same bytes.
TEST_F(RtpInterleaved, CopyModeQueuesSameFrameForConnectionThread) {
    rtp_session_fixture s(&video, 0xCAFE0001, 64 * 1024);
    s.use_interleaved(&owner.item, 2);
    s.play();
    video.data.seq = 99;
    rtsp_send_set_tcp_mode(1);
    bytes payload = pattern(1400);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(payload.data()), 1400, 0x01020304, 512, 1), 0);
    EXPECT_EQ(pair.readable(), 0);
    EXPECT_EQ(rtp_has_async_data(s.item()), 1416);
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_EQ(rtp_send_async(pair.local, s.item()), 1416);
    EXPECT_EQ(pair.read(1416), expected_frame(payload, 100, 0x01020304, 0xCAFE0001));
    EXPECT_EQ(rtp_has_async_data(s.item()), 0);
}

// A switch to direct mode while records wait in the queue (the connection thread has not yet
// written them): the next packets queue behind them instead of overtaking them on the socket,
// and direct writes resume once the queue is empty. The client sees the stream in order.
TEST_F(RtpInterleaved, SwitchToDirectModeKeepsQueuedPacketsAhead) {
    rtp_session_fixture s(&video, 0xCAFE0002, 64 * 1024);
    s.use_interleaved(&owner.item, 2);
    s.play();
    video.data.seq = 99;
    bytes payload = pattern(1400);
    uint32_t ts = 3600;
    const auto send_frame = [&](int key) {
        ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(payload.data()), 1400, ts, 512, key), 0);
        ts += 3600;
    };
    rtsp_send_set_tcp_mode(1);
    send_frame(1);
    send_frame(0);
    send_frame(0);
    rtsp_send_set_tcp_mode(0);
    send_frame(0);
    send_frame(0);
    EXPECT_EQ(pair.readable(), 0) << "direct writes overtook the queued packets";
    EXPECT_EQ(rtp_has_async_data(s.item()), 5 * 1416);

    while (rtp_has_async_data(s.item()) > 0) ASSERT_GT(rtp_send_async(pair.local, s.item()), 0);
    for (uint16_t seq = 100; seq < 105; ++seq)
        EXPECT_EQ(pair.read(1416), expected_frame(payload, seq, 3600u * (seq - 99u), 0xCAFE0002)) << seq;

    // The queue is empty: the frame thread writes again.
    send_frame(0);
    EXPECT_EQ(rtp_has_async_data(s.item()), 0);
    EXPECT_EQ(pair.read(1416), expected_frame(payload, 105, 3600u * 6, 0xCAFE0002));
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_EQ(s.session().n_rtp_pkt, 6u);
}

TEST_F(RtpInterleaved, ConnectionNotPlayingYetDropsPacketsAsSent) {
    owner.item.session.tcp_socket = 0;
    rtp_session_fixture s(&video, 3, 64 * 1024);
    s.use_interleaved(&owner.item, 0);
    s.play();
    bytes payload = pattern(500);
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(payload.data()), 500, 1, 512, 1), 0);
    EXPECT_EQ(pair.readable(), 0);
    EXPECT_EQ(owner.errors(), 0);
    // Counted as sent, so the key-frame gate stays closed and the statistics move.
    EXPECT_EQ(s.session().need_key_frame, 1);
    EXPECT_EQ(s.session().n_rtp_pkt, 1u);
}

TEST_F(RtpInterleaved, PacketAboveLimitIsRefusedWithoutTouchingSocket) {
    rtp_session_fixture s(&video, 4, 64 * 1024);
    s.use_interleaved(&owner.item, 0);
    stderr_capture err;
    bytes big = pattern(RTP_TCP_MAX_PACKET + 1);
    iovec iov[2] = {{big.data(), big.size()}, {nullptr, 0}};
    EXPECT_EQ(rtp_send_tcp(s.item(), &owner.item.session, iov, 1, 1), -1);
    EXPECT_EQ(pair.readable(), 0);
    EXPECT_NE(err.text().find("rtsp_send:rtp_send_tcp:"), std::string::npos);
    EXPECT_NE(err.text().find(" error !!!\n"), std::string::npos);
    EXPECT_EQ(owner.errors(), 0);
    // The limit itself is written.
    iov[0].iov_len = RTP_TCP_MAX_PACKET;
    EXPECT_EQ(rtp_send_tcp(s.item(), &owner.item.session, iov, 1, 1), 0);
    const bytes frame = pair.read(RTP_TCP_MAX_PACKET + 4);
    ASSERT_EQ(frame.size(), RTP_TCP_MAX_PACKET + 4u);
    EXPECT_EQ(frame[2], 0x40);
    EXPECT_EQ(frame[3], 0x00);
}

// Eleven failed direct writes in a row leave the count at 11 (the connection thread closes the
// connection above 10); a success in between resets it.
TEST_F(RtpInterleaved, FailedDirectWritesCountUpAndSuccessResets) {
    stream_pair live;
    rtp_session_fixture s(&video, 5, 64 * 1024);
    s.use_interleaved(&owner.item, 0);
    s.play();
    pair.close_peer();
    stderr_capture err;
    bytes payload = pattern(200);
    auto send_failing = [&](int expected_count) {
        s.session().need_key_frame = 0;
        EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(payload.data()), 200, 1, 512, 1), -1);
        EXPECT_EQ(owner.errors(), expected_count);
        EXPECT_EQ(s.session().need_key_frame, 1);
    };
    for (int i = 1; i <= 5; ++i) send_failing(i);
    owner.item.session.tcp_socket = live.local;
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(payload.data()), 200, 1, 512, 1), 0);
    EXPECT_EQ(owner.errors(), 0);
    EXPECT_EQ(live.read(216).size(), 216u);
    owner.item.session.tcp_socket = pair.local;
    for (int i = 1; i <= 11; ++i) send_failing(i);
    EXPECT_EQ(owner.errors(), 11);
    EXPECT_EQ(s.session().n_rtp_pkt, 1u);
    const std::string text = err.text();
    EXPECT_NE(text.find("rtp_send_tcp_send: "), std::string::npos) << text;
    EXPECT_NE(text.find("rtsp_send:rtp_send_tcp:"), std::string::npos) << text;
    EXPECT_NE(text.find(" error count 11\n"), std::string::npos) << text;
}

// A connection whose socket is full costs the frame thread nothing: the packet is queued at
// once (the frame thread holds the registry lock that every channel's frames need; it used to
// wait half a second here), nothing counts as failed, and the connection thread is woken to
// write the queue out. Later packets queue behind it until the queue is empty, so the client
// gets the stream in order once it reads again.
TEST_F(RtpInterleaved, FullSocketQueuesAtOnceAndWakesConnectionThread) {
    rtp_session_fixture s(&video, 6, 64 * 1024);
    s.use_interleaved(&owner.item, 2);
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    owner.item.session.wake_fd = wake;
    s.play();
    video.data.seq = 99;
    pair.fill();
    const int filled = pair.readable();
    bytes payload = pattern(1400);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(payload.data()), 1400, 3600, 512, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(owner.errors(), 0);
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_EQ(pair.readable(), filled);
    EXPECT_EQ(rtp_has_async_data(s.item()), 1416);
    uint64_t woken = 0;
    EXPECT_EQ(read(wake, &woken, sizeof woken), static_cast<ssize_t>(sizeof woken));

    // The client reads what filled its socket; the next packet still queues behind the first.
    EXPECT_EQ(pair.read(static_cast<size_t>(filled)).size(), static_cast<size_t>(filled));
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(payload.data()), 1400, 7200, 512, 0), 0);
    EXPECT_EQ(rtp_has_async_data(s.item()), 2 * 1416);
    while (rtp_has_async_data(s.item()) > 0) ASSERT_GT(rtp_send_async(pair.local, s.item()), 0);
    EXPECT_EQ(pair.read(1416), expected_frame(payload, 100, 3600, 6));
    EXPECT_EQ(pair.read(1416), expected_frame(payload, 101, 7200, 6));
    EXPECT_EQ(s.session().n_rtp_pkt, 2u);
    close(wake);
}

// A socket that takes only part of a frame: the rest of the frame is queued with the bytes
// that went, the packets behind it are queued too, and the connection is marked. A writer that
// holds the write lock finishes the frame before it writes its own message, so a reply lands
// between frames; the client sees every packet whole and in sequence.
TEST_F(RtpInterleaved, FrameCutByFullSocketIsFinishedBeforeAnyOtherMessage) {
    const int small = 4096;
    ASSERT_EQ(setsockopt(pair.local, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    rtp_session_fixture s(&video, 7, 256 * 1024);
    s.use_interleaved(&owner.item, 4);
    s.play();
    video.data.seq = 199;
    constexpr int frame_size = 40000;
    bytes frame = pattern(frame_size);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), frame_size, 90, 512, 1), 0);
    const int on_wire = pair.readable();
    ASSERT_GT(on_wire, 0);
    ASSERT_GT(rtp_has_async_data(s.item()), 0);
    EXPECT_EQ(owner.errors(), 0);
    const bool cut = owner.item.session.tcp_cut == s.item();

    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n";
    bytes got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done || pair.readable() > 0) {
            const bytes chunk = pair.read(700, 50ms);
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
    });
    {
        zmr::write_guard hold(&owner.item.session);
        EXPECT_EQ(rtp_finish_cut_record(&owner.item.session), 0);
        EXPECT_EQ(owner.item.session.tcp_cut, nullptr);
        size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = send(pair.local, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<size_t>(n);
        }
    }
    while (rtp_has_async_data(s.item()) > 0) ASSERT_GT(rtp_send_async(pair.local, s.item()), 0);
    done = true;
    reader.join();

    // Frames and the reply, parsed as a client does.
    size_t at = 0;
    int packets = 0;
    int replies = 0;
    uint16_t seq = 199;
    bytes payload;
    while (at < got.size()) {
        if (got[at] != 0x24) {
            ASSERT_LE(at + reply.size(), got.size());
            ASSERT_EQ(std::string(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + reply.size())),
                      reply);
            at += reply.size();
            ++replies;
            continue;
        }
        ASSERT_LE(at + 4, got.size());
        ASSERT_EQ(got[at + 1], 4);
        const size_t len = static_cast<size_t>(got[at + 2] << 8 | got[at + 3]);
        ASSERT_LE(at + 4 + len, got.size());
        const rtp_packet p = parse(bytes(got.begin() + static_cast<long>(at + 4), got.begin() + static_cast<long>(at + 4 + len)));
        EXPECT_EQ(p.seq, ++seq);
        payload.insert(payload.end(), p.payload.begin(), p.payload.end());
        ++packets;
        at += 4 + len;
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(payload, frame);
    EXPECT_EQ(static_cast<unsigned int>(packets), s.session().n_rtp_pkt);
    EXPECT_TRUE(cut) << "no frame was cut: the socket took " << on_wire << " bytes";
}

// A frame cut off part-way would leave the client parsing garbage from then on: the connection
// is shut down, so that the connection thread's next receive fails and closes the session.
TEST_F(RtpInterleaved, FrameCutOffByStalledClientShutsConnectionDown) {
    const int small = 4096;
    ASSERT_EQ(setsockopt(pair.local, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    rtp_session_fixture s(&video, 8, 64 * 1024);
    s.use_interleaved(&owner.item, 4);
    s.session().need_key_frame = 0;
    bytes packet = pattern(RTP_TCP_MAX_PACKET);
    iovec iov[2] = {{packet.data(), packet.size()}, {nullptr, 0}};
    stderr_capture err;
    EXPECT_EQ(rtp_send_tcp(s.item(), &owner.item.session, iov, 1, 0), -1);
    EXPECT_EQ(owner.errors(), 1);
    EXPECT_EQ(s.session().need_key_frame, 1);
    const bytes part = pair.read(RTP_TCP_MAX_PACKET + 4, 1000ms);
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), RTP_TCP_MAX_PACKET + 4u);
    EXPECT_TRUE(zmr_test::peer_closed(pair.peer, 1000ms));
}

TEST(RtpUdp, KeyFrameDeliveryOpensGateAndFailureClosesIt) {
    rtp_media_t media = make_media();
    udp_receiver rx;
    rtp_session_fixture s(&media, 9);
    s.use_udp(rx.endpoint);
    uint8_t header[12] = {0x80, 96};
    bytes payload = pattern(1400);
    iovec iov[3] = {{header, 12}, {payload.data(), payload.size()}, {nullptr, 0}};
    EXPECT_EQ(rtp_session_send(s.item(), iov, 2, false), 0);
    EXPECT_EQ(s.session().need_key_frame, 1);
    EXPECT_EQ(rtp_session_send(s.item(), iov, 2, true), 0);
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_EQ(rx.next().size(), 1412u);
    EXPECT_EQ(rx.next().size(), 1412u);

    zmr_test::log_capture log;
    s.session().rtp_endpoint.sin6_port = 0;
    EXPECT_EQ(rtp_session_send(s.item(), iov, 2, true), -1);
    EXPECT_EQ(s.session().need_key_frame, 1);
    EXPECT_TRUE(log.contains("rtp_session_send: sendmsg (2 buffers:  12 1400): ")) << log.text();
}

}  // namespace
