// Requests as quirky but legitimate clients write them: RFC 2326 header rules (names in any
// case, optional blanks, bare LF line ends), other RTSP versions, missing CSeq, Session checks,
// URL and port forms, PAUSE of a live stream, and tracks that start together.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/clip_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

using namespace std::chrono_literals;

const std::string public_methods = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";

class RequestRules : public rtsp_fixture {
protected:
    void SetUp() override {
        rtsp_fixture::SetUp();
        ASSERT_EQ(start({h264_channel("/live"), h264_channel("/video")}), 0);
    }
    // The session id of a SETUP reply.
    static std::string session_of(const std::string &reply) {
        std::string id;
        mask_session(reply, &id);
        return id;
    }
};

// Each text on a fresh connection, and the exact reply; a request the server cannot number
// is answered without a CSeq.
TEST_F(RequestRules, HeaderFormsVersionsAndMissingCseq) {
    struct request_case {
        const char *name;
        std::string request;
        std::string reply;
    };
    const std::string u = url("/live");
    const std::string ok5 = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n" + public_methods + "\r\n\r\n";
    const std::string bad = "RTSP/1.0 400 Bad Request\r\n\r\n";
    const request_case cases[] = {
        {"lower-case name", "OPTIONS " + u + " RTSP/1.0\r\ncseq: 5\r\n\r\n", ok5},
        {"upper-case name", "OPTIONS " + u + " RTSP/1.0\r\nCSEQ: 5\r\n\r\n", ok5},
        {"no blank after the colon", "OPTIONS " + u + " RTSP/1.0\r\nCSeq:5\r\n\r\n", ok5},
        {"tab and blanks around the value", "OPTIONS " + u + " RTSP/1.0\r\nCSeq:\t 5  \r\n\r\n", ok5},
        {"bare LF line ends", "OPTIONS " + u + " RTSP/1.0\nCSeq: 5\nUser-Agent: x\n\n", ok5},
        {"empty line in front", "\r\nOPTIONS " + u + " RTSP/1.0\r\nCSeq: 5\r\n\r\n", ok5},
        {"another version", "OPTIONS " + u + " RTSP/2.0\r\nCSeq: 5\r\n\r\n",
         "RTSP/1.0 505 RTSP Version Not Supported\r\nCSeq: 5\r\n\r\n"},
        {"no CSeq", "OPTIONS " + u + " RTSP/1.0\r\nUser-Agent: x\r\n\r\n", bad},
        {"CSeq beyond an int", "OPTIONS " + u + " RTSP/1.0\r\nCSeq: 99999999999999999999\r\n\r\n", bad},
        {"CSeq only inside another header", "OPTIONS " + u + " RTSP/1.0\r\nX-Note: CSeq: 5\r\n\r\n", bad},
        {"a header that merely ends in CSeq", "OPTIONS " + u + " RTSP/1.0\r\nX-CSeq: 5\r\n\r\n", bad},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rtsp.connect(port));
        const auto reply = rtsp.exchange(c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, c.reply);
        // The connection goes on serving.
        EXPECT_EQ(ask("OPTIONS", "/live", 6).rfind("RTSP/1.0 200 OK\r\nCSeq: 6\r\n", 0), 0u);
    }
}

