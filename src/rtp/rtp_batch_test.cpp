// Batches of packets through the fan-out, datagram by datagram on real UDP sockets: the order
// and numbering across batch boundaries, the pieces of payload headers written into the batch,
// the limits of one packet, and a session that fails in the middle of a batch while the others
// of the track get every packet.
#include "rtp/rtp_batch.h"

#include <errno.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "rtp/rtp_async.h"
#include "rtp/rtp_test_util.h"
#include "support/emulation.h"
#include "support/log_capture.h"

namespace {

using namespace zmr_rtp_test;

class RtpBatch : public ::testing::Test {
protected:
    void TearDown() override { rtp_udp_segmentation_set(true); }

    rtp_media_t video = make_media(96);
    rtp_packet_batch_t batch;

    // One packet: a two-byte payload header written into the batch, then `size` bytes of the
    // frame from `offset` on.
    int add(const bytes &frame, size_t offset, size_t size, int flags, uint8_t tag) {
        uint8_t *head = rtp_batch_head(&batch, 2);
        if (head != nullptr) {
            head[0] = tag;
            head[1] = static_cast<uint8_t>(~tag);
        }
        rtp_batch_piece(&batch, frame.data() + offset, size);
        return rtp_batch_end_packet(&batch, flags);
    }
};

// More packets than one batch holds: they leave in order, numbered back to back, each with its
// own payload header, the marker on the last only, every packet of the frame with its timestamp.
// The UDP cases run with segmented sends (several datagrams of equal size in one message that
// the kernel cuts apart) and without: the datagrams must be the same.
class RtpBatchUdp : public RtpBatch, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { rtp_udp_segmentation_set(GetParam()); }
};

TEST_P(RtpBatchUdp, FrameLongerThanABatchArrivesWholeAndInOrder) {
    udp_receiver rx;
    rtp_session_fixture s(&video, 0xABCD);
    s.use_udp(rx.endpoint);
    s.play();
    constexpr unsigned int packets = RTP_BATCH_MAX_PACKETS * 2 + 5;
    const bytes frame = pattern(packets * 1000);
    const uint16_t seq_before = video.data.seq;
    rtp_batch_begin(&batch, &video, 4242, 512, true, false);
    for (unsigned int i = 0; i < packets; ++i) {
        int flags = i + 1 < packets ? RTP_FRAG_MORE : 0;
        if (i > 0) flags |= RTP_FRAG_NOT_FIRST;
        ASSERT_EQ(add(frame, i * 1000, 1000, flags, static_cast<uint8_t>(i)), 0);
    }
    ASSERT_EQ(rtp_batch_flush(&batch), 0);
    for (unsigned int i = 0; i < packets; ++i) {
        SCOPED_TRACE(i);
        const rtp_packet p = parse(rx.next());
        EXPECT_EQ(p.seq, static_cast<uint16_t>(seq_before + i + 1));
        EXPECT_EQ(p.ts, 4242u);
        EXPECT_EQ(p.ssrc, 0xABCDu);
        EXPECT_EQ(p.marker, i + 1 == packets);
        ASSERT_EQ(p.payload.size(), 1002u);
        EXPECT_EQ(p.payload[0], static_cast<uint8_t>(i));
        EXPECT_EQ(p.payload[1], static_cast<uint8_t>(~i));
        EXPECT_TRUE(std::equal(p.payload.begin() + 2, p.payload.end(), frame.begin() + i * 1000));
    }
    EXPECT_EQ(rx.pending(), 0);
    EXPECT_EQ(s.session().n_rtp_pkt, packets);
    EXPECT_EQ(s.session().need_key_frame, 0);
}

