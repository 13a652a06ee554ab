// H.265 channels through the public API: DESCRIBE is answered 503 with Retry-After until the
// parameter sets are known, then carries them with profile, tier and level from the SPS (also
// at the largest size the sets may have, beside audio and metadata); the host's sets are
// checked as a whole; a reconfiguration between H.264 and H.265 forgets the old stream's sets;
// a host-started session starts at an IRAP picture; refused video frames of H.264 and H.265
// set errno and are logged once per channel.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/h265_clip.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

using namespace std::chrono_literals;

// The parameter sets of samples/clip.h265 (Main, level 2.1) and the SPS of the same pattern
// coded as Main 10.
const bytes vps("\x40\x01\x0c\x01\xff\xff\x01\x60\x00\x00\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x3f\x92\x80\x90", 24);
const bytes sps("\x42\x01\x01\x01\x60\x00\x00\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x3f\xa0\x05\x02\x01\x69\x65"
                "\x92\xa4\x93\x2b\xc0\x5a\x02\x00\x00\x03\x00\x02\x00\x00\x03\x00\x32\x10",
                42);
const bytes sps_main10("\x42\x01\x01\x02\x20\x00\x00\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x3f\xa0\x05\x02\x01"
                       "\x69\x36\x59\x2a\x49\x32\xbc\x05\xa0\x20\x00\x00\x03\x00\x20\x00\x00\x03\x03\x21",
                       42);
const bytes pps("\x44\x01\xc1\x72\xb4\x62\x40", 7);

bytes annexb(std::initializer_list<bytes> units) {
    bytes out;
    for (const bytes &u : units) out += std::string("\0\0\0\1", 4) + u;
    return out;
}

const std::string h265_part =
    "m=video 0 RTP/AVP 96\r\ni=Video channel in H265 VBR format\r\na=control:trackID=0\r\n"
    "a=rtpmap:96 H265/90000\r\na=fmtp:96 profile-id=1;tier-flag=0;level-id=63;sprop-max-don-diff=0;"
    "sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA/koCQ;sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA/oAUCAWllkqSTK8BaAgAAAwACAAADADIQ;"
    "sprop-pps=RAHBcrRiQA==\r\n";
const std::string g711_part =
    "m=audio 0 RTP/AVP 0\r\ni=Audio channel in standard mu-law (G711) format\r\na=control:trackID=1\r\n";

