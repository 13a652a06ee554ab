// The audio backchannel through the public API with a raw client: DESCRIBE with "Require:",
// SETUP over UDP and interleaved, what reaches the host, what is refused, and that every way
// a session ends releases its threads and sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "rtsp_client/rtsp_client.h"
#include "runtime/thread_glue.h"
#include "support/rtp_sender.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

constexpr char require[] = "Require: www.onvif.org/ver20/backchannel\r\n";

class BackchannelServer : public rtsp_fixture {
protected:
    void SetUp() override {
        rtsp_fixture::SetUp();
        ASSERT_EQ(start({h264_channel("/live")}), 0);
        ASSERT_EQ(zmr_rtp_backchannel_init(backchannel_recorder::callback, ZMR_BACKCHANNEL_AAC | ZMR_BACKCHANNEL_G711),
                  0);
    }
    void TearDown() override {
        rtsp_fixture::TearDown();
        zmr_rtp_backchannel_init(nullptr, 0);
    }
    // DESCRIBE with Require, then SETUP of the backchannel with `transport`; returns the SETUP
    // reply (session masked) and stores the session id.
    std::string setup_backchannel(const std::string &transport, const std::string &control = "audiobackG711") {
        const std::string d = ask("DESCRIBE", "/live", 1, require);
        if (d.rfind("RTSP/1.0 200 OK", 0) != 0) return "DESCRIBE: " + d;
        const auto r = rtsp.exchange("SETUP " + url("/live/" + control) + " RTSP/1.0\r\nCSeq: 2\r\n" + require +
                                     "Transport: " + transport + "\r\n\r\n");
        const std::string reply = r ? mask_session(*r, &session_) : std::string();
        udp_port_ = server_port_of(reply);
        return reply;
    }
    std::string play(bool with_require = true) {
        return ask("PLAY", "/live", 3, "Session: " + session_ + "\r\n" + (with_require ? require : ""));
    }
    static int server_port_of(const std::string &reply) {
        std::smatch m;
        return std::regex_search(reply, m, std::regex("server_port=([0-9]+)-([0-9]+)")) ? std::stoi(m[1]) : -1;
    }

    backchannel_recorder recorder_;
    std::string session_;
    int udp_port_ = -1;  // server RTP port of the last UDP backchannel set up
};

