// SETUP over a real connection: the transport each request gets, the replies of the prepared
// and playing states, PLAY's RTP-Info, media reaching the negotiated transport, and the
// session counts the host is told.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/zmr_rtsp_srv_int.h"
#include "rtp/rtsp_send.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

// Session counts the host saw, per channel.
std::mutex counts_mutex;
// Guarded by counts_mutex. Holds the counts reported for channel 0 in the order they came; SetUp
// empties it because it is global and outlives each test's fixture.
std::vector<int> counts_seen;
// Drops negative counts as well as other channels, so the -1 that last_count() returns can only
// mean that nothing was reported yet.
void session_list_changed(const int ch, int n_session, void *) {
    std::lock_guard<std::mutex> lock(counts_mutex);
    if (ch == 0 && n_session >= 0) counts_seen.push_back(n_session);
}
// The latest count, or -1 before the first report. A wait for 0 is therefore not satisfied by a
// callback that never ran.
int last_count() {
    std::lock_guard<std::mutex> lock(counts_mutex);
    return counts_seen.empty() ? -1 : counts_seen.back();
}

// One H.264 channel at /live and a client that is already connected. The tests take the session
// from describe() through setup() to PLAY, and compare replies in which the session id is masked
// as <id>.
class Setup : public rtsp_fixture {
protected:
    void SetUp() override {
        server_fixture::SetUp();
        {
            // The lock ends with this block, before start(): the callback takes the same
            // non-recursive mutex, and would block if it ran while SetUp still held it.
            std::lock_guard<std::mutex> lock(counts_mutex);
            counts_seen.clear();
        }
        params.session_list_changed = session_list_changed;
        ASSERT_EQ(start({h264_channel("/live")}), 0);
        ASSERT_TRUE(rtsp.connect(port));
    }
    // An empty transport leaves the whole header out instead of sending an empty one, which is a
    // case of its own in TransportChoices. The default CSeq of 2 is the one the expected replies
    // carry for the first SETUP.
    std::string setup(const std::string &track, const std::string &transport, int cseq = 2) {
        return ask("SETUP", "/live/" + track, cseq, transport.empty() ? "" : "Transport: " + transport + "\r\n");
    }
    // Sends one small key frame to the video track.
    void push_video(uint32_t time = 90000) {
        // The size matters: InterleavedMediaArrivesOnTheAskedChannel adds these 100 bytes into the
        // frame length it expects.
        char payload[100];
        for (size_t i = 0; i < sizeof payload; ++i) payload[i] = static_cast<char>(i);
        rtp_send(&rtsp_urls[0].media[0], payload, sizeof payload, time, 1000, 1);
    }
};

// The complete reply to a successful SETUP, so an extra or missing header fails the comparison.
// The timeout appears only here; the refusals expected below carry the bare session id.
std::string ok_transport(int cseq, const std::string &transport) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: <id>;timeout=60\r\nTransport: " + transport + "\r\n\r\n";
}

TEST_F(Setup, UnicastUdpSessionSendsToTheClientPorts) {
    udp_pair client;
    ASSERT_TRUE(client.ok());
    describe();
    const std::string reply = setup("trackID=0", "RTP/AVP;unicast;client_port=" + std::to_string(client.rtp_port()) + "-" +
                                                     std::to_string(client.rtcp_port()));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m,
                                 std::regex("RTSP/1\\.0 200 OK\r\nCSeq: 2\r\nSession: <id>;timeout=60\r\nTransport: RTP/AVP;unicast;"
                                            "server_port=([0-9]+)-([0-9]+);client_port=([0-9]+)-([0-9]+);ssrc=([0-9a-f]{8})\r\n\r\n")))
        << reply;
    const unsigned server_rtp = std::stoul(m[1]);
    EXPECT_EQ(server_rtp % 2, 0u);
    EXPECT_EQ(std::stoul(m[2]), server_rtp + 1);
    EXPECT_EQ(std::stoul(m[3]), client.rtp_port());
    EXPECT_EQ(std::stoul(m[4]), client.rtcp_port());
    const uint32_t ssrc = static_cast<uint32_t>(std::stoul(m[5], nullptr, 16));
    // A refused SETUP of the other track leaves the connection's transport as it was: the UDP
    // track is not served as interleaved afterwards.
    EXPECT_EQ(setup("trackID=1", "RTP/AVP/TCP;unicast;interleaved=x", 3),
              "RTSP/1.0 400 Bad Request\r\nCSeq: 3\r\nSession: <id>\r\n\r\n");

    EXPECT_EQ(ask("PLAY", "/live", 3).rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: <id>\r\nRange: npt=now-\r\nRTP-Info: url=" +
                                              url("/live/trackID=0") + ";seq=",
                                          0),
              0u);
    push_video();
    uint16_t from = 0;
    const auto packet = client.rtp(2s, &from);
    ASSERT_TRUE(packet);
    ASSERT_GE(packet->size(), 12u);
    EXPECT_EQ(static_cast<unsigned char>((*packet)[0]), 0x80);
    uint32_t got_ssrc;
    memcpy(&got_ssrc, packet->data() + 8, 4);
    EXPECT_EQ(ntohl(got_ssrc), ssrc);
    EXPECT_EQ(from, server_rtp);  // sent from the announced server port
}

