// Framing of a server's byte stream (replies, server requests, interleaved frames) and the
// reply headers the client reads.
#include "rtsp_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zmr::load {
namespace {

// Gathers what one next_frame call reports, so a test can check kind, byte count and content from
// a single value.
struct framed {
    frame_kind kind;
    size_t used;
    rtsp_message msg;
    interleaved_frame frame;
};

// Views in the result point into `in`, which must outlive it.
framed frame_of(const std::string &in) {
    // Empty braces zero `kind` and `used` and apply the member defaults, so a field next_frame
    // leaves alone reads as its default.
    framed f{};
    const char *what = "";
    f.kind = next_frame(reinterpret_cast<const uint8_t *>(in.data()), in.size(), f.msg, f.frame, f.used, what);
    return f;
}

// The body is 10 bytes (two lines of 3 characters plus CR LF each) and must keep matching
// Content-Length. Being a named object, it also keeps the views of a result valid.
const std::string describe_reply =
    "RTSP/1.0 200 OK\r\nCSeq: 2\r\nx-Accept-Dynamic-Rate: 1\r\nContent-Type: application/sdp\r\n"
    "Content-Base: rtsp://127.0.0.1:8554/live\r\nContent-Length: 10\r\n\r\nv=0\r\ns=x\r\n";

TEST(RtspFraming, ReplyWithBodyNeedsEveryByte) {
    // Covers each proper prefix, including empty input and a cut right after the blank line, where
    // the header is complete but the 10 body bytes are not. Only `kind` is read, because the
    // temporary string is gone after the statement.
    for (size_t n = 0; n < describe_reply.size(); ++n)
        EXPECT_EQ(frame_of(describe_reply.substr(0, n)).kind, frame_kind::need_more) << n;
    const framed f = frame_of(describe_reply);
    ASSERT_EQ(f.kind, frame_kind::message);
    EXPECT_EQ(f.used, describe_reply.size());
    EXPECT_TRUE(f.msg.is_reply);
    EXPECT_EQ(f.msg.status, 200);
    EXPECT_EQ(f.msg.reason, "OK");
    EXPECT_EQ(f.msg.body, "v=0\r\ns=x\r\n");
    std::string_view v;
    ASSERT_TRUE(f.msg.header("content-base", v));
    EXPECT_EQ(v, "rtsp://127.0.0.1:8554/live");
    ASSERT_TRUE(f.msg.header("CSEQ", v));
    EXPECT_EQ(v, "2");
    EXPECT_FALSE(f.msg.header("Session", v));
}

TEST(RtspFraming, FramesRepliesAndServerRequestsBackToBack) {
    // The length 4 is needed since the prefix holds a zero byte, at which a plain C string would
    // end. The bytes are "$", channel 1 and the 16-bit size 0x0003, high byte first, followed by
    // the 3 payload bytes.
    const std::string rtp_frame = std::string("$\x01\x00\x03", 4) + "abc";
    const std::string probe =
        "OPTIONS * RTSP/1.0\r\nContent-Type: application/x-random-data\r\nContent-Length: 4\r\n\r\nxxxx";
    // A stray line break after a reply, as some servers send.
    const std::string stream = rtp_frame + describe_reply + "\r\n" + probe + rtp_frame;
    size_t off = 0;
    std::vector<frame_kind> kinds;
    while (off < stream.size()) {
        // Needs a name: the views in `f` point into it until the end of the loop body.
        const std::string rest = stream.substr(off);
        const framed f = frame_of(rest);
        ASSERT_NE(f.kind, frame_kind::error);
        // need_more consumes 0 bytes, so `off` would stand still and the loop would never end;
        // ASSERT leaves the test instead.
        ASSERT_NE(f.kind, frame_kind::need_more);
        kinds.push_back(f.kind);
        if (f.kind == frame_kind::interleaved) {
            EXPECT_EQ(f.frame.channel, 1);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.frame.data), f.frame.size), "abc");
        }
        // The third item is the OPTIONS request. Its `used` also covers the stray line break in
        // front of it, which is why the stream yields four kinds and not five.
        if (kinds.size() == 3) {
            EXPECT_FALSE(f.msg.is_reply);
            EXPECT_EQ(f.msg.reason, "OPTIONS");
            EXPECT_EQ(f.msg.body, "xxxx");
        }
        off += f.used;
    }
    EXPECT_EQ(kinds, (std::vector<frame_kind>{frame_kind::interleaved, frame_kind::message, frame_kind::message,
                                              frame_kind::interleaved}));
    // Every split point of the interleaved frame waits for the rest.
    for (size_t n = 0; n < rtp_frame.size(); ++n)
        EXPECT_EQ(frame_of(rtp_frame.substr(0, n)).kind, frame_kind::need_more);
    // An empty frame is complete at its prefix.
    EXPECT_EQ(frame_of(std::string("$\x00\x00\x00", 4)).kind, frame_kind::interleaved);
    // Line feeds alone end a header too.
    const std::string lf_text = "RTSP/1.0 454 Session Not Found\nCSeq: 5\n\n";
    const framed lf = frame_of(lf_text);
    ASSERT_EQ(lf.kind, frame_kind::message);
    EXPECT_EQ(lf.msg.status, 454);
    EXPECT_EQ(lf.msg.reason, "Session Not Found");
}