TEST_F(BackchannelServer, DescribeOffersTheEnabledSectionsAndRefusesWithoutSupport) {
    ASSERT_TRUE(rtsp.connect(port));
    std::string d = ask("DESCRIBE", "/live", 1, require);
    EXPECT_NE(d.find("a=control:audiobackAAC\r\na=sendonly\r\n"), std::string::npos) << d;
    EXPECT_NE(d.find("a=control:audiobackG711\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n"), std::string::npos) << d;
    ASSERT_EQ(zmr_rtp_backchannel_init(backchannel_recorder::callback, ZMR_BACKCHANNEL_G711), 0);
    d = ask("DESCRIBE", "/live", 2, require);
    EXPECT_EQ(d.find("audiobackAAC"), std::string::npos) << d;
    EXPECT_NE(d.find("audiobackG711"), std::string::npos) << d;
    // The format that was not offered cannot be set up.
    auto r = rtsp.exchange("SETUP " + url("/live/audiobackAAC") + " RTSP/1.0\r\nCSeq: 3\r\n" + require +
                           "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(mask_session(*r), "RTSP/1.0 400 Bad Request\r\nCSeq: 3\r\nSession: <id>\r\n\r\n");
    ASSERT_EQ(zmr_rtp_backchannel_init(nullptr, 0), 0);
    rtsp.close();
    ASSERT_TRUE(rtsp.connect(port));
    EXPECT_EQ(ask("DESCRIBE", "/live", 4, require),
              "RTSP/1.0 551 Option not supported\r\nCSeq: 4\r\nUnsupported: www.onvif.org/ver20/backchannel\r\n\r\n");
    EXPECT_EQ(zmr_rtp_backchannel_init(nullptr, 0x100), -1);
}

// RFC 2326 12.32: a Require header with a tag the server does not know gets 551 and an
// Unsupported header naming those tags; the backchannel tag is the only one accepted. Unknown
// tags used to get 200 (with the backchannel section beside them).
TEST_F(BackchannelServer, RequireWithUnknownTagsIsRefusedNamingThem) {
    struct Case {
        const char *require;
        const char *unsupported;  // null: accepted
    };
    const Case cases[] = {
        {"com.example.zoom", "com.example.zoom"},
        {"www.onvif.org/ver20/backchannel, com.example.zoom", "com.example.zoom"},
        {"a.one,www.onvif.org/ver20/backchannel ,b.two", "a.one, b.two"},
        {"www.onvif.org/ver20/backchannel", nullptr},
    };
    int cseq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.require);
        ASSERT_TRUE(rtsp.connect(port));
        const std::string header = std::string("Require: ") + c.require + "\r\n";
        const std::string d = ask("DESCRIBE", "/live", cseq, header);
        if (c.unsupported == nullptr) {
            EXPECT_NE(d.find("a=control:audiobackG711"), std::string::npos) << d;
        } else {
            const std::string refused = "RTSP/1.0 551 Option not supported\r\nCSeq: " + std::to_string(cseq) +
                                        "\r\nUnsupported: " + c.unsupported + "\r\n\r\n";
            EXPECT_EQ(d, refused);
            // The same on SETUP and PLAY of a connection that was described without the tag.
            ASSERT_EQ(ask("DESCRIBE", "/live", ++cseq).rfind("RTSP/1.0 200 OK", 0), 0u);
            const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
            auto refusal = [&](int n) {
                return "RTSP/1.0 551 Option not supported\r\nCSeq: " + std::to_string(n) +
                       "\r\nUnsupported: " + c.unsupported + "\r\n\r\n";
            };
            ++cseq;
            EXPECT_EQ(ask("SETUP", "/live/trackID=0", cseq, header + transport), refusal(cseq));
            ASSERT_EQ(ask("SETUP", "/live/trackID=0", ++cseq, transport).rfind("RTSP/1.0 200 OK", 0), 0u);
            ++cseq;
            EXPECT_EQ(ask("PLAY", "/live", cseq, header), refusal(cseq));
        }
        ++cseq;
        rtsp.close();
    }
}

