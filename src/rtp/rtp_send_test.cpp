// RTP packet assembly and fan-out, checked datagram by datagram on real UDP sockets: header
// bytes, payload cuts, sequence numbers shared by a track's sessions, SSRC per session, the
// key-frame gate, the piece limits and the fragment sizing of the packetizers.
#include "rtp/rtsp_send.h"

#include <errno.h>

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "rtp/rtp_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace zmr_rtp_test;
using namespace std::chrono_literals;

class RtpFanOut : public ::testing::Test {
protected:
    rtp_media_t video = make_media(96);
    rtp_media_t audio = make_media(0, 8000);
};

struct split_case {
    int size;
    std::vector<size_t> packets;
};

TEST_F(RtpFanOut, CutsPayloadIntoBalancedPacketsWithMarkerOnLast) {
    const split_case cases[] = {
        {3000, {1400, 800, 800}}, {2799, {1399, 1400}}, {2800, {1400, 1400}}, {1400, {1400}}, {1, {1}}, {4201, {1400, 1400, 700, 701}},
    };
    udp_receiver rx;
    rtp_session_fixture s(&video, 0x11223344);
    s.use_udp(rx.endpoint);
    s.session().need_key_frame = 0;
    s.play();
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.size);
        bytes frame = pattern(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
        const uint16_t seq_before = video.data.seq;
        ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), c.size, 123456789u, 512, 0), 0);
        size_t offset = 0;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const rtp_packet p = parse(rx.next());
            EXPECT_EQ(p.b0, 0x80);
            EXPECT_EQ(p.pt, 96);
            EXPECT_EQ(p.marker, i + 1 == c.packets.size());
            EXPECT_EQ(p.seq, static_cast<uint16_t>(seq_before + i + 1));
            EXPECT_EQ(p.ts, 123456789u);
            EXPECT_EQ(p.ssrc, 0x11223344u);
            ASSERT_EQ(p.payload.size(), c.packets[i]);
            EXPECT_TRUE(std::equal(p.payload.begin(), p.payload.end(), frame.begin() + static_cast<long>(offset)));
            offset += c.packets[i];
        }
        EXPECT_EQ(video.data.seq, static_cast<uint16_t>(seq_before + c.packets.size()));
    }
    EXPECT_EQ(rx.pending(), 0);
}

TEST_F(RtpFanOut, SessionsOfATrackShareSequenceNumbersWhichWrapAt65535) {
    udp_receiver rx_a, rx_b, rx_audio;
    rtp_session_fixture a(&video, 0xA), b(&video, 0xB), other(&audio, 0xC);
    a.use_udp(rx_a.endpoint);
    b.use_udp(rx_b.endpoint);
    other.use_udp(rx_audio.endpoint);
    for (rtp_session_fixture *s : {&a, &b, &other}) {
        s->session().need_key_frame = 0;
        s->play();
    }
    video.data.seq = 65534;
    audio.data.seq = 100;
    bytes frame = pattern(2800);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 2800, 90000, 512, 1), 0);

    for (const udp_receiver *rx : {&rx_a, &rx_b}) {
        const rtp_packet first = parse(rx->next());
        const rtp_packet second = parse(rx->next());
        EXPECT_EQ(first.seq, 65535);
        EXPECT_EQ(second.seq, 0);
        EXPECT_EQ(first.ssrc, rx == &rx_a ? 0xAu : 0xBu);
        EXPECT_EQ(second.ssrc, first.ssrc);
    }
    EXPECT_EQ(a.session().seq, 0);
    EXPECT_EQ(video.data.seq, 0);
    // The audio track's session got nothing and its counter did not move.
    EXPECT_EQ(audio.data.seq, 100);
    EXPECT_EQ(rx_audio.pending(), 0);
    EXPECT_EQ(video.rtp_time, 90000u);
}

