// The session descriptions DESCRIBE answers with, for each combination of track formats,
// compared as whole texts with the random id and the version masked.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/rtsp_client.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

const std::string session_part =
    "v=0\r\no=- <id> <version> IN IP4 127.0.0.1\r\ns= RTSP server\r\ni=audio video live media server\r\n"
    "a=type:broadcast\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
const std::string h264_part =
    "m=video 0 RTP/AVP 96\r\ni=Video channel in H264 VBR format\r\na=mpeg4-esid:201\r\na=control:trackID=0\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f;"
    "sprop-parameter-sets=Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==,aM48gA==\r\n";
const std::string mjpeg_part = "m=video 0 RTP/AVP 26\r\ni=Video channel in MJPEG format\r\na=control:trackID=0\r\n";
const std::string g711_part =
    "m=audio 0 RTP/AVP 0\r\ni=Audio channel in standard mu-law (G711) format\r\na=control:trackID=1\r\n";
const std::string aac_part =
    "m=audio 0 RTP/AVP 97\r\ni=Audio channel in MPEG4_AAC format\r\na=mpeg4-esid:101\r\na=control:trackID=1\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/32000/2\r\na=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;"
    "indexlength=3;indexdeltalength=3;config=1290;Profile=1\r\n";
const std::string onvif_part =
    "m=application 0 RTP/AVP 107\r\ni=ONVIF metadata\r\na=control:events\r\na=sendonly\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";

// One channel and its expected answer. The name serves as the URL path and as the trace label on a
// failure; media is the text that must follow session_part, in the order video, audio, metadata.
struct combination {
    const char *name;
    ZM_VIDEO_FORMAT video;
    ZM_AUDIO_FORMAT audio;
    ZM_EVENT_FORMAT events;
    std::string media;
};

class DescribeSdp : public server_fixture {
protected:
    // The client's connection is closed first, while the server is still up, and only then does
    // the base class take the server down.
    void TearDown() override {
        rtsp.close();
        server_fixture::TearDown();
    }
    rtsp_client rtsp;
};

TEST_F(DescribeSdp, EachFormatCombination) {
    const combination cases[] = {
        {"h264", ZM_VIDEO_H264, ZM_AUDIO_NONE, ZM_EVENT_NONE, h264_part},
        {"h264_g711", ZM_VIDEO_H264, ZM_AUDIO_G711, ZM_EVENT_NONE, h264_part + g711_part},
        {"h264_aac_onvif", ZM_VIDEO_H264, ZM_AUDIO_AAC, ZM_EVENT_ONVIF, h264_part + aac_part + onvif_part},
        {"mjpeg_g711", ZM_VIDEO_MJPEG, ZM_AUDIO_G711, ZM_EVENT_NONE, mjpeg_part + g711_part},
        {"mjpeg_aac", ZM_VIDEO_MJPEG, ZM_AUDIO_AAC, ZM_EVENT_NONE, mjpeg_part + aac_part},
        {"g711_only", ZM_VIDEO_NONE, ZM_AUDIO_G711, ZM_EVENT_NONE, g711_part},
        {"onvif_only", ZM_VIDEO_NONE, ZM_AUDIO_NONE, ZM_EVENT_ONVIF, onvif_part},
    };
    std::vector<zmr_rtsp_ch_params_t> channels;
    std::vector<std::string> names;
    // All names are stored before the next loop takes their c_str(). Adding names while channels
    // already point into them could move the strings when the vector grows and leave those
    // pointers dangling.
    for (const combination &c : cases) names.push_back(std::string("/") + c.name);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The helper only supplies a starting point. The audio-only and metadata-only cases also
        // begin as H.264 channels and get ZM_VIDEO_NONE from the assignments below, so those must
        // come after this call.
        zmr_rtsp_ch_params_t ch = cases[i].video == ZM_VIDEO_MJPEG ? mjpeg_channel(names[i].c_str(), 640, 480)
                                                                    : h264_channel(names[i].c_str());
        ch.video_format = cases[i].video;
        ch.audio_format = cases[i].audio;
        ch.event_enabled = cases[i].events;
        channels.push_back(ch);
    }
    ASSERT_EQ(start(channels), 0);

    const std::regex origin("o=- (-?[0-9]+) (-?[0-9]+) ");
    std::string first_origin;
    for (const combination &c : cases) {
        SCOPED_TRACE(c.name);
        // All channels run on one server, and each case connects again, so no answer depends on an
        // earlier request on the same connection.
        ASSERT_TRUE(rtsp.connect(port));
        const auto reply = rtsp.exchange("DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/" + c.name +
                                         " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
        ASSERT_TRUE(reply);
        // The description is what follows the first blank line; the 4 skips the two line breaks
        // that end the headers.
        const std::string sdp = reply->substr(reply->find("\r\n\r\n") + 4);
        EXPECT_EQ(std::regex_replace(sdp, origin, "o=- <id> <version> "), session_part + c.media);
    }
}

// Every DESCRIBE of one stream carries the same id and version.
TEST_F(DescribeSdp, OriginStaysTheSameForAStream) {
    ASSERT_EQ(start({h264_channel("/live")}), 0);
    std::string origins[2];
    // Two separate connections ask for the same stream, so values made up per connection or per
    // request would show as a difference.
    for (std::string &o : origins) {
        ASSERT_TRUE(rtsp.connect(port));
        const auto reply = rtsp.exchange("DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_TRUE(reply);
        const size_t at = reply->find("o=- ");
        ASSERT_NE(at, std::string::npos);
        // Takes the whole origin line up to its line break, without masking: the id, the version
        // and the address must all be the same in both answers.
        o = reply->substr(at, reply->find("\r\n", at) - at);
    }
    EXPECT_EQ(origins[0], origins[1]);
}

}  // namespace
}  // namespace zmr_test