TEST_F(BackchannelServer, UdpTalkReachesTheHostOnlyFromTheClient) {
    ASSERT_TRUE(rtsp.connect(port));
    udp_sender client;
    ASSERT_TRUE(client.ok());
    const std::string ports = std::to_string(client.port()) + "-" + std::to_string(client.port() + 1);
    const std::string reply = setup_backchannel("RTP/AVP;unicast;client_port=" + ports);
    const int server = server_port_of(reply);
    ASSERT_GT(server, 0) << reply;
    EXPECT_EQ(server % 2, 0);
    EXPECT_NE(server, 2000);
    EXPECT_NE(reply.find("server_port=" + std::to_string(server) + "-" + std::to_string(server + 1) +
                         ";client_port=" + ports + ";ssrc="),
              std::string::npos)
        << reply;
    EXPECT_EQ(play().rfind("RTSP/1.0 200 OK", 0), 0u);

    for (uint16_t i = 0; i < 5; ++i)
        ASSERT_TRUE(client.send_to("127.0.0.1", static_cast<uint16_t>(server),
                                   rtp_packet(i, 160u * i, std::string(160, static_cast<char>('a' + i)))));
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == 5; }, 5s));
    // Another port of the client's address, and another address, are not the client.
    rtsp_client_totals_t before;
    rtsp_client_get_totals(&before);
    udp_sender other_port;
    udp_sender other_address("127.0.0.2");
    ASSERT_TRUE(other_port.send_to("127.0.0.1", static_cast<uint16_t>(server), rtp_packet(9, 0, "intruder")));
    ASSERT_TRUE(other_address.send_to("127.0.0.1", static_cast<uint16_t>(server), rtp_packet(9, 0, "intruder")));
    ASSERT_TRUE(wait_until(
        [&] {
            rtsp_client_totals_t now;
            rtsp_client_get_totals(&now);
            return now.foreign == before.foreign + 2;
        },
        5s));
    const auto got = recorder_.payloads();
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].client, "127.0.0.1");
        EXPECT_EQ(got[i].payload, std::string(160, static_cast<char>('a' + i)));
        EXPECT_EQ(got[i].timestamp, 160u * i);
        EXPECT_EQ(got[i].format, ZMR_BACKCHANNEL_G711);
    }
    // TEARDOWN without "Require:" releases the backchannel too.
    EXPECT_EQ(ask("TEARDOWN", "/live", 4, "Session: " + session_ + "\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_CLNT) == 0; }, 5s));
}

// The UDP backchannel listens to the ports the client negotiated, to the described payload
// type and to one SSRC. A process of the client's host that sent first used to become the
// talker: the port was learnt from the first datagram of the client's address.
TEST_F(BackchannelServer, UdpTalkKeepsTheNegotiatedPortPayloadTypeAndSsrc) {
    ASSERT_TRUE(rtsp.connect(port));
    udp_sender client;
    udp_sender sprayer;
    ASSERT_TRUE(client.ok() && sprayer.ok());
    const std::string reply = setup_backchannel("RTP/AVP;unicast;client_port=" + std::to_string(client.port()) + "-" +
                                                std::to_string(client.port() + 1));
    const int server = server_port_of(reply);
    ASSERT_GT(server, 0) << reply;
    ASSERT_EQ(play().rfind("RTSP/1.0 200 OK", 0), 0u);
    rtsp_client_totals_t before;
    rtsp_client_get_totals(&before);
    const auto to_server = static_cast<uint16_t>(server);
    struct datagram_case {
        udp_sender *from;
        std::string packet;
    };
    const datagram_case talk[] = {
        {&sprayer, rtp_packet(1, 0, "sprayed first")},
        {&client, rtp_packet(2, 160, "pcmu one")},
        {&client, rtp_packet(3, 320, "wrong payload type", 8)},
        {&client, rtp_packet(4, 480, "another ssrc", 0, 0x0badf00d)},
        {&sprayer, rtp_packet(5, 640, "sprayed later")},
        {&client, rtp_packet(6, 800, "pcmu two")},
    };
    for (const datagram_case &d : talk) ASSERT_TRUE(d.from->send_to("127.0.0.1", to_server, d.packet));
    ASSERT_TRUE(wait_until(
        [&] {
            rtsp_client_totals_t now;
            rtsp_client_get_totals(&now);
            return now.foreign >= before.foreign + 4 && recorder_.count() >= 2;
        },
        5s));
    // A last packet from the client, and everything in front of it has been judged.
    ASSERT_TRUE(client.send_to("127.0.0.1", to_server, rtp_packet(7, 960, "pcmu three")));
    ASSERT_TRUE(wait_until([&] { return recorder_.count() >= 3; }, 5s));
    const auto got = recorder_.payloads();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, "pcmu one");
    EXPECT_EQ(got[1].payload, "pcmu two");
    EXPECT_EQ(got[2].payload, "pcmu three");
}

TEST_F(BackchannelServer, InterleavedTalkOnChannel6AndAClientThatVanishes) {
    ASSERT_TRUE(rtsp.connect(port));
    EXPECT_EQ(setup_backchannel("RTP/AVP/TCP;unicast;interleaved=6-7", "audiobackAAC"),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: <id>\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n\r\n");
    EXPECT_EQ(play().rfind("RTSP/1.0 200 OK", 0), 0u);
    std::string frames;
    for (uint16_t i = 0; i < 20; ++i) frames += interleaved_frame(6, rtp_packet(i, 1024u * i, "au" + std::to_string(i), 97));
    // The client's RTCP for its own stream on channel 7 is not a report for a media session.
    frames += interleaved_frame(7, std::string("\x80\xc8\x00\x06", 4) + std::string(24, '\0'));
    ASSERT_TRUE(rtsp.send(frames));
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == 20; }, 5s)) << recorder_.count();
    const auto got = recorder_.payloads();
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].payload, "au" + std::to_string(i));
        EXPECT_EQ(got[i].format, ZMR_BACKCHANNEL_AAC);
    }
    // Still served: the next request is answered.
    EXPECT_EQ(ask("OPTIONS", "/live", 5).rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_FALSE(log->contains("wrong session")) << log->text();
    rtsp.close();
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_CLNT) == 0; }, 5s));
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
}

