// Session descriptions as servers write them: tracks, control URLs, payload types and
// clock rates; the URL rules real clients follow.
#include "sdp.h"

#include <gtest/gtest.h>

namespace zmr::load {
namespace {

// What the library answers to DESCRIBE of an H.264 channel with G.711 audio.
const char *const camera_sdp =
    "v=0\r\no=- 709376354 1797966516 IN IP4 127.0.0.1\r\ns= RTSP server\r\ni=audio video live media server\r\n"
    "a=type:broadcast\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\ni=Video channel in H264 VBR format\r\na=mpeg4-esid:201\r\na=control:trackID=0\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0Lg,aM4=\r\n"
    "m=audio 0 RTP/AVP 0\r\ni=Audio channel in standard mu-law (G711) format\r\na=control:trackID=1\r\n";

TEST(Sdp, CameraDescriptionGivesBothTracks) {
    sdp_description d;
    std::string error;
    ASSERT_TRUE(parse_sdp(camera_sdp, d, error)) << error;
    ASSERT_EQ(d.tracks.size(), 2u);
    EXPECT_EQ(d.session_control, "");
    const sdp_track &v = d.tracks[0];
    EXPECT_EQ(v.media, "video");
    EXPECT_TRUE(v.is_video());
    EXPECT_EQ(v.control, "trackID=0");
    EXPECT_EQ(v.payload_type, 96);
    EXPECT_EQ(v.encoding, "H264");
    EXPECT_EQ(v.clock_rate, 90000u);
    EXPECT_EQ(v.codec, codec_kind::h264);
    const sdp_track &a = d.tracks[1];
    EXPECT_EQ(a.media, "audio");
    EXPECT_FALSE(a.is_video());
    EXPECT_EQ(a.control, "trackID=1");
    // No rtpmap: the static payload type's name and rate.
    EXPECT_EQ(a.payload_type, 0);
    EXPECT_EQ(a.encoding, "PCMU");
    EXPECT_EQ(a.clock_rate, 8000u);
    EXPECT_EQ(a.codec, codec_kind::other);
}

TEST(Sdp, OtherServersDescriptions) {
    // Line feeds without CR, session-level control, absolute track controls, an rtpmap of a
    // second format that must not change the first, AAC with channels, static JPEG.
    const char *text =
        "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=cam\na=control:*\nt=0 0\n"
        "m=video 0 RTP/AVP 97 98\na=rtpmap:98 H265/90000\na=rtpmap:97 h264/90000\n"
        "a=control:rtsp://10.0.0.1/stream1/video\n"
        "m=audio 0 RTP/AVP 96\na=rtpmap:96 MPEG4-GENERIC/32000/2\na=control:audio\n"
        "m=video 0 RTP/AVP 26\na=control:jpeg\n";
    sdp_description d;
    std::string error;
    ASSERT_TRUE(parse_sdp(text, d, error)) << error;
    EXPECT_EQ(d.session_control, "*");
    ASSERT_EQ(d.tracks.size(), 3u);
    EXPECT_EQ(d.tracks[0].payload_type, 97);
    EXPECT_EQ(d.tracks[0].codec, codec_kind::h264);
    EXPECT_EQ(d.tracks[0].control, "rtsp://10.0.0.1/stream1/video");
    EXPECT_EQ(d.tracks[1].encoding, "MPEG4-GENERIC");
    EXPECT_EQ(d.tracks[1].clock_rate, 32000u);
    EXPECT_EQ(d.tracks[2].encoding, "JPEG");
    EXPECT_EQ(d.tracks[2].clock_rate, 90000u);
    EXPECT_EQ(d.tracks[2].codec, codec_kind::jpeg);
}

TEST(Sdp, RefusesWhatIsNoDescription) {
    const char *const bad[] = {
        "",
        "\r\n",
        "o=- 1 1 IN IP4 1.2.3.4\r\nv=0\r\n",      // v= must come first
        "v=0\r\nm=video 0 RTP/AVP\r\n",          // no format
        "v=0\r\nm=video 0 RTP/AVP x96\r\n",      // not a number
        "v=0\r\nm=video 0 RTP/AVP 128\r\n",      // beyond the payload type range
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n",    // a reply header where the body should be
    };
    for (const char *text : bad) {
        sdp_description d;
        std::string error;
        EXPECT_FALSE(parse_sdp(text, d, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    // A description without media sections is valid SDP; the client refuses it itself.
    sdp_description d;
    std::string error;
    EXPECT_TRUE(parse_sdp("v=0\r\ns=x\r\n", d, error));
    EXPECT_TRUE(d.tracks.empty());
}

TEST(Sdp, ControlUrlsAsClientsBuildThem) {
    struct url_case {
        const char *base, *control, *expected;
    };
    const url_case cases[] = {
        {"rtsp://127.0.0.1:8554/live", "trackID=0", "rtsp://127.0.0.1:8554/live/trackID=0"},
        {"rtsp://127.0.0.1:8554/live/", "trackID=1", "rtsp://127.0.0.1:8554/live/trackID=1"},
        {"rtsp://127.0.0.1:8554/live", "rtsp://10.0.0.1/other/track", "rtsp://10.0.0.1/other/track"},
        {"rtsp://127.0.0.1:8554/live", "RTSP://10.0.0.1/x", "RTSP://10.0.0.1/x"},
        {"rtsp://127.0.0.1:8554/live", "*", "rtsp://127.0.0.1:8554/live"},
        {"rtsp://127.0.0.1:8554/live", "", "rtsp://127.0.0.1:8554/live"},
        {"rtsp://127.0.0.1:8554/live", "events", "rtsp://127.0.0.1:8554/live/events"},
    };
    for (const url_case &c : cases) EXPECT_EQ(resolve_control(c.base, c.control), c.expected) << c.control;
}

}  // namespace
}  // namespace zmr::load