// PLAY, PAUSE, TEARDOWN and the parameter methods naming another connection's session get
// 454 and change nothing; naming the connection's own session, or none, they run.
TEST_F(RequestRules, ForeignSessionIsNotFound) {
    ASSERT_TRUE(rtsp.connect(port));
    describe();
    const auto setup = rtsp.exchange("SETUP " + url("/live/trackID=0") +
                                     " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_TRUE(setup);
    const std::string id = session_of(*setup);
    ASSERT_FALSE(id.empty());
    // Identifiers are 64 random bits (RFC 2326 3.4: at least eight octets). One that differs
    // only in its first or its last digit names another session: the whole id is compared.
    ASSERT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    const auto changed = [&](size_t at) {
        std::string other = id;
        other[at] = other[at] == '0' ? '1' : '0';
        return other;
    };
    int cseq = 10;
    for (const std::string &other : {changed(0), changed(15), id.substr(8), std::string("0")}) {
        for (const char *method : {"PLAY", "PAUSE", "GET_PARAMETER", "SET_PARAMETER", "TEARDOWN"}) {
            SCOPED_TRACE(std::string(method) + " " + other);
            EXPECT_EQ(ask(method, "/live", cseq, "Session: " + other + "\r\n"),
                      "RTSP/1.0 454 Session Not Found\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
            ++cseq;
        }
    }
    EXPECT_EQ(ask("PLAY", "/live", 40, "Session: " + id + ";timeout=60\r\n").rfind("RTSP/1.0 200 OK\r\nCSeq: 40\r\n", 0), 0u);
    EXPECT_EQ(ask("GET_PARAMETER", "/live", 41), "RTSP/1.0 200 OK\r\nCSeq: 41\r\nSession: <id>\r\n\r\n");
    EXPECT_EQ(ask("TEARDOWN", "/live", 42, "Session: " + id + "\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 42\r\nSession: <id>\r\n\r\n");
    EXPECT_TRUE(rtsp.closed_within(2s));
}

TEST_F(RequestRules, UrlAndPortForms) {
    ASSERT_TRUE(rtsp.connect(port));
    const auto described = rtsp.exchange("DESCRIBE " + url("/video/") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(described);
    EXPECT_NE(described->find("Content-Base: " + url("/video") + "\r\n"), std::string::npos) << *described;

    struct port_case {
        const char *name;
        std::string transport;
        std::string expected;  // the part of the Transport reply that must appear
    };
    const port_case cases[] = {
        {"one client port: RTCP on the next", "RTP/AVP;unicast;client_port=5000", ";client_port=5000-5001;"},
        {"leading zeros are decimal digits", "RTP/AVP;unicast;client_port=05000-05001", ";client_port=5000-5001;"},
        {"channels with leading zeros", "RTP/AVP/TCP;unicast;interleaved=02-03", "interleaved=2-3\r\n"},
    };
    for (const port_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rtsp.connect(port));
        describe("/video");
        const std::string reply = ask("SETUP", "/video/trackID=0", 2, "Transport: " + c.transport + "\r\n");
        EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find(c.expected), std::string::npos) << reply;
    }
}

// The first RTP packet of an interleaved frame list on `channel` after index `from`; "" when none.
std::string first_on(const std::vector<std::string> &frames, unsigned char channel, size_t from = 0) {
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i].size() > 16 && static_cast<unsigned char>(frames[i][1]) == channel) return frames[i].substr(4);
    return {};
}

uint32_t rtp_timestamp(const std::string &packet) {
    uint32_t v;
    memcpy(&v, packet.data() + 4, 4);
    return ntohl(v);
}

// The value of `key` for the RTP-Info entry of `track` ("" when absent).
std::string rtp_info(const std::string &reply, const std::string &track, const std::string &key) {
    const size_t entry = reply.find(track + ";");
    if (entry == std::string::npos) return {};
    const size_t end = reply.find_first_of(",\r", entry);
    const std::string text = reply.substr(entry, end - entry);
    const size_t at = text.find(";" + key + "=");
    if (at == std::string::npos) return {};
    const size_t value = at + key.size() + 2;
    return text.substr(value, text.find(';', value) - value);
}

bool starts_picture(const std::string &packet) {
    const int nal = static_cast<unsigned char>(packet[12]) & 0x1F;
    if (nal == 28) return (static_cast<unsigned char>(packet[13]) & 0x80) != 0 && (packet[13] & 0x1F) == 5;
    return nal == 5 || nal == 7 || nal == 8 || nal == 24;
}

class PlayRules : public clip_fixture {};

