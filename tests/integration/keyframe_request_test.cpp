// Key-frame requests over real connections: sessions that start waiting for a key frame and
// receivers that send PLI or FIR (UDP and interleaved) reach the host's callback coalesced to
// one call per channel and interval; malformed feedback is counted and ignored; a host
// without the callback sees nothing change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/keyframe_request.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

// The coalescing reads this clock, stepped by the tests.
std::atomic<uint32_t> fake_ms{1000};
uint32_t fake_clock() { return fake_ms.load(); }

struct requests {
    std::atomic<int> calls{0};
    std::atomic<int> last_ch{-1};
};

void on_request(void *ctx, int ch) {
    auto *r = static_cast<requests *>(ctx);
    r->last_ch.store(ch);
    r->calls.fetch_add(1);
}

zmr_rtsp_keyframe_stats_t keyframe_stats(int ch) {
    zmr_rtsp_keyframe_stats_t out[4];
    unsigned int count = 0;
    EXPECT_EQ(zmr_rtsp_get_keyframe_stats(out, sizeof out[0], 4, &count), 0);
    EXPECT_GT(count, static_cast<unsigned int>(ch));
    return out[ch];
}

uint16_t server_rtcp_port(const std::string &reply) {
    const size_t at = reply.find("server_port=");
    if (at == std::string::npos) return 0;
    const size_t dash = reply.find('-', at);
    return dash == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(reply.substr(dash + 1)));
}

// RTCP as a receiver sends it: an empty receiver report, then the feedback packet.
std::string be32(uint32_t v) {
    const uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}
std::string header(unsigned int count, unsigned int type, size_t bytes) {
    std::string h;
    h += static_cast<char>(0x80 | count);
    h += static_cast<char>(type);
    const uint16_t words = htons(static_cast<uint16_t>(bytes / 4 - 1));
    h.append(reinterpret_cast<const char *>(&words), 2);
    return h;
}
constexpr uint32_t receiver_ssrc = 0x1234abcd;
std::string receiver_report() { return header(0, 201, 8) + be32(receiver_ssrc); }
// PLI (RFC 4585 6.3.1) about media SSRC `media`, with `extra` FCI bytes (0 for a valid one).
std::string pli(uint32_t media, size_t extra = 0) {
    return receiver_report() + header(1, 206, 12 + extra) + be32(receiver_ssrc) + be32(media) + std::string(extra, '\0');
}
// FIR (RFC 5104 4.3.1) with one entry for `target` and sequence number `seq`; `cut` bytes of
// the entry left out (a whole word, so that the compound stays valid).
std::string fir(uint32_t target, uint8_t seq, size_t cut = 0) {
    std::string entry = be32(target) + std::string(1, static_cast<char>(seq)) + std::string(3, '\0');
    entry.resize(entry.size() - cut);
    return receiver_report() + header(4, 206, 12 + entry.size()) + be32(receiver_ssrc) + be32(0) + entry;
}

// A client playing /live's video over UDP or interleaved (RTCP on channel 1).
struct viewer {
    rtsp_client rtsp;
    udp_pair udp;
    bool tcp = false;
    std::string id;
    std::string base;
    uint16_t rtcp_port = 0;
    int cseq = 1;