// Sender reports (RFC 3550 6.4.1) reach the client's RTCP port once media flows, with the
// session's SSRC and NTP and RTP times that advance from one report to the next.
TEST_F(Setup, SenderReportsReachTheClientWithAdvancingTimes) {
    udp_pair client;
    ASSERT_TRUE(client.ok());
    describe();
    const std::string reply = setup("trackID=0", "RTP/AVP;unicast;client_port=" + std::to_string(client.rtp_port()) + "-" +
                                                     std::to_string(client.rtcp_port()));
    const size_t at = reply.find("ssrc=");
    ASSERT_NE(at, std::string::npos) << reply;
    const uint32_t ssrc = static_cast<uint32_t>(std::stoul(reply.substr(at + 5, 8), nullptr, 16));
    ASSERT_EQ(ask("PLAY", "/live", 3).rfind("RTSP/1.0 200 OK", 0), 0u);

    struct report {
        uint32_t ntp_sec, ntp_frac, rtp;
    };
    std::vector<report> reports;
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        // 3600 ticks every 40 ms is the 90 kHz video clock at 25 frames a second (90000 * 0.04),
        // so the RTP time keeps pace with real time.
        for (uint32_t t = 90000; pushing; t += 3600) {
            push_video(t);
            std::this_thread::sleep_for(40ms);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 12s;
    while (reports.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        const auto packet = client.rtcp(500ms);
        // Skips timeouts and anything but a sender report: packet type 200, with at least 28 bytes
        // for the 8-byte header and SSRC plus 20 bytes of sender information.
        if (!packet || packet->size() < 28 || static_cast<unsigned char>((*packet)[1]) != 200) continue;
        // Reads the 32-bit big-endian field at byte offset i.
        auto word = [&](size_t i) {
            uint32_t v;
            memcpy(&v, packet->data() + i, 4);
            return ntohl(v);
        };
        EXPECT_EQ(static_cast<unsigned char>((*packet)[0]) >> 6, 2);
        EXPECT_EQ(word(4), ssrc);
        reports.push_back({word(8), word(12), word(16)});
    }
    // The thread is joined before the next ASSERT, which returns from the test on failure;
    // destroying a thread that is still joinable would terminate the process.
    pushing = false;
    pusher.join();
    ASSERT_EQ(reports.size(), 2u);
    // Seconds and fraction are compared as one 64-bit number, since the fraction alone starts
    // again every second: 10 s + 0xF0000000 is earlier than 11 s + 0x10000000.
    const uint64_t ntp0 = (uint64_t{reports[0].ntp_sec} << 32) | reports[0].ntp_frac;
    const uint64_t ntp1 = (uint64_t{reports[1].ntp_sec} << 32) | reports[1].ntp_frac;
    EXPECT_GT(ntp1, ntp0);
    // The signed difference stays right when the RTP time wraps: from 0xFFFFFF00 to 0x00000D10 it
    // is 3600, although the second value is smaller.
    EXPECT_GT(static_cast<int32_t>(reports[1].rtp - reports[0].rtp), 0);
}

TEST_F(Setup, TransportChoices) {
    const std::string bad = "RTSP/1.0 400 Bad Request\r\nCSeq: 2\r\nSession: <id>\r\n\r\n";
    const std::string unsupported = "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 2\r\n\r\n";
    struct transport_case {
        const char *name;
        std::string track;
        std::string transport;
        std::string expected;
    };
    const transport_case cases[] = {
        {"no transport: interleaved on the track's channels", "trackID=1", "",
         ok_transport(2, "RTP/AVP/TCP;unicast;interleaved=2-3")},
        {"channels as asked", "trackID=0", "RTP/AVP/TCP;unicast;interleaved=4-5",
         ok_transport(2, "RTP/AVP/TCP;unicast;interleaved=4-5")},
        {"channel above 255", "trackID=0", "RTP/AVP/TCP;unicast;interleaved=300-301",
         bad},
        {"client ports and channels: interleaved", "trackID=0", "RTP/AVP;unicast;client_port=5000-5001;interleaved=6-7",
         ok_transport(2, "RTP/AVP/TCP;unicast;interleaved=6-7")},
        {"multicast with an alternative falls back", "trackID=0", "RTP/AVP;multicast,RTP/AVP/TCP;unicast;interleaved=0-1",
         ok_transport(2, "RTP/AVP/TCP;unicast;interleaved=0-1")},
        // A single channel names RTP and RTCP on the next one; it used to be answered "4-0", and
        // the sender reports went out on channel 0 on top of another track's RTP.
        {"one channel", "trackID=1", "RTP/AVP/TCP;unicast;interleaved=4", ok_transport(2, "RTP/AVP/TCP;unicast;interleaved=4-5")},
        {"one channel, the last", "trackID=1", "RTP/AVP/TCP;unicast;interleaved=255", bad},
        {"TCP without channels: the track's own", "trackID=1", "RTP/AVP/TCP;unicast",
         ok_transport(2, "RTP/AVP/TCP;unicast;interleaved=2-3")},
        // Offered transports that cannot be read are refused; they used to be served
        // interleaved, a transport the client never offered.
        {"negative client ports", "trackID=0", "RTP/AVP;unicast;client_port=-2--1", bad},
        {"client ports not numbers", "trackID=0", "RTP/AVP;unicast;client_port=abc-def", bad},
        {"client port 0", "trackID=0", "RTP/AVP;unicast;client_port=0-1", bad},
        {"client port above 65535", "trackID=0", "RTP/AVP;unicast;client_port=70000-70001", bad},
        {"RTCP port missing behind the dash", "trackID=0", "RTP/AVP;unicast;client_port=5000-", bad},
        {"channels not numbers", "trackID=0", "RTP/AVP/TCP;unicast;interleaved=x-y", bad},
        {"channel with trailing text", "trackID=0", "RTP/AVP/TCP;unicast;interleaved=2z-3", bad},
        // Nothing offered can be served: 461, and no Session header, since no session was made.
        {"UDP without client ports", "trackID=0", "RTP/AVP;unicast", unsupported},
        {"multicast only, no destination", "trackID=0", "RTP/AVP;multicast", unsupported},
        {"multicast without destination, then UDP without ports", "trackID=0", "RTP/AVP;multicast,RTP/AVP;unicast",
         unsupported},
    };
    for (const transport_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rtsp.connect(port));
        describe();
        EXPECT_EQ(setup(c.track, c.transport), c.expected);
    }
    // "multicast" anywhere in the text counts, not only in the Transport header.
    ASSERT_TRUE(rtsp.connect(port));
    describe();
    EXPECT_EQ(ask("SETUP", "/live/trackID=0", 2, "X-Note: multicast\r\n"), unsupported);
    EXPECT_TRUE(log->contains("client requests multicast transport but media 'trackID=0' does not support it"));
}