// The fan-out finds a track's sessions in the track's own chain of the registry: the chains
// stay exact, in registration order, while sessions of several tracks come and go in any order,
// and a chain that became empty may serve another track.
TEST_F(RtpFanOut, EachTrackReachesExactlyItsOwnSessionsWhileSessionsComeAndGo) {
    rtp_media_t third = make_media(97);
    const auto chain = [](const rtp_media_t *m) {
        std::vector<uint32_t> ssrcs;
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        for (const rtp_session_list_item_t *p = rtp_sessions_of_media(m); p != nullptr; p = p->track_next)
            ssrcs.push_back(ntohl(p->session.ssrc));
        return ssrcs;
    };
    using list = std::vector<uint32_t>;
    auto v1 = std::make_unique<rtp_session_fixture>(&video, 1);
    auto a1 = std::make_unique<rtp_session_fixture>(&audio, 11);
    auto v2 = std::make_unique<rtp_session_fixture>(&video, 2);
    auto a2 = std::make_unique<rtp_session_fixture>(&audio, 12);
    auto v3 = std::make_unique<rtp_session_fixture>(&video, 3);
    EXPECT_EQ(chain(&video), (list{1, 2, 3}));
    EXPECT_EQ(chain(&audio), (list{11, 12}));
    EXPECT_EQ(chain(&third), list{});

    v2.reset();  // middle
    EXPECT_EQ(chain(&video), (list{1, 3}));
    v1.reset();  // head
    v3.reset();  // the last one: the chain is empty
    EXPECT_EQ(chain(&video), list{});
    auto v4 = std::make_unique<rtp_session_fixture>(&video, 4);
    EXPECT_EQ(chain(&video), (list{4}));
    a2.reset();  // tail: the next one goes behind the head
    auto a3 = std::make_unique<rtp_session_fixture>(&audio, 13);
    EXPECT_EQ(chain(&audio), (list{11, 13}));
    // An emptied chain taken over by another track.
    v4.reset();
    auto t1 = std::make_unique<rtp_session_fixture>(&third, 21);
    auto v5 = std::make_unique<rtp_session_fixture>(&video, 5);
    EXPECT_EQ(chain(&third), (list{21}));
    EXPECT_EQ(chain(&video), (list{5}));
    EXPECT_EQ(chain(&audio), (list{11, 13}));

    // A frame of each track reaches exactly that track's playing sessions.
    udp_receiver rx_v5, rx_a1, rx_a3, rx_t1;
    const std::pair<rtp_session_fixture *, udp_receiver *> sessions[] = {
        {v5.get(), &rx_v5}, {a1.get(), &rx_a1}, {a3.get(), &rx_a3}, {t1.get(), &rx_t1}};
    for (const auto &[s, rx] : sessions) {
        s->use_udp(rx->endpoint);
        s->session().need_key_frame = 0;
        s->play();
    }
    bytes frame = pattern(100);
    ASSERT_EQ(rtp_send(&audio, reinterpret_cast<char *>(frame.data()), 100, 1, 64, 1), 0);
    EXPECT_EQ(parse(rx_a1.next()).ssrc, 11u);
    EXPECT_EQ(parse(rx_a3.next()).ssrc, 13u);
    ASSERT_EQ(rtp_send(&third, reinterpret_cast<char *>(frame.data()), 100, 1, 64, 1), 0);
    EXPECT_EQ(parse(rx_t1.next()).ssrc, 21u);
    EXPECT_EQ(rx_v5.pending(), 0);
    EXPECT_EQ(rx_a1.pending(), 0);
    EXPECT_EQ(rx_a3.pending(), 0);
    EXPECT_EQ(rx_t1.pending(), 0);
    for (const auto &entry : sessions) entry.first->stop();
}

TEST_F(RtpFanOut, WithoutPlayingSessionRtpSendNumbersNothingButRtpSendPacketDoes) {
    udp_receiver rx;
    rtp_session_fixture s(&video, 1);  // registered and set up, but not playing
    s.use_udp(rx.endpoint);
    s.session().need_key_frame = 0;
    video.data.seq = 7;
    bytes frame = pattern(3000);
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 3000, 1, 512, 1), 0);
    EXPECT_EQ(video.data.seq, 7);
    EXPECT_EQ(video.rtp_time, 1u);

    iovec piece{frame.data(), 100};
    EXPECT_EQ(rtp_send_packet(&video, &piece, 1, 2, 512, true, 0), 0);
    EXPECT_EQ(video.data.seq, 8);
    EXPECT_EQ(rx.pending(), 0);
    EXPECT_FALSE(rtp_check_active_sessions(&video));
    s.play();
    EXPECT_TRUE(rtp_check_active_sessions(&video));
    EXPECT_FALSE(rtp_check_active_sessions(&audio));
    // A size of 0 or less sends nothing even to a playing session.
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 0, 3, 512, 1), 0);
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), -5, 3, 512, 1), 0);
    EXPECT_EQ(video.data.seq, 8);
}