TEST(RtspFraming, HostileInputIsAnError) {
    // The first three spoil Content-Length (negative, too large for an integer, trailing letter),
    // the next two the status (four digits, missing), and the last two the start of the message
    // (unknown bytes, lower-case protocol name).
    const char *const bad[] = {
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 12x\r\n\r\n",
        "RTSP/1.0 2000 OK\r\nCSeq: 1\r\n\r\n",
        "RTSP/1.0 OK\r\nCSeq: 1\r\n\r\n",
        "\x01\x02garbage",
        "rtsp/1.0 200 OK\r\n\r\n",
    };
    for (const char *text : bad) EXPECT_EQ(frame_of(text).kind, frame_kind::error) << text;
    // Neither text has a blank line. 20 bytes plus 16384 exceed max_header_bytes, so waiting for
    // more ends in an error, while 1020 bytes may still become a valid header.
    EXPECT_EQ(frame_of("RTSP/1.0 200 OK\r\nX: " + std::string(max_header_bytes, 'a')).kind, frame_kind::error);
    EXPECT_EQ(frame_of("RTSP/1.0 200 OK\r\nX: " + std::string(1000, 'a')).kind, frame_kind::need_more);
}

TEST(RtspHeaders, SessionTransportAndPublic) {
    session_header s;
    ASSERT_TRUE(parse_session("1804289383", s));
    EXPECT_EQ(s.id, "1804289383");
    EXPECT_EQ(s.timeout, -1);
    ASSERT_TRUE(parse_session("A1B2;timeout=60", s));
    EXPECT_EQ(s.id, "A1B2");
    EXPECT_EQ(s.timeout, 60);
    EXPECT_FALSE(parse_session(";timeout=60", s));

    // One object serves all the parses below, so they also check that values of an earlier reply
    // do not survive: server_rtp goes from 6970 back to -1 and has_ssrc back to false.
    transport_reply t;
    ASSERT_TRUE(parse_transport("RTP/AVP;unicast;server_port=6970-6971;client_port=50000-50001;ssrc=0a1b2c3d", t));
    EXPECT_FALSE(t.interleaved_tcp);
    EXPECT_EQ(t.server_rtp, 6970);
    EXPECT_EQ(t.server_rtcp, 6971);
    EXPECT_TRUE(t.has_ssrc);
    EXPECT_EQ(t.ssrc, 0x0a1b2c3du);
    ASSERT_TRUE(parse_transport("RTP/AVP/TCP;unicast;interleaved=2-3", t));
    EXPECT_TRUE(t.interleaved_tcp);
    EXPECT_EQ(t.channel_rtp, 2);
    EXPECT_EQ(t.channel_rtcp, 3);
    EXPECT_EQ(t.server_rtp, -1);
    EXPECT_FALSE(t.has_ssrc);
    // Only the transport before the comma counts, so the TCP one is ignored. A single port 5000
    // implies 5001 for RTCP.
    ASSERT_TRUE(parse_transport("RTP/AVP/UDP;unicast;server_port=5000;source=10.0.0.2, RTP/AVP/TCP;interleaved=0-1", t));
    EXPECT_FALSE(t.interleaved_tcp);
    EXPECT_EQ(t.server_rtp, 5000);
    EXPECT_EQ(t.server_rtcp, 5001);
    EXPECT_EQ(t.source, "10.0.0.2");
    EXPECT_FALSE(parse_transport("", t));
    EXPECT_FALSE(parse_transport("RAW/RAW/UDP;unicast", t));
    // Ports end at 65535, and a channel must fit the one byte it has in a "$" frame, so 300 is
    // refused.
    EXPECT_FALSE(parse_transport("RTP/AVP;server_port=70000-70001", t));
    EXPECT_FALSE(parse_transport("RTP/AVP/TCP;interleaved=300-301", t));

    EXPECT_TRUE(list_has_token("OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER", "GET_PARAMETER"));
    EXPECT_TRUE(list_has_token("options,get_parameter", "GET_PARAMETER"));
    // SET_PARAMETER differs from the token in its first letter only and must not match.
    EXPECT_FALSE(list_has_token("OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, SET_PARAMETER", "GET_PARAMETER"));
    EXPECT_FALSE(list_has_token("", "GET_PARAMETER"));
}

}  // namespace
}  // namespace zmr::load