// PAUSE stops the stream and keeps the session, also past the five seconds after which a
// silent playing session ends; PLAY resumes it at a key frame.
TEST_F(PlayRules, PauseKeepsTheSessionAndPlayResumesAtAKeyFrame) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    ASSERT_TRUE(rtsp.connect(port));
    describe();
    ASSERT_EQ(ask("SETUP", "/live/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_EQ(ask("PLAY", "/live", 3).rfind("RTSP/1.0 200 OK", 0), 0u);
    for (int i = 0; i < 30 && rtsp.frames().empty(); ++i) rtsp.read_message(100ms);
    ASSERT_FALSE(rtsp.frames().empty()) << "no media while playing";

    EXPECT_EQ(ask("PAUSE", "/live", 4), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    rtsp.clear_frames();
    EXPECT_TRUE(rtsp.silent_for(6s)) << "media after PAUSE, or the paused session was closed";

    const std::string resumed = ask("PLAY", "/live", 5);
    ASSERT_EQ(resumed.rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\n", 0), 0u) << resumed;
    EXPECT_FALSE(rtp_info(resumed, "trackID=0", "seq").empty()) << resumed;
    EXPECT_FALSE(rtp_info(resumed, "trackID=0", "rtptime").empty()) << resumed;
    rtsp.read_message(2500ms);
    const std::string first = first_on(rtsp.frames(), 0);
    ASSERT_FALSE(first.empty()) << "no media after the resume";
    EXPECT_TRUE(starts_picture(first)) << "the first packet after the resume does not start a key frame";
}

// A client that plays video and audio gets both from the same moment: RTP-Info tells each
// track's RTP time at PLAY, and the first packets of the two tracks lie within 50 ms of each
// other on that common start, although the audio had frames long before the next key frame.
TEST_F(PlayRules, TracksStartTogetherOnTheirRtpInfoTimes) {
    ASSERT_NO_FATAL_FAILURE(start_clip_with_audio("/live"));
    ASSERT_TRUE(rtsp.connect(port));
    describe();
    ASSERT_EQ(ask("SETUP", "/live/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_EQ(ask("SETUP", "/live/trackID=1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    // Let the audio run for a while so that PLAY finds frames on both tracks.
    std::this_thread::sleep_for(300ms);
    const std::string play = ask("PLAY", "/live", 4);
    ASSERT_EQ(play.rfind("RTSP/1.0 200 OK", 0), 0u) << play;
    const std::string video_start = rtp_info(play, "trackID=0", "rtptime");
    const std::string audio_start = rtp_info(play, "trackID=1", "rtptime");
    ASSERT_FALSE(video_start.empty()) << play;
    ASSERT_FALSE(audio_start.empty()) << play;
    // The clip has a key frame every 2 s at most.
    rtsp.read_message(3s);
    const std::string video = first_on(rtsp.frames(), 0);
    const std::string audio = first_on(rtsp.frames(), 2);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(starts_picture(video));
    const double video_at = static_cast<int32_t>(rtp_timestamp(video) - static_cast<uint32_t>(std::stoul(video_start))) / 90000.0;
    const double audio_at = static_cast<int32_t>(rtp_timestamp(audio) - static_cast<uint32_t>(std::stoul(audio_start))) / 8000.0;
    EXPECT_GE(video_at, -0.05);
    EXPECT_NEAR(video_at, audio_at, 0.05) << "video starts " << video_at << " s after PLAY, audio " << audio_at << " s";
}

// The first packet of every track carries the seq that RTP-Info announced, and the video's
// its rtptime, over interleaved TCP and over UDP. The audio waits for the video's first key
// frame; its rtptime stands for that same moment, so its first packet follows it by less
// than an audio frame. RTP-Info used to give each track's sequence number and RTP time at
// the PLAY moment, while the first packets came later with others (41 and 38 packets later,
// 0.36 s apart), and players' timelines went back when the sender reports came.
TEST_F(PlayRules, FirstPacketsCarryTheRtpInfoSeqAndTime) {
    ASSERT_NO_FATAL_FAILURE(start_clip_with_audio("/live"));
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "interleaved" : "UDP");
        ASSERT_TRUE(rtsp.connect(port));
        describe();
        udp_pair video_ports, audio_ports;
        ASSERT_TRUE(video_ports.ok() && audio_ports.ok());
        auto transport = [&](const udp_pair &p, int channel) {
            return tcp ? "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                             std::to_string(channel + 1) + "\r\n"
                       : "Transport: RTP/AVP;unicast;client_port=" + std::to_string(p.rtp_port()) + "-" +
                             std::to_string(p.rtcp_port()) + "\r\n";
        };
        ASSERT_EQ(ask("SETUP", "/live/trackID=0", 2, transport(video_ports, 0)).rfind("RTSP/1.0 200 OK", 0), 0u);
        ASSERT_EQ(ask("SETUP", "/live/trackID=1", 3, transport(audio_ports, 2)).rfind("RTSP/1.0 200 OK", 0), 0u);
        const std::string play = ask("PLAY", "/live", 4);
        ASSERT_EQ(play.rfind("RTSP/1.0 200 OK", 0), 0u) << play;
        std::string video, audio;
        if (tcp) {
            wait_until(
                [&] {
                    rtsp.read_message(100ms);
                    video = first_on(rtsp.frames(), 0);
                    audio = first_on(rtsp.frames(), 2);
                    return !video.empty() && !audio.empty();
                },
                5s);
        } else {
            video = video_ports.rtp(5s).value_or("");
            audio = audio_ports.rtp(5s).value_or("");
        }
        ASSERT_GE(video.size(), 12u) << "no video";
        ASSERT_GE(audio.size(), 12u) << "no audio";
        EXPECT_TRUE(starts_picture(video));
        auto seq_of = [](const std::string &packet) {
            return std::to_string((static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]));
        };
        EXPECT_EQ(seq_of(video), rtp_info(play, "trackID=0", "seq")) << play;
        EXPECT_EQ(std::to_string(rtp_timestamp(video)), rtp_info(play, "trackID=0", "rtptime")) << play;
        EXPECT_EQ(seq_of(audio), rtp_info(play, "trackID=1", "seq")) << play;
        const std::string audio_start = rtp_info(play, "trackID=1", "rtptime");
        ASSERT_FALSE(audio_start.empty()) << play;
        // G.711 in 20 ms frames at 8 kHz; a margin for the pushing threads' timing.
        const int32_t behind = static_cast<int32_t>(rtp_timestamp(audio) - static_cast<uint32_t>(std::stoul(audio_start)));
        EXPECT_GE(behind, 0) << play;
        EXPECT_LT(behind, 8000 * 45 / 1000) << play;
        rtsp.close();
    }
}

}  // namespace
}  // namespace zmr_test