// A frame longer than the connection's receive buffer used to be cut to 8192 bytes and handed
// to the host as audio; it is skipped whole and counted, and the talk around it goes on.
TEST_F(BackchannelServer, OversizedInterleavedFrameIsSkippedWholeAndCounted) {
    ASSERT_TRUE(rtsp.connect(port));
    ASSERT_EQ(setup_backchannel("RTP/AVP/TCP;unicast;interleaved=6-7").rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_EQ(play().rfind("RTSP/1.0 200 OK", 0), 0u);
    rtsp_client_totals_t before;
    rtsp_client_get_totals(&before);
    const std::string oversized = rtp_packet(1, 160, std::string(9000, 'x'));
    ASSERT_EQ(oversized.size(), 9012u);
    ASSERT_TRUE(rtsp.send(interleaved_frame(6, rtp_packet(0, 0, "before")) + interleaved_frame(6, oversized) +
                          interleaved_frame(6, rtp_packet(2, 320, "after"))));
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == 2; }, 5s)) << recorder_.count();
    const auto got = recorder_.payloads();
    EXPECT_EQ(got[0].payload, "before");
    EXPECT_EQ(got[1].payload, "after");
    rtsp_client_totals_t after;
    rtsp_client_get_totals(&after);
    EXPECT_EQ(after.malformed, before.malformed + 1);
    EXPECT_EQ(ask("OPTIONS", "/live", 4).rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_EQ(recorder_.count(), 2);
}

TEST_F(BackchannelServer, ChannelsOfTheMediaAreRefused) {
    ASSERT_TRUE(rtsp.connect(port));
    ASSERT_EQ(ask("DESCRIBE", "/live", 1, require).rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_EQ(ask("SETUP", "/live/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                  .rfind("RTSP/1.0 200 OK", 0),
              0u);
    for (const char *channels : {"1-2", "0-1", "5-1"}) {
        SCOPED_TRACE(channels);
        EXPECT_EQ(ask("SETUP", "/live/audiobackG711", 3,
                      std::string(require) + "Transport: RTP/AVP/TCP;unicast;interleaved=" + channels + "\r\n"),
                  "RTSP/1.0 400 Bad Request\r\nCSeq: 3\r\nSession: <id>\r\n\r\n");
    }
    EXPECT_EQ(ask("SETUP", "/live/audiobackG711", 4,
                  std::string(require) + "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")
                  .rfind("RTSP/1.0 200 OK", 0),
              0u);
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_CLNT) == 1; }, 5s));
}