// A waiting session gets nothing from a frame that is not a key frame, and everything from the
// first packet of the next key frame on, while a flowing session gets every packet.
TEST_F(RtpFanOut, WaitingSessionStartsWithFirstPacketOfKeyFrame) {
    udp_receiver rx_flowing, rx_waiting;
    rtp_session_fixture flowing(&video, 0xF), waiting(&video, 0x1);
    flowing.use_udp(rx_flowing.endpoint);
    waiting.use_udp(rx_waiting.endpoint);
    flowing.session().need_key_frame = 0;
    flowing.play();
    waiting.play();  // need_key_frame is 1, as for every new session

    bytes frame = pattern(3000);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 3000, 1000, 512, 0), 0);
    const uint16_t key_first_seq = static_cast<uint16_t>(video.data.seq + 1);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 3000, 4000, 512, 1), 0);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 3000, 7000, 512, 0), 0);

    for (int i = 0; i < 9; ++i) EXPECT_FALSE(rx_flowing.next().empty()) << i;
    // Datagrams of one socket arrive in order on loopback: the first one proves nothing came
    // from the non-key frame.
    const rtp_packet first = parse(rx_waiting.next());
    EXPECT_EQ(first.seq, key_first_seq);
    EXPECT_EQ(first.ts, 4000u);
    EXPECT_EQ(waiting.session().need_key_frame, 0);
    for (int i = 1; i < 6; ++i) {
        const rtp_packet p = parse(rx_waiting.next());
        EXPECT_EQ(p.seq, static_cast<uint16_t>(key_first_seq + i));
    }
    EXPECT_EQ(rx_waiting.pending(), 0);
}

TEST_F(RtpFanOut, SendPacketConcatenatesPiecesAndGatesOnFragmentFlags) {
    udp_receiver rx;
    rtp_session_fixture s(&video, 0x5);
    s.use_udp(rx.endpoint);
    s.play();
    bytes a = pattern(10, 1), b = pattern(500, 2), c = pattern(3, 3);
    iovec pieces[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};

    // Middle (3) and last (2) packets of a key frame cannot start a waiting session.
    EXPECT_EQ(rtp_send_packet(&video, pieces, 3, 10, 512, true, RTP_FRAG_MORE | RTP_FRAG_NOT_FIRST), 0);
    EXPECT_EQ(rtp_send_packet(&video, pieces, 3, 10, 512, true, RTP_FRAG_NOT_FIRST), 0);
    // The only packet (0) of a key frame starts it and carries the marker.
    EXPECT_EQ(rtp_send_packet(&video, pieces, 3, 20, 512, true, 0), 0);
    // The first packet of a frame (1) has no marker.
    EXPECT_EQ(rtp_send_packet(&video, pieces, 1, 30, 512, false, RTP_FRAG_MORE), 0);

    const rtp_packet only = parse(rx.next());
    EXPECT_EQ(only.ts, 20u);
    EXPECT_TRUE(only.marker);
    bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(only.payload, expected);
    const rtp_packet first = parse(rx.next());
    EXPECT_FALSE(first.marker);
    EXPECT_EQ(first.payload, a);
    EXPECT_EQ(first.seq, static_cast<uint16_t>(only.seq + 1));
    EXPECT_EQ(rx.pending(), 0);
}

TEST_F(RtpFanOut, SendPacketRefusesTooManyPiecesAndTooManyBytes) {
    udp_receiver rx;
    rtp_session_fixture s(&video, 0x6);
    s.use_udp(rx.endpoint);
    s.session().need_key_frame = 0;
    s.play();
    bytes data = pattern(1421);
    iovec pieces[31];
    for (iovec &v : pieces) v = {data.data(), 1};
    video.data.seq = 40;

    errno = 0;
    EXPECT_EQ(rtp_send_packet(&video, pieces, 31, 1, 512, true, 0), -1);
    EXPECT_EQ(errno, E2BIG);
    iovec big{data.data(), 1421};
    errno = 0;
    EXPECT_EQ(rtp_send_packet(&video, &big, 1, 1, 512, true, 0), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    iovec split[2] = {{data.data(), 1000}, {data.data(), 421}};
    EXPECT_EQ(rtp_send_packet(&video, split, 2, 1, 512, true, 0), -1);
    EXPECT_EQ(video.data.seq, 40);
    EXPECT_EQ(rx.pending(), 0);

    // The limits themselves pass: 30 pieces, 1420 bytes.
    EXPECT_EQ(rtp_send_packet(&video, pieces, 30, 1, 512, true, 0), 0);
    big.iov_len = 1420;
    EXPECT_EQ(rtp_send_packet(&video, &big, 1, 1, 512, true, 0), 0);
    EXPECT_EQ(parse(rx.next()).payload.size(), 30u);
    EXPECT_EQ(parse(rx.next()).payload.size(), 1420u);
}

// A session whose send fails does not stop the others; it waits for the next key frame, the
// failure is logged with the piece lengths, and the caller sees the failure.
TEST_F(RtpFanOut, FailingSessionFallsBackToKeyFrameWhileOthersGetThePacket) {
    zmr_test::log_capture log;
    udp_receiver rx;
    sockaddr_in6 no_port = rx.endpoint;
    no_port.sin6_port = 0;  // a datagram to port 0 is refused by the system
    rtp_session_fixture bad(&video, 0xBAD), good(&video, 0x600D);
    bad.use_udp(no_port);
    good.use_udp(rx.endpoint);
    for (rtp_session_fixture *s : {&bad, &good}) {
        s->session().need_key_frame = 0;
        s->play();
    }
    bytes frame = pattern(1400);
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 1400, 5, 512, 1), -1);
    EXPECT_EQ(parse(rx.next()).ssrc, 0x600Du);
    EXPECT_EQ(bad.session().need_key_frame, 1);
    EXPECT_EQ(good.session().need_key_frame, 0);
    EXPECT_TRUE(log.contains("rtp_session_send: sendmsg (2 buffers:  12 1400): ")) << log.text();
    EXPECT_TRUE(log.contains(": 127.0.0.1:0")) << log.text();
    // Statistics count only delivered packets.
    EXPECT_EQ(bad.session().n_rtp_pkt, 0u);
    EXPECT_EQ(good.session().n_rtp_pkt, 1u);
    EXPECT_EQ(good.session().rtp_size, 1400u);
}