TEST_F(Setup, RepliesInThePreparedAndPlayingStates) {
    describe();
    ASSERT_EQ(setup("trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1"), ok_transport(2, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    const std::string prepared_allow = "RTSP/1.0 455 Method Not Valid In This State\r\nCSeq: 3\r\nSession: <id>\r\nAllow: PLAY, TEARDOWN\r\n\r\n";
    EXPECT_EQ(ask("DESCRIBE", "/live", 3), prepared_allow);
    // The track already has its session: no track takes this SETUP.
    EXPECT_EQ(setup("trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1", 3), prepared_allow);
    EXPECT_EQ(setup("trackID=1", "RTP/AVP/TCP;unicast;interleaved=2-3", 4), ok_transport(4, "RTP/AVP/TCP;unicast;interleaved=2-3"));
    const std::string play = ask("PLAY", "/live", 5);
    const std::regex rtp_info("RTSP/1\\.0 200 OK\r\nCSeq: 5\r\nSession: <id>\r\nRange: npt=now-\r\nRTP-Info: url=" + url("/live") +
                              "/trackID=0;seq=[0-9]+;rtptime=[0-9]+,url=" + url("/live") +
                              "/trackID=1;seq=[0-9]+;rtptime=[0-9]+\r\n\r\n");
    EXPECT_TRUE(std::regex_match(play, rtp_info)) << play;
    const std::string playing = "RTSP/1.0 455 Method Not Valid In This State\r\nCSeq: 6\r\nSession: <id>\r\nAllow: TEARDOWN\r\n\r\n";
    for (const char *method : {"DESCRIBE", "SETUP", "PLAY"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(ask(method, "/live/trackID=0", 6), playing);
    }
    EXPECT_EQ(ask("OPTIONS", "/live", 7).rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\nPublic: ", 0), 0u);
    EXPECT_EQ(ask("TEARDOWN", "/live", 8), "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: <id>\r\n\r\n");
    EXPECT_TRUE(rtsp.closed_within(2s));
}

// Over IPv6 every URL the server writes carries the address in brackets, and the description
// names the address type. The RTP-Info host used to be cut at its first colon
// ("url=rtsp://[:554/..."), and the origin line said IN IP4 with an IPv6 address.
TEST_F(Setup, Ipv6AddressesInUrlsAndTheDescription) {
    ASSERT_TRUE(rtsp.connect(port, true)) << "no IPv6 loopback";
    const std::string base = "rtsp://[::1]:" + std::to_string(port) + "/live";
    const auto described = rtsp.exchange("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(described);
    EXPECT_NE(described->find("\r\nContent-Base: " + base + "\r\n"), std::string::npos) << *described;
    EXPECT_TRUE(std::regex_search(*described, std::regex("\r\no=- [0-9]+ [0-9]+ IN IP6 ::1\r\n"))) << *described;
    EXPECT_NE(described->find("\r\nc=IN IP6 ::\r\n"), std::string::npos) << *described;
    EXPECT_EQ(described->find("IP4"), std::string::npos) << *described;

    struct play_case {
        const char *name;
        std::string play_url;
        std::string host;  // in RTP-Info
    };
    const play_case cases[] = {
        {"literal of the request", "rtsp://[2001:db8::1]:554/live", "[2001:db8::1]"},
        {"no host in the request: the server's address", "rtsp:///live", "[::1]"},
    };
    int cseq = 2;
    for (const play_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (cseq > 2) {
            ASSERT_TRUE(rtsp.connect(port, true));
            ASSERT_TRUE(rtsp.exchange("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        }
        ASSERT_EQ(setup("trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1", cseq).rfind("RTSP/1.0 200 OK", 0), 0u);
        const auto played = rtsp.exchange("PLAY " + c.play_url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq + 1) + "\r\n\r\n");
        ASSERT_TRUE(played);
        EXPECT_NE(played->find("\r\nRTP-Info: url=rtsp://" + c.host + ":" + std::to_string(port) + "/live/trackID=0;seq="),
                  std::string::npos)
            << *played;
        cseq += 2;
    }
}

TEST_F(Setup, InterleavedMediaArrivesOnTheAskedChannel) {
    describe();
    ASSERT_EQ(setup("trackID=0", "RTP/AVP/TCP;unicast;interleaved=4-5"), ok_transport(2, "RTP/AVP/TCP;unicast;interleaved=4-5"));
    ASSERT_EQ(ask("PLAY", "/live", 3).rfind("RTSP/1.0 200 OK", 0), 0u);
    // The connection takes media a moment after its PLAY reply went out: push frames as a host
    // does until one arrives. A frame pushed before a reply arrives before that reply; sender
    // reports may come on channel 5 too, the media is on channel 4.
    std::string frame;
    int cseq = 4;
    EXPECT_TRUE(wait_until(
        [&] {
            push_video();
            // The exchange also paces the loop: one frame goes out per round trip, and frames that
            // arrive ahead of the reply are then found in frames().
            const auto reply = rtsp.exchange("OPTIONS " + url("/live") + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
            EXPECT_TRUE(reply);
            for (const std::string &f : rtsp.frames())
                if (f[1] == 4) frame = f;
            return !frame.empty();
        },
        2s));
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame[0], '$');
    // The 4-byte interleaved header, the 12-byte RTP header and push_video's 100 bytes, 116 in
    // all: the payload travels whole in one packet.
    EXPECT_EQ(frame.size(), 4u + 12u + 100u);
}

// The count is of track sessions, not of connections: two SETUPs on one connection take it to 2,
// and a single TEARDOWN brings it back to 0.
TEST_F(Setup, HostSeesTheSessionCounts) {
    describe();
    ASSERT_EQ(setup("trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1").rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_TRUE(wait_until([] { return last_count() == 1; }, 2s));
    ASSERT_EQ(setup("trackID=1", "RTP/AVP/TCP;unicast;interleaved=2-3", 3).rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_TRUE(wait_until([] { return last_count() == 2; }, 2s));
    EXPECT_EQ(ask("TEARDOWN", "/live", 4), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    EXPECT_TRUE(wait_until([] { return last_count() == 0; }, 2s));

    // A client that vanishes after SETUP.
    ASSERT_TRUE(rtsp.connect(port));
    describe();
    ASSERT_EQ(setup("trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1").rfind("RTSP/1.0 200 OK", 0), 0u);
    // Waiting for 1 first is essential: the last count is still 0 from the TEARDOWN above, and the
    // final wait would otherwise pass before the client had even left.
    EXPECT_TRUE(wait_until([] { return last_count() == 1; }, 2s));
    // No TEARDOWN is sent, so the server has to end the session on the closed connection alone;
    // the wait for that is longer.
    rtsp.close();
    EXPECT_TRUE(wait_until([] { return last_count() == 0; }, 5s));
}

}  // namespace
}  // namespace zmr_test