// A packet over a limit is refused alone: not numbered, not sent, and the packets around it go
// out as usual. A packet left unfinished at the flush is dropped the same way.
TEST_P(RtpBatchUdp, PacketOverALimitIsDroppedAlone) {
    udp_receiver rx;
    rtp_session_fixture s(&video, 0x1);
    s.use_udp(rx.endpoint);
    s.session().need_key_frame = 0;
    s.play();
    const bytes frame = pattern(4000);
    const uint16_t seq_before = video.data.seq;
    rtp_batch_begin(&batch, &video, 1, 512, false, false);
    ASSERT_EQ(add(frame, 0, 100, RTP_FRAG_MORE, 1), 0);
    // 1421 bytes of payload.
    EXPECT_EQ(add(frame, 100, 1419, RTP_FRAG_MORE | RTP_FRAG_NOT_FIRST, 2), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // 31 pieces.
    for (int i = 0; i < 31; ++i) rtp_batch_piece(&batch, frame.data() + i, 1);
    EXPECT_EQ(rtp_batch_end_packet(&batch, RTP_FRAG_MORE | RTP_FRAG_NOT_FIRST), -1);
    EXPECT_EQ(errno, E2BIG);
    // More payload headers than a packet has room for.
    EXPECT_EQ(rtp_batch_head(&batch, RTP_BATCH_HEAD_BYTES + 1), nullptr);
    EXPECT_EQ(rtp_batch_end_packet(&batch, RTP_FRAG_MORE | RTP_FRAG_NOT_FIRST), -1);
    EXPECT_EQ(errno, E2BIG);
    ASSERT_EQ(add(frame, 200, 300, RTP_FRAG_NOT_FIRST, 3), 0);
    rtp_batch_piece(&batch, frame.data(), 10);  // never ended
    ASSERT_EQ(rtp_batch_flush(&batch), 0);

    const rtp_packet first = parse(rx.next());
    const rtp_packet second = parse(rx.next());
    EXPECT_EQ(first.payload.size(), 102u);
    EXPECT_EQ(first.seq, static_cast<uint16_t>(seq_before + 1));
    EXPECT_EQ(second.payload.size(), 302u);
    EXPECT_EQ(second.payload[0], 3);
    EXPECT_EQ(second.seq, static_cast<uint16_t>(seq_before + 2));
    EXPECT_TRUE(second.marker);
    EXPECT_EQ(rx.pending(), 0);
    EXPECT_EQ(video.data.seq, static_cast<uint16_t>(seq_before + 2));
}

// Three sessions of a track; the middle one can send only datagrams of at most 1280 bytes (an
// IPv6 path MTU it may not exceed), so its second packet of the batch fails. Exactly that
// session falls back to the key-frame wait after the packet it got; the others get the whole
// batch, and the next key frame brings the failed session back.
TEST_P(RtpBatchUdp, SessionFailingInTheMiddleOfABatchWaitsForTheNextKeyFrame) {
    udp_receiver rx_a, rx_c;
    udp_receiver rx_b(true);
    if (!rx_b.valid()) GTEST_SKIP() << "no IPv6 loopback";
    rtp_session_fixture a(&video, 0xA), b(&video, 0xB), c(&video, 0xC);
    a.use_udp(rx_a.endpoint);
    b.use_udp(rx_b.endpoint);
    c.use_udp(rx_c.endpoint);
    const int on = 1, mtu = 1280;
    const int dontfrag = setsockopt(b.session().socket_rtp, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on);
    if (dontfrag != 0 && zmr_test::emulated())
        GTEST_SKIP() << "the emulator does not pass IPV6_DONTFRAG through (" << strerror(errno)
                     << "), so no send can be made to fail by size";
    ASSERT_EQ(dontfrag, 0);
    ASSERT_EQ(setsockopt(b.session().socket_rtp, IPPROTO_IPV6, IPV6_MTU, &mtu, sizeof mtu), 0);
    for (rtp_session_fixture *s : {&a, &b, &c}) s->play();

    zmr_test::log_capture log;
    const bytes frame = pattern(4000);
    const size_t sizes[] = {100, 1400, 100, 100};
    const auto send_frame = [&](bool key, std::initializer_list<size_t> packet_sizes) {
        rtp_batch_begin(&batch, &video, 9000, 512, key, false);
        size_t i = 0, offset = 0;
        for (size_t n : packet_sizes) {
            int flags = i + 1 < packet_sizes.size() ? RTP_FRAG_MORE : 0;
            if (i > 0) flags |= RTP_FRAG_NOT_FIRST;
            EXPECT_EQ(add(frame, offset, n, flags, static_cast<uint8_t>(i)), 0);
            offset += n;
            ++i;
        }
        return rtp_batch_flush(&batch);
    };
    const uint16_t seq_before = video.data.seq;
    EXPECT_EQ(send_frame(true, {sizes[0], sizes[1], sizes[2], sizes[3]}), -1);

    for (const udp_receiver *rx : {&rx_a, &rx_c}) {
        for (unsigned int i = 0; i < 4; ++i) {
            const rtp_packet p = parse(rx->next());
            EXPECT_EQ(p.seq, static_cast<uint16_t>(seq_before + i + 1));
            EXPECT_EQ(p.payload.size(), sizes[i] + 2);
        }
        EXPECT_EQ(rx->pending(), 0);
    }
    const rtp_packet got = parse(rx_b.next());
    EXPECT_EQ(got.seq, static_cast<uint16_t>(seq_before + 1));
    EXPECT_EQ(got.ssrc, 0xBu);
    EXPECT_EQ(rx_b.pending(), 0);
    EXPECT_EQ(a.session().need_key_frame, 0);
    EXPECT_EQ(b.session().need_key_frame, 1);
    EXPECT_EQ(c.session().need_key_frame, 0);
    EXPECT_EQ(a.session().n_rtp_pkt, 4u);
    EXPECT_EQ(b.session().n_rtp_pkt, 1u);
    EXPECT_EQ(b.session().rtp_size, 102u);
    // The failed datagram is logged with its pieces and the session's destination.
    EXPECT_TRUE(log.contains("rtp_session_send: sendmsg (3 buffers:  12 2 1400): ")) << log.text();
    EXPECT_TRUE(log.contains(": ::1:" + std::to_string(ntohs(rx_b.endpoint.sin6_port)))) << log.text();

    // A frame that is not a key frame passes the waiting session by.
    EXPECT_EQ(send_frame(false, {100}), 0);
    EXPECT_FALSE(parse(rx_a.next()).payload.empty());
    EXPECT_FALSE(parse(rx_c.next()).payload.empty());
    EXPECT_TRUE(rx_b.next(std::chrono::milliseconds(100)).empty());

    // The next key frame, small enough for its path, starts it again.
    EXPECT_EQ(send_frame(true, {100, 100}), 0);
    for (const udp_receiver *rx : {&rx_a, &rx_b, &rx_c}) {
        EXPECT_EQ(parse(rx->next()).payload.size(), 102u);
        EXPECT_EQ(parse(rx->next()).payload.size(), 102u);
    }
    EXPECT_EQ(b.session().need_key_frame, 0);
    EXPECT_EQ(b.session().n_rtp_pkt, 3u);
}

// An interleaved session in direct mode gets the batch as consecutive frames, whole and in
// order. When its client stops reading, the batch goes to the session's queue at once (it used
// to fail after a half-second wait under the registry lock): nothing counted as failed,
// nothing of the frame written yet, and the frames follow in order once the client reads.
TEST_F(RtpBatch, InterleavedSessionGetsTheBatchAsFramesAndAFullSocketQueuesIt) {
    stream_pair pair;
    owner_fixture owner(pair.local);
    rtp_session_fixture s(&video, 0x7C9, 64 * 1024);
    s.use_interleaved(&owner.item, 4);
    s.play();
    const bytes frame = pattern(20000);
    const uint16_t seq_before = video.data.seq;
    rtp_batch_begin(&batch, &video, 77, 512, true, false);
    for (unsigned int i = 0; i < 12; ++i) {
        int flags = i + 1 < 12 ? RTP_FRAG_MORE : 0;
        if (i > 0) flags |= RTP_FRAG_NOT_FIRST;
        ASSERT_EQ(add(frame, i * 1000, 1000, flags, static_cast<uint8_t>(i)), 0);
    }
    ASSERT_EQ(rtp_batch_flush(&batch), 0);
    for (unsigned int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const bytes prefix = pair.read(4);
        ASSERT_EQ(prefix.size(), 4u);
        EXPECT_EQ(prefix[0], 0x24);
        EXPECT_EQ(prefix[1], 4);
        ASSERT_EQ(static_cast<size_t>(prefix[2] << 8 | prefix[3]), 12u + 1002u);
        const rtp_packet p = parse(pair.read(12 + 1002));
        EXPECT_EQ(p.seq, static_cast<uint16_t>(seq_before + i + 1));
        EXPECT_EQ(p.ssrc, 0x7C9u);
        EXPECT_EQ(p.payload[0], static_cast<uint8_t>(i));
        EXPECT_EQ(p.marker, i == 11);
    }
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_EQ(s.session().n_rtp_pkt, 12u);

    pair.fill();
    const int queued = pair.readable();
    rtp_batch_begin(&batch, &video, 78, 512, true, false);
    ASSERT_EQ(add(frame, 0, 1000, RTP_FRAG_MORE, 0), 0);
    ASSERT_EQ(add(frame, 1000, 1000, RTP_FRAG_NOT_FIRST, 1), 0);
    EXPECT_EQ(rtp_batch_flush(&batch), 0);
    EXPECT_EQ(owner.errors(), 0);
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_EQ(s.session().n_rtp_pkt, 14u);
    EXPECT_EQ(pair.readable(), queued);
    EXPECT_EQ(rtp_has_async_data(s.item()), 2 * (4 + 12 + 1002));
    EXPECT_EQ(pair.read(static_cast<size_t>(queued)).size(), static_cast<size_t>(queued));
    while (rtp_has_async_data(s.item()) > 0) ASSERT_GT(rtp_send_async(pair.local, s.item()), 0);
    for (unsigned int i = 0; i < 2; ++i) {
        const bytes prefix = pair.read(4);
        ASSERT_EQ(prefix.size(), 4u);
        ASSERT_EQ(static_cast<size_t>(prefix[2] << 8 | prefix[3]), 12u + 1002u);
        const rtp_packet p = parse(pair.read(12 + 1002));
        EXPECT_EQ(p.seq, static_cast<uint16_t>(seq_before + 13 + i));
        EXPECT_EQ(p.payload[0], static_cast<uint8_t>(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Sends, RtpBatchUdp, ::testing::Bool(), [](const auto &info) {
    return info.param ? std::string("Segmented") : std::string("OneByOne");
});

}  // namespace