class H265Channel : public server_fixture {
protected:
    void TearDown() override {
        rtsp.close();
        server_fixture::TearDown();
    }
    std::string describe(const std::string &path = "/h265") {
        if (!rtsp.connect(port)) return "";
        const auto reply =
            rtsp.exchange("DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + path + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
        rtsp.close();
        return reply ? *reply : "";
    }
    static std::string sdp_of(const std::string &reply) {
        const size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? "" : reply.substr(at + 4);
    }
    int give(const bytes &sets, int ch = 0) { return zmr_set_h265_parameter_sets(ch, sets.data(), sets.size()); }

    rtsp_client rtsp;
};

const char not_ready_reply[] = "RTSP/1.0 503 Service Unavailable\r\nCSeq: 2\r\nRetry-After: 1\r\n\r\n";

TEST_F(H265Channel, DescribeWaitsForTheParameterSetsThenCarriesThem) {
    zmr_rtsp_ch_params_t ch = h265_channel("/h265");
    ch.audio_format = ZM_AUDIO_G711;
    ASSERT_EQ(start({ch}), 0);
    EXPECT_EQ(describe(), not_ready_reply);
    char sdp[2048];
    errno = 0;
    EXPECT_EQ(zmr_get_session_sdp(0, sdp, sizeof sdp, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Any order, and units that are no parameter set in front of the first picture are passed.
    ASSERT_EQ(give(annexb({pps, bytes("\x46\x01\x10", 3), sps, vps})), 0);
    const std::regex origin("o=- (-?[0-9]+) (-?[0-9]+) ");
    const std::string reply = describe();
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(std::regex_replace(sdp_of(reply), origin, "o=- <id> <version> "),
              "v=0\r\no=- <id> <version> IN IP4 127.0.0.1\r\ns= RTSP server\r\ni=audio video live media server\r\n"
              "a=type:broadcast\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" +
                  h265_part + g711_part);
    EXPECT_EQ(zmr_get_session_sdp(0, sdp, sizeof sdp, nullptr, nullptr), 0);
    EXPECT_NE(std::string(sdp).find(h265_part), std::string::npos) << sdp;

    // A Main 10 stream's SPS replaces the Main one: profile-id 2.
    ASSERT_EQ(give(annexb({sps_main10})), 0);
    EXPECT_NE(describe().find("a=fmtp:96 profile-id=2;tier-flag=0;level-id=63;"), std::string::npos);
}

TEST_F(H265Channel, LargestParameterSetsStillFitBesideAudioAndMetadata) {
    zmr_rtsp_ch_params_t ch = h265_channel("/h265");
    ch.audio_format = ZM_AUDIO_AAC;
    ch.event_enabled = ZM_EVENT_ONVIF;
    ASSERT_EQ(start({ch}), 0);
    // Sets of 240 bytes: the SPS reader stops at the picture size, the rest is its extension.
    const auto padded = [](const bytes &u) { return u + bytes(240 - u.size(), '\x55'); };
    ASSERT_EQ(give(annexb({padded(vps), padded(sps), padded(pps)})), 0);
    const std::string reply = describe();
    const std::string sdp = sdp_of(reply);
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
    // Whole sections to the end: the events section closes the text.
    const std::string last_line = "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";
    EXPECT_EQ(sdp.size() - sdp.rfind(last_line), last_line.size()) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:97 MPEG4-GENERIC/"), std::string::npos);
    EXPECT_LT(sdp.size(), 2048u);
    // One byte more is refused and the sets stay.
    errno = 0;
    EXPECT_EQ(give(annexb({padded(vps) + "\x55"})), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(describe(), reply);
}

// A host that knows its sets before its encoder starts gives them before start-up: the first
// DESCRIBE carries them. The start-up takes them; the next one starts without.
TEST_F(H265Channel, SetsGivenBeforeStartUpAreThereAtTheFirstDescribe) {
    errno = 0;
    EXPECT_EQ(give(annexb({bytes("\x26\x01\xaf\x11", 4)})), -1) << "no parameter set";
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(give(annexb({vps, sps, pps}), 16), -1) << "beyond the indices kept";
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(give(annexb({vps, sps, pps}), 1), 0);
    ASSERT_EQ(give(annexb({vps, sps, pps}), 0), 0) << "an H.264 channel's sets are forgotten";
    ASSERT_EQ(start({h264_channel("/live"), h265_channel("/h265")}), 0);
    const std::string reply = describe();
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(sdp_of(reply).find(h265_part), std::string::npos) << reply;
    stop();
    ASSERT_EQ(start({h264_channel("/live"), h265_channel("/h265")}), 0);
    EXPECT_EQ(describe(), not_ready_reply) << "a second start-up took the sets again";
}

TEST_F(H265Channel, HostGivenSetsAreCheckedBeforeAnyIsTaken) {
    ASSERT_EQ(start({h265_channel("/h265"), h264_channel("/live")}), 0);
    const bytes truncated_sps = sps.substr(0, 14);
    // The width's code with 64 leading zero bits (emulation prevention bytes keep the zeros
    // from making a start code).
    const bytes absurd_sps = sps.substr(0, 19) + bytes("\0\0\3\0\0\3\0\0\3\0\0\x80", 12);
    const struct {
        const char *name;
        int ch;
        bytes sets;
        int err;
    } cases[] = {
        {"an H.264 channel", 1, annexb({vps, sps, pps}), EINVAL},
        {"no channel", 7, annexb({vps, sps, pps}), EINVAL},
        {"no parameter set", 0, annexb({bytes("\x26\x01\xaf\x11", 4)}), EINVAL},
        {"no start code", 0, vps + sps + pps, EINVAL},
        {"a truncated SPS", 0, annexb({vps, truncated_sps, pps}), EBADMSG},
        {"an SPS with an overlong code", 0, annexb({vps, absurd_sps, pps}), EBADMSG},
        {"a PPS larger than the SDP takes", 0, annexb({vps, sps, pps + bytes(240, '\x55')}), EMSGSIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(give(c.sets, c.ch), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(describe(), not_ready_reply) << "a refused call took a set";
    }
    errno = 0;
    EXPECT_EQ(zmr_set_h265_parameter_sets(0, nullptr, 10), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(give(annexb({vps, sps, pps})), 0);
    EXPECT_EQ(describe().rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
}

TEST_F(H265Channel, ReconfigurationBetweenH264AndH265ForgetsTheOldSets) {
    ASSERT_EQ(start({h265_channel("/cam")}), 0);
    ASSERT_EQ(give(annexb({vps, sps, pps})), 0);
    EXPECT_NE(describe("/cam").find("a=rtpmap:96 H265/90000"), std::string::npos);

    zmr_rtsp_ch_params_t h264 = h264_channel("/cam");
    ASSERT_EQ(zmr_change_ch_params(0, &h264, 1, 5), 0);
    EXPECT_NE(describe("/cam").find("a=rtpmap:96 H264/90000"), std::string::npos);
    errno = 0;
    EXPECT_EQ(give(annexb({vps, sps, pps})), -1) << "an H.264 channel takes no H.265 sets";
    EXPECT_EQ(errno, EINVAL);

    zmr_rtsp_ch_params_t h265 = h265_channel("/cam");
    ASSERT_EQ(zmr_change_ch_params(0, &h265, 1, 5), 0);
    EXPECT_EQ(describe("/cam"), not_ready_reply) << "the sets of the stream before the change were kept";
    // The next stream's sets come with its frames, even while nobody watches.
    const bytes frame = annexb({vps, sps, pps, bytes("\x26\x01\xaf\x11\x22", 5)});
    EXPECT_EQ(zmr_rtsp_rtp_send(0, 1, frame.data(), static_cast<int>(frame.size()), 0, 500, 0), 0);
    EXPECT_NE(describe("/cam").find(h265_part.substr(h265_part.find("a=fmtp"))), std::string::npos);
}

// A host-started session to a local port pair: the first packet it sends is the aggregate of
// the parameter sets in front of an IRAP picture, the frames pushed before that IRAP picture
// are not sent, and each frame's last packet has the marker.
TEST_F(H265Channel, HostStartedSessionStartsAtAnIrapPicture) {
    ASSERT_EQ(start({h265_channel("/h265")}), 0);
    h264_clip clip = bundled_h265_clip();
    ASSERT_EQ(clip.aus.size(), 100u);
    udp_pair sink;
    ASSERT_TRUE(sink.ok());
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(sink.rtp_port());
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(zmr_start_rtp_session(0, &dest), 0);
    // Frames 10 to 29 of the clip: pictures behind the first IRAP one, then the second.
    ASSERT_TRUE(clip.aus[25].key);
    for (size_t i = 10; i < 30; ++i) {
        access_unit &au = clip.aus[i];
        ASSERT_EQ(zmr_rtsp_rtp_send(0, 1, au.data.data(), static_cast<int>(au.data.size()), static_cast<uint32_t>(i * 3600),
                                    500, 0),
                  0);
    }
    std::optional<std::string> first;
    // RTCP or nothing else comes on the RTP port; the first datagram is the aggregate.
    first = sink.rtp(2s);
    ASSERT_TRUE(first.has_value());
    ASSERT_GT(first->size(), 14u);
    EXPECT_EQ((static_cast<unsigned char>((*first)[12]) >> 1) & 0x3F, 48) << "the aggregate of VPS, SPS and PPS";
    const uint32_t ts = (static_cast<uint32_t>(static_cast<unsigned char>((*first)[4])) << 24) |
                        (static_cast<uint32_t>(static_cast<unsigned char>((*first)[5])) << 16) |
                        (static_cast<uint32_t>(static_cast<unsigned char>((*first)[6])) << 8) |
                        static_cast<unsigned char>((*first)[7]);
    EXPECT_EQ(ts, 25u * 3600) << "the first packet belongs to the IRAP picture";
    int markers = static_cast<unsigned char>((*first)[1]) >> 7;
    while (const auto p = sink.rtp(300ms)) markers += static_cast<unsigned char>((*p)[1]) >> 7;
    EXPECT_EQ(markers, 5) << "frames 25 to 29, one marker each";
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
}

TEST_F(H265Channel, RefusedFramesSetErrnoAndAreLoggedOncePerChannel) {
    ASSERT_EQ(start({h265_channel("/h265"), h264_channel("/live")}), 0);
    udp_pair sinks[2];
    for (int ch = 0; ch < 2; ++ch) {
        ASSERT_TRUE(sinks[ch].ok());
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(sinks[ch].rtp_port());
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(zmr_start_rtp_session(ch, &dest), 0);
    }
    const bytes only_codes("\0\0\0\1\0\0\1\0\0\0\1", 11);
    const bytes forbidden = annexb({bytes("\x82\x01\x10\x20", 4)});
    const struct {
        int ch;
        bytes frame;
        int err;
    } cases[] = {{0, only_codes, EINVAL}, {0, forbidden, EBADMSG}, {0, only_codes, EINVAL}, {1, only_codes, EINVAL},
                 {1, bytes("\0\0\1", 3), EINVAL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ch);
        bytes frame = c.frame;
        errno = 0;
        EXPECT_EQ(zmr_rtsp_rtp_send(c.ch, 1, frame.data(), static_cast<int>(frame.size()), 0, 500, 1), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(log->count("channel 0: video frame refused"), 1) << log->text();
    EXPECT_EQ(log->count("channel 1: video frame refused"), 1) << log->text();
    // Regression: an H.264 frame behind a 3-byte start code was refused.
    bytes idr = bytes("\0\0\1\x65\x88\x84", 6);
    EXPECT_EQ(zmr_rtsp_rtp_send(1, 1, idr.data(), static_cast<int>(idr.size()), 0, 500, 1), 0);
    const auto p = sinks[1].rtp(2s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->substr(12), bytes("\x65\x88\x84", 3));
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
    EXPECT_EQ(zmr_stop_rtp_session(1), 0);
}

}  // namespace
}  // namespace zmr_test