// Statistics after each delivered packet: only the key-frame packet records its send time.
TEST_F(RtpFanOut, DeliveredPacketsUpdateSenderStatistics) {
    udp_receiver rx;
    rtp_session_fixture s(&video, 0x7);
    s.use_udp(rx.endpoint);
    s.play();
    bytes frame = pattern(3000);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 3000, 777, 2048, 1), 0);
    EXPECT_EQ(s.session().n_rtp_pkt, 3u);
    EXPECT_EQ(s.session().rtp_size, 3000u);
    EXPECT_EQ(s.session().t_rtp, 777u);
    EXPECT_EQ(s.session().rtcp_bw, 2048 * 128 / 16);
    EXPECT_EQ(s.session().we_sent, 1);
    ASSERT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 100, 888, 2048, 0), 0);
    EXPECT_EQ(s.session().t_rtp, 777u);
    EXPECT_EQ(s.session().n_rtp_pkt, 4u);
}

struct calc_case {
    size_t data_size, data_sent, header_size;
    size_t expected;
    int flags;  // -1: left untouched
};

TEST(RtpCalcPacketSize, FragmentSizesAndFlags) {
    const calc_case cases[] = {
        {3000, 0, 2, 1418, 1},    {3000, 1418, 2, 791, 3}, {3000, 2209, 2, 791, 2}, {100, 0, 2, 100, 0},
        {1418, 0, 2, 1418, 0},    {1419, 0, 2, 709, 1},    {2836, 0, 2, 1418, 1},   {2835, 0, 2, 1417, 1},
        {3000, 3000, 2, 0, -1},   {3000, 3001, 2, 0, -1},  {3000, 0, 1420, 0, -1},  {3000, 0, 1419, 1, 1},
    };
    for (const calc_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.data_size << " " << c.data_sent << " " << c.header_size);
        int flags = -1;
        EXPECT_EQ(rtp_calc_packet_size(c.data_size, c.data_sent, c.header_size, &flags), c.expected);
        EXPECT_EQ(flags, c.flags);
    }
    EXPECT_EQ(rtp_calc_packet_size(3000, 0, 2, nullptr), 1418u);
}

// A packetizer loop driven by either function covers the frame exactly, with flags 1, 3..., 2.
// The even cut takes as many fragments as the balanced one, all but the last of one size and
// the last no longer (what one segmented UDP send can carry).
TEST(RtpCalcPacketSize, LoopCoversFrameWithFirstMiddleLastFlags) {
    using calc = size_t (*)(size_t, size_t, size_t, int *);
    for (size_t header : {2u, 12u, 144u}) {
        for (size_t size : {1u, 1418u, 1419u, 2836u, 2837u, 5000u, 100000u}) {
            SCOPED_TRACE(testing::Message() << size << " behind " << header);
            std::vector<size_t> cuts[2];
            const calc functions[2] = {rtp_calc_packet_size, rtp_calc_even_packet_size};
            for (int which = 0; which < 2; ++which) {
                size_t sent = 0;
                std::vector<int> flags;
                int f = 0;
                while (size_t n = functions[which](size, sent, header, &f)) {
                    EXPECT_LE(n, 1420u - header);
                    sent += n;
                    flags.push_back(f);
                    cuts[which].push_back(n);
                }
                EXPECT_EQ(sent, size);
                if (flags.size() == 1) {
                    EXPECT_EQ(flags[0], 0);
                } else {
                    EXPECT_EQ(flags.front(), 1);
                    EXPECT_EQ(flags.back(), 2);
                    for (size_t i = 1; i + 1 < flags.size(); ++i) EXPECT_EQ(flags[i], 3);
                }
            }
            const std::vector<size_t> &even = cuts[1];
            EXPECT_EQ(even.size(), cuts[0].size());
            for (size_t i = 1; i + 1 < even.size(); ++i) EXPECT_EQ(even[i], even[0]);
            EXPECT_LE(even.back(), even.front());
        }
    }
}

}  // namespace