// The other order: the backchannel holds channels 0-1 first. The media SETUP used to get 200
// for the same channels, and the client's frames on them went to both.
TEST_F(BackchannelServer, MediaSetupRefusesTheBackchannelsChannels) {
    ASSERT_TRUE(rtsp.connect(port));
    ASSERT_EQ(setup_backchannel("RTP/AVP/TCP;unicast;interleaved=0-1").rfind("RTSP/1.0 200 OK", 0), 0u);
    int cseq = 3;
    for (const char *channels : {"0-1", "1-2", "1"}) {
        SCOPED_TRACE(channels);
        EXPECT_EQ(ask("SETUP", "/live/trackID=0", cseq,
                      std::string("Transport: RTP/AVP/TCP;unicast;interleaved=") + channels + "\r\n"),
                  "RTSP/1.0 400 Bad Request\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: <id>\r\n\r\n");
        ++cseq;
    }
    // Neither does the track's default pair, 0-1, when the client names no channels.
    EXPECT_EQ(ask("SETUP", "/live/trackID=0", cseq, "Transport: RTP/AVP/TCP;unicast\r\n").rfind("RTSP/1.0 400", 0), 0u);
    EXPECT_EQ(ask("SETUP", "/live/trackID=0", ++cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")
                  .rfind("RTSP/1.0 200 OK", 0),
              0u);
    // Another track may not take the first track's channels either.
    EXPECT_EQ(ask("SETUP", "/live/trackID=1", ++cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=3-4\r\n")
                  .rfind("RTSP/1.0 400 Bad Request", 0),
              0u);
    EXPECT_EQ(ask("SETUP", "/live/trackID=1", ++cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n")
                  .rfind("RTSP/1.0 200 OK", 0),
              0u);
}

// A PLAY with "Require:" and no backchannel set up used to switch off the media time-out of
// the connection for good; now only a backchannel that started keeps it alive.
TEST_F(BackchannelServer, PlayWithoutABackchannelKeepsTheMediaTimeOut) {
    ASSERT_TRUE(rtsp.connect(port));
    ASSERT_EQ(ask("DESCRIBE", "/live", 1, require).rfind("RTSP/1.0 200 OK", 0), 0u);
    udp_sender sink;
    const std::string reply = mask_session(
        rtsp.exchange("SETUP " + url("/live/trackID=0") + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                      std::to_string(sink.port()) + "-" + std::to_string(sink.port() + 1) + "\r\n\r\n")
            .value_or(""),
        &session_);
    ASSERT_EQ(reply.rfind("RTSP/1.0 200 OK", 0), 0u) << reply;
    ASSERT_EQ(play().rfind("RTSP/1.0 200 OK", 0), 0u);
    // No frames are pushed: the session closes after more than 5 s without media.
    EXPECT_TRUE(rtsp.closed_within(12s));
    EXPECT_TRUE(log->contains("no input data for 5 seconds; session closed")) << log->text();
}

TEST_F(BackchannelServer, TwoHundredCyclesLeaveNothingBehind) {
    const int fds = open_fd_count();
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        rtsp_client c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send("DESCRIBE " + url("/live") + " RTSP/1.0\r\nCSeq: 1\r\n" + require + "\r\n"));
        auto r = c.read_message();
        ASSERT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
        const std::string transport =
            i % 2 == 0 ? "RTP/AVP;unicast;client_port=6000-6001" : "RTP/AVP/TCP;unicast;interleaved=4-5";
        r = c.exchange("SETUP " + url("/live/audiobackG711") + " RTSP/1.0\r\nCSeq: 2\r\n" + require +
                       "Transport: " + transport + "\r\n\r\n");
        ASSERT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0) << r.value_or("no reply");
        std::string id;
        mask_session(*r, &id);
        r = c.exchange("PLAY " + url("/live") + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n" + require + "\r\n");
        ASSERT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
        if (i % 4 < 2) {
            r = c.exchange("TEARDOWN " + url("/live") + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n" +
                           (i % 4 == 0 ? require : "") + "\r\n");
            ASSERT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
        }
        c.close();  // after a TEARDOWN, or vanishing
    }
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_CLNT) == 0; }, 10s));
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 10s));
    EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds; }, 10s)) << open_fd_count() << " " << fds;
}

TEST_F(BackchannelServer, StopWaitsForTheReceivingThreadsAndNoCallFollows) {
    static std::atomic<int> calls;
    static std::atomic<bool> stopped;
    static std::atomic<int> late;
    calls = 0;
    stopped = false;
    late = 0;
    ASSERT_EQ(zmr_rtp_backchannel_init(
                  [](int, const void *, char *, int, unsigned int, int) {
                      ++calls;
                      usleep(200000);  // a slow host
                      if (stopped) ++late;
                      return 0;
                  },
                  ZMR_BACKCHANNEL_G711),
              0);
    ASSERT_TRUE(rtsp.connect(port));
    udp_sender client;
    ASSERT_EQ(setup_backchannel("RTP/AVP;unicast;client_port=" + std::to_string(client.port()) + "-" +
                                std::to_string(client.port() + 1))
                  .rfind("RTSP/1.0 200 OK", 0),
              0u);
    ASSERT_EQ(play().rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_GT(udp_port_, 0);
    std::atomic<bool> talking{true};
    std::atomic<int> talked{0};
    std::thread talker([&] {
        for (uint16_t i = 0; talking; ++i) {
            if (client.send_to("127.0.0.1", static_cast<uint16_t>(udp_port_), rtp_packet(i, 160u * i, "x"))) ++talked;
            usleep(5000);
        }
    });
    // The host is busy with the first packet while a few dozen more wait in the socket: the
    // stop finds the receiving thread with work for seconds. The talk ends before the stop,
    // which gives the port up: what was sent there afterwards reached whichever process took
    // that port next, and a stream of another test's server learnt its client's port from it
    // (the same host) and went to this talker instead.
    ASSERT_TRUE(wait_until([&] { return calls > 0; }, 5s));
    const int at_first_call = talked;
    ASSERT_TRUE(wait_until([&] { return talked >= at_first_call + 20; }, 5s));
    talking = false;
    talker.join();
    stop();
    stopped = true;
    EXPECT_EQ(get_thread_counter(RTSP_THR_CLNT), 0);
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace zmr_test