    std::string ask(const std::string &method, const std::string &url, const std::string &headers) {
        const auto reply = rtsp.exchange(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n" +
                                         headers + "\r\n");
        return reply ? *reply : std::string();
    }
    void set_up(uint16_t server_port, bool interleaved) {
        tcp = interleaved;
        ASSERT_TRUE(udp.ok());
        ASSERT_TRUE(rtsp.connect(server_port));
        base = "rtsp://127.0.0.1:" + std::to_string(server_port) + "/live";
        ASSERT_EQ(ask("DESCRIBE", base, "").rfind("RTSP/1.0 200 OK", 0), 0u);
        const std::string transport =
            tcp ? "RTP/AVP/TCP;unicast;interleaved=0-1"
                : "RTP/AVP;unicast;client_port=" + std::to_string(udp.rtp_port()) + "-" + std::to_string(udp.rtcp_port());
        const std::string reply = mask_session(ask("SETUP", base + "/trackID=0", "Transport: " + transport + "\r\n"), &id);
        ASSERT_EQ(reply.rfind("RTSP/1.0 200 OK", 0), 0u);
        if (!tcp) {
            rtcp_port = server_rtcp_port(reply);
            ASSERT_NE(rtcp_port, 0);
        }
    }
    void play() { ASSERT_EQ(ask("PLAY", base, "Session: " + id + "\r\n").rfind("RTSP/1.0 200 OK", 0), 0u); }
    void send_rtcp(const std::string &packet) {
        if (tcp) {
            std::string frame = "$";
            frame += '\1';
            const uint16_t n = htons(static_cast<uint16_t>(packet.size()));
            frame.append(reinterpret_cast<const char *>(&n), 2);
            ASSERT_TRUE(rtsp.send(frame + packet));
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(rtcp_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(udp.rtcp_fd(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
    }
    // The SSRC of an RTP packet received by now (0 when none came).
    uint32_t media_ssrc() {
        if (tcp) {
            rtsp.read_message(std::chrono::milliseconds(20));
            for (const std::string &f : rtsp.frames())
                if (f.size() >= 16 && f[1] == 0) return ssrc_at(f, 12);
        } else if (const auto d = udp.rtp(std::chrono::milliseconds(20)); d && d->size() >= 12) {
            return ssrc_at(*d, 8);
        }
        return 0;
    }
    static uint32_t ssrc_at(const std::string &packet, size_t at) {
        uint32_t s;
        memcpy(&s, packet.data() + at, 4);
        return ntohl(s);
    }
};

class KeyframeRequest : public rtsp_fixture {
protected:
    void SetUp() override {
        rtsp_fixture::SetUp();
        fake_ms.store(1000);
        zmr_keyframe_set_clock(fake_clock);
        zmr_rtsp_keyframe_request_init_ctx(on_request, &host);
        zmr_rtsp_ch_params_t live = h264_channel("/live");
        live.audio_format = ZM_AUDIO_NONE;
        ASSERT_EQ(start({live}, 64), 0);
    }
    void TearDown() override {
        viewers.clear();
        rtsp_fixture::TearDown();
        zmr_rtsp_keyframe_request_init_ctx(nullptr, nullptr);
        zmr_keyframe_set_clock(nullptr);
        zmr_rtsp_set_keyframe_request_interval(500);
    }
    void push(bool key) {
        std::string frame("\0\0\0\1", 4);
        frame += key ? '\x65' : '\x41';
        frame.append(200, '\x5a');
        ASSERT_EQ(zmr_rtsp_rtp_send(0, 1, frame.data(), static_cast<int>(frame.size()), time_ += 3600, 777, key), 0);
    }
    viewer &join(bool tcp, bool play = true) {
        viewers.push_back(std::make_unique<viewer>());
        viewer &v = *viewers.back();
        v.set_up(port, tcp);
        if (play) v.play();
        return v;
    }
    // Waits until a feedback counter reaches `n` (the RTCP reader runs on its own thread).
    bool feedback_reaches(uint32_t zmr_rtsp_keyframe_stats_t::*field, uint32_t n) {
        return wait_until([&] { return keyframe_stats(0).*field >= n; }, std::chrono::seconds(5));
    }

    requests host;
    std::vector<std::unique_ptr<viewer>> viewers;
    uint32_t time_ = 0;
};

TEST_F(KeyframeRequest, JoinersOfOneWindowShareOneRequestAndALaterJoinerGetsItsOwn) {
    // Fifty clients set up, then play within 100 ms (on the coalescing clock).
    for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(join(i % 2 == 1, false));
    for (int i = 0; i < 50; ++i) {
        ASSERT_NO_FATAL_FAILURE(viewers[i]->play());
        fake_ms += 2;
        push(false);  // every waiting session skips it, and the channel stays marked
    }
    EXPECT_EQ(host.calls.load(), 1);
    EXPECT_EQ(host.last_ch.load(), 0);

    // The host's key frame starts them all and answers the request (an interleaved session
    // takes media once its connection thread has seen the PLAY reply out: key frames go
    // until every session has one).
    ASSERT_TRUE(wait_until(
        [&] {
            push(true);
            return keyframe_stats(0).starts == 50;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(host.calls.load(), 1);
    zmr_rtsp_keyframe_stats_t st = keyframe_stats(0);
    EXPECT_EQ(st.keyframe_requests, 1u);
    EXPECT_EQ(st.keyframe_honoured, 1u);
    EXPECT_EQ(st.starts, 50u);
    EXPECT_LE(st.play_to_packet_last_ms, st.play_to_packet_max_ms);
    EXPECT_GE(st.play_to_packet_max_ms, 98u);  // the first player waited for all the others

    // Nobody waits: frames flow without further requests. A client two seconds later asks
    // again.
    for (int i = 0; i < 10; ++i) {
        fake_ms += 200;
        push(false);
    }
    EXPECT_EQ(host.calls.load(), 1);
    ASSERT_NO_FATAL_FAILURE(join(false));
    EXPECT_EQ(host.calls.load(), 2);
}

TEST_F(KeyframeRequest, HostThatNeverDeliversAKeyFrameIsAskedOncePerInterval) {
    ASSERT_NO_FATAL_FAILURE(join(false));
    EXPECT_EQ(host.calls.load(), 1);
    // One second of frames without a key frame, and more clients joining meanwhile.
    for (int i = 1; i <= 10; ++i) {
        fake_ms += 100;
        push(false);
        if (i % 3 == 0) {
            ASSERT_NO_FATAL_FAILURE(join(i % 2 == 0));
        }
    }
    EXPECT_EQ(host.calls.load(), 3);  // at 0, 500 and 1000 ms
    EXPECT_EQ(keyframe_stats(0).keyframe_honoured, 0u);

    // A longer interval is kept to.
    ASSERT_EQ(zmr_rtsp_set_keyframe_request_interval(2000), 0);
    for (int i = 0; i < 15; ++i) {
        fake_ms += 100;
        push(false);
    }
    EXPECT_EQ(host.calls.load(), 3);
    fake_ms += 600;
    push(false);
    EXPECT_EQ(host.calls.load(), 4);
    EXPECT_EQ(zmr_rtsp_set_keyframe_request_interval(0), -1);
    EXPECT_EQ(zmr_rtsp_set_keyframe_request_interval(60001), -1);
}

// What used to be missed: a session whose copy-mode queue sheds frames waits for a key
// frame again, and so must ask for one, not only the sessions that start.
TEST_F(KeyframeRequest, AnInterleavedClientWhoseQueueShedFramesAsksAgain) {
    viewer &v = join(true, false);
    const int rcvbuf = 4096;
    setsockopt(v.rtsp.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_NO_FATAL_FAILURE(v.play());
    ASSERT_EQ(host.calls.load(), 1);
    // Key frames until the session has started; then the client stops reading and large
    // frames fill its socket and queue until the queue gives up on half a second of them.
    ASSERT_TRUE(wait_until(
        [&] {
            push(true);
            return keyframe_stats(0).starts == 1;
        },
        std::chrono::seconds(5)));
    fake_ms += 600;
    const std::string big(60000, '\x5a');
    ASSERT_TRUE(wait_until(
        [&] {
            std::string frame("\0\0\0\1\x41", 5);
            frame += big;
            zmr_rtsp_rtp_send(0, 1, frame.data(), static_cast<int>(frame.size()), time_ += 3600, 777, 0);
            zmr_rtsp_ch_stats_t ch[1];
            unsigned int n = 0;
            zmr_rtsp_get_channel_stats(ch, 1, &n);
            return n == 1 && ch[0].frames_dropped_queue > 0 && host.calls.load() == 2;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(keyframe_stats(0).keyframe_requests, 2u);
}

struct feedback_case {
    const char *name;
    bool tcp;
    bool fir;
};

void PrintTo(const feedback_case &c, std::ostream *os) { *os << c.name; }

class KeyframeFeedback : public KeyframeRequest, public ::testing::WithParamInterface<feedback_case> {};

TEST_P(KeyframeFeedback, EachRequestAsksOnceRateLimitedAndMalformedOnesAreCounted) {
    const feedback_case c = GetParam();
    viewer &v = join(c.tcp);
    ASSERT_EQ(host.calls.load(), 1);
    uint32_t ssrc = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            push(true);
            ssrc = v.media_ssrc();
            return ssrc != 0;
        },
        std::chrono::seconds(5)));
    uint8_t seq = 7;
    auto request = [&](uint32_t target) { return c.fir ? fir(target, seq++) : pli(target); };
    uint32_t zmr_rtsp_keyframe_stats_t::*counter = c.fir ? &zmr_rtsp_keyframe_stats_t::feedback_fir
                                                       : &zmr_rtsp_keyframe_stats_t::feedback_pli;

    // After the interval, a request makes a call; a second one at once is only counted.
    fake_ms += 600;
    ASSERT_NO_FATAL_FAILURE(v.send_rtcp(request(ssrc)));
    ASSERT_TRUE(feedback_reaches(counter, 1));
    EXPECT_EQ(host.calls.load(), 2);
    ASSERT_NO_FATAL_FAILURE(v.send_rtcp(request(ssrc)));
    ASSERT_TRUE(feedback_reaches(counter, 2));
    EXPECT_EQ(host.calls.load(), 2);

    // The key frame answers both. Malformed requests, one about another stream and a
    // repeated FIR change nothing but the counters.
    push(true);
    fake_ms += 600;
    ASSERT_NO_FATAL_FAILURE(v.send_rtcp(request(ssrc ^ 1)));
    if (c.fir) {
        ASSERT_NO_FATAL_FAILURE(v.send_rtcp(fir(ssrc, 8)));  // the second one again
    }
    // Read in order behind the ones above, so that the counter shows all were seen.
    ASSERT_NO_FATAL_FAILURE(v.send_rtcp(c.fir ? fir(ssrc, seq++, 8) : pli(ssrc, 4)));
    ASSERT_NO_FATAL_FAILURE(v.send_rtcp(c.fir ? fir(ssrc, seq++, 4) : pli(ssrc, 8)));
    ASSERT_TRUE(feedback_reaches(&zmr_rtsp_keyframe_stats_t::feedback_malformed, 2));
    push(false);  // the frame thread would make a call that is due
    EXPECT_EQ(host.calls.load(), 2);
    // The connection is still served: the next valid request asks the host.
    ASSERT_NO_FATAL_FAILURE(v.send_rtcp(request(ssrc)));
    ASSERT_TRUE(feedback_reaches(counter, 3));
    EXPECT_EQ(host.calls.load(), 3);
    const zmr_rtsp_keyframe_stats_t st = keyframe_stats(0);
    EXPECT_EQ(st.*counter, 3u);
    EXPECT_EQ(st.feedback_malformed, 2u);
    EXPECT_EQ(st.keyframe_requests, 3u);
}

INSTANTIATE_TEST_SUITE_P(Transports, KeyframeFeedback,
                         ::testing::Values(feedback_case{"PliOverUdp", false, false},
                                           feedback_case{"FirOverUdp", false, true},
                                           feedback_case{"PliInterleaved", true, false},
                                           feedback_case{"FirInterleaved", true, true}),
                         [](const ::testing::TestParamInfo<feedback_case> &i) { return std::string(i.param.name); });

TEST_F(KeyframeRequest, WithoutACallbackSessionsStartAtTheHostsNextKeyFrame) {
    zmr_rtsp_keyframe_request_init_ctx(nullptr, nullptr);
    viewer &v = join(false);
    for (int i = 0; i < 5; ++i) {
        fake_ms += 300;
        push(false);
    }
    EXPECT_FALSE(v.udp.rtp(std::chrono::milliseconds(0)));
    ASSERT_NO_FATAL_FAILURE(v.send_rtcp(pli(0)));
    ASSERT_TRUE(feedback_reaches(&zmr_rtsp_keyframe_stats_t::feedback_pli, 1));
    push(true);
    EXPECT_TRUE(v.udp.rtp(std::chrono::seconds(5)));
    EXPECT_EQ(host.calls.load(), 0);
    EXPECT_EQ(keyframe_stats(0).keyframe_requests, 0u);
}

// The caller's record size decides what is written: an older, shorter record gets its
// fields only, a longer one zeros behind them, and a record without the size and channel
// fields is refused.
TEST_F(KeyframeRequest, StatisticsRecordsAreWrittenAtTheCallersSize) {
    ASSERT_NO_FATAL_FAILURE(join(false));
    ASSERT_EQ(host.calls.load(), 1);
    const size_t full = sizeof(zmr_rtsp_keyframe_stats_t);
    struct {
        size_t record;
        uint32_t size_field;
    } cases[] = {{full + 8, static_cast<uint32_t>(full)}, {full, static_cast<uint32_t>(full)}, {12, 12}, {8, 8}};
    for (const auto &c : cases) {
        std::vector<unsigned char> buf(c.record * 2 + 4, 0xEE);
        unsigned int count = 0;
        ASSERT_EQ(zmr_rtsp_get_keyframe_stats(buf.data(), c.record, 2, &count), 0) << c.record;
        EXPECT_EQ(count, 1u);
        zmr_rtsp_keyframe_stats_t r;
        memset(&r, 0, sizeof r);
        memcpy(&r, buf.data(), std::min(c.record, full));
        EXPECT_EQ(r.size, c.size_field) << c.record;
        EXPECT_EQ(r.ch, 0);
        if (c.record >= 12) {
            EXPECT_EQ(r.keyframe_requests, 1u) << c.record;
        }
        for (size_t i = std::min(c.record, full); i < c.record; ++i) {
            EXPECT_EQ(buf[i], 0) << c.record << " at " << i;
        }
        // Only one channel: nothing is written behind its record.
        EXPECT_EQ(buf[c.record], 0xEE) << c.record;
    }
    unsigned int count = 0;
    EXPECT_EQ(zmr_rtsp_get_keyframe_stats(nullptr, full, 0, &count), 0);
    EXPECT_EQ(count, 1u);
    zmr_rtsp_keyframe_stats_t r;
    EXPECT_EQ(zmr_rtsp_get_keyframe_stats(&r, 7, 1, &count), -1);
    EXPECT_EQ(zmr_rtsp_get_keyframe_stats(nullptr, full, 1, &count), -1);
    EXPECT_EQ(zmr_rtsp_get_keyframe_stats(&r, full, 1, nullptr), -1);
}

}  // namespace
}  // namespace zmr_test
