// Frame ingest on the started library: frames of unwatched channels cost nothing, frames are
// routed to their track with the track's clock and key-frame flag, and the search limits and
// the interleaved mode reach the layers that use them. Packets are read from real UDP sockets
// of sessions registered on the channel's tracks.
#include "api/zmr_frame_ingest.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/zmr_rtsp_adapters.h"
#include "core/zmr_rtsp_srv_int.h"
#include "rtp/rtp_test_util.h"
#include "rtp/rtsp_send.h"
#include "support/server_fixture.h"

namespace {

using namespace zmr_rtp_test;
using zmr_test::free_tcp_port;

constexpr int ingest_audio = 0;
constexpr int ingest_video = 1;
constexpr int ingest_metadata = 2;

int host_rate_48k() { return 48000; }

void *ctx_of(intptr_t ch) { return reinterpret_cast<void *>(ch); }

bytes h264_frame() {
    bytes f = {0, 0, 0, 1, 0x65};
    const bytes data = pattern(40);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

int push(int ch, int media_type, bytes &frame, uint32_t time, unsigned long bit_rate = 512, int key_frame = 1) {
    return zmr_rtsp_rtp_send(ch, media_type, reinterpret_cast<char *>(frame.data()), static_cast<int>(frame.size()),
                             time, bit_rate, key_frame);
}

// The library started with
//   0 "/aac"   H.264, AAC (the host reports 48 kHz), ONVIF metadata
//   1 "/g711"  H.264, G.711
//   2 "/audio" G.711 only
class FrameIngest : public zmr_test::server_fixture {
protected:
    void SetUp() override {
        server_fixture::SetUp();
        zmr_rtsp_ch_params_t aac = zmr_test::h264_channel("/aac");
        aac.audio_format = ZM_AUDIO_AAC;
        aac.event_enabled = ZM_EVENT_ONVIF;
        zmr_rtsp_ch_params_t audio_only = zmr_test::h264_channel("/audio");
        audio_only.video_format = ZM_VIDEO_NONE;
        channels_ = {aac, zmr_test::h264_channel("/g711"), audio_only};
        int rc = -1;
        for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
            zmr_rtsp_srv_params_t p{};
            p.channel_number = static_cast<int>(channels_.size());
            p.channels = channels_.data();
            p.get_audio_sample_rate = host_rate_48k;
            p.rtsp_port = port = free_tcp_port();
            rc = zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION);
            if (rc != 0) zmr_rtsp_srv_term2(5);
        }
        ASSERT_EQ(rc, 0);
        started = true;
    }

    static rtp_media_t &track(int ch, int media) { return zmr_url_data[ch].media[media]; }

    // What the RTP layer reports when SETUP registers a session of the channel.
    static void watch(int ch) { zmr_session_list_changed("trackID=0", 1, ctx_of(ch)); }

    // A playing UDP session of a track, through the real fan-out.
    struct listener {
        udp_receiver rx;
        rtp_session_fixture session;
        listener(rtp_media_t *media, bool waiting = false) : session(media, 0xABCD) {
            session.use_udp(rx.endpoint);
            session.session().need_key_frame = waiting ? 1 : 0;
            session.play();
        }
    };

private:
    std::vector<zmr_rtsp_ch_params_t> channels_;
};

TEST_F(FrameIngest, UnwatchedChannelReturnsZeroAtOnce) {
    bytes frame = h264_frame();
    const uint16_t seq = track(1, 0).data.seq;
    // The H.264 packetizer numbers every packet it hands over, watched or not: an unchanged
    // counter shows that the frame went nowhere.
    for (int media_type : {ingest_video, ingest_audio, ingest_metadata, 3, -1}) {
        SCOPED_TRACE(media_type);
        EXPECT_EQ(push(1, media_type, frame, 90000), 0);
    }
    for (int ch : {-1, 3, 1000}) EXPECT_EQ(push(ch, 3, frame, 90000), 0) << ch;
    EXPECT_EQ(track(1, 0).data.seq, seq);

    // A host-started session alone makes the channel watched.
    zmr_url_data[1].rtp_video_id = 7;
    EXPECT_EQ(push(1, 3, frame, 90000), -1);
    EXPECT_EQ(push(1, ingest_video, frame, 90000), 0);
    EXPECT_EQ(track(1, 0).data.seq, static_cast<uint16_t>(seq + 1));
    zmr_url_data[1].rtp_video_id = 0;
}

TEST_F(FrameIngest, WatchedChannelRoutesVideoThroughThePacketizer) {
    watch(1);
    listener video(&track(1, 0), true);
    bytes frame = h264_frame();
    bytes short_frame = {0, 0, 0, 1};

    EXPECT_EQ(push(1, 3, frame, 90000), -1);
    // Ignored frames: bit_rate 0, no buffer, no bytes.
    EXPECT_EQ(push(1, ingest_video, frame, 90000, 0), 0);
    EXPECT_EQ(zmr_rtsp_rtp_send(1, ingest_video, nullptr, 100, 90000, 512, 1), 0);
    EXPECT_EQ(zmr_rtsp_rtp_send(1, ingest_video, reinterpret_cast<char *>(frame.data()), 0, 90000, 512, 1), 0);
    EXPECT_EQ(video.rx.pending(), 0);
    // The packetizer's refusal comes back to the host.
    EXPECT_EQ(push(1, ingest_video, short_frame, 90000), -1);

    // The host's key-frame flag reaches the gate: a waiting session skips a frame not flagged
    // and starts with the next key frame, whose 90 kHz time is used unchanged.
    EXPECT_EQ(push(1, ingest_video, frame, 3600, 512, 0), 0);
    EXPECT_EQ(video.rx.pending(), 0);
    EXPECT_EQ(push(1, ingest_video, frame, 7200, 512, 1), 0);
    const rtp_packet p = parse(video.rx.next());
    EXPECT_EQ(p.ts, 7200u);
    EXPECT_EQ(p.pt, 96);
    EXPECT_TRUE(p.marker);
    EXPECT_EQ(p.payload, bytes(frame.begin() + 4, frame.end()));
}

TEST_F(FrameIngest, AudioTimestampsFollowTheAudioClockAndAreKeyFrames) {
    // DESCRIBE's AAC section takes the host's sample rate as the track's clock.
    char sdp[1024];
    ASSERT_GT(track(0, 1).build_sdp(sdp, sizeof sdp, track(0, 1).build_sdp_ctx, 0), 0);
    ASSERT_EQ(track(0, 1).timescale, 48000u);
    watch(0);
    watch(1);
    // Waiting sessions: audio frames pass the gate although the host did not flag them.
    listener aac(&track(0, 1), true), g711(&track(1, 1), true);

    const struct {
        uint32_t time;
        uint32_t aac_ts;
        uint32_t g711_ts;
    } cases[] = {
        {90000, 48000, 8000},
        {0, 0, 0},
        {0xFFFFFFFFu, 2290649224u, 381774870u},  // computed in 64 bits, then cut to 32
        {900, 480, 80},                           // after the host's clock wrapped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        bytes frame = pattern(160, c.time);
        ASSERT_EQ(push(0, ingest_audio, frame, c.time, 512, 0), 0);
        ASSERT_EQ(push(1, ingest_audio, frame, c.time, 512, 0), 0);
        const rtp_packet a = parse(aac.rx.next());
        EXPECT_EQ(a.ts, c.aac_ts);
        EXPECT_EQ(a.pt, 97);
        ASSERT_GE(a.payload.size(), frame.size());
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), a.payload.end() - static_cast<long>(frame.size())));
        const rtp_packet g = parse(g711.rx.next());
        EXPECT_EQ(g.ts, c.g711_ts);
        EXPECT_EQ(g.pt, 0);
        EXPECT_EQ(g.payload, frame) << "G.711 goes out unchanged";
    }
}

TEST_F(FrameIngest, MetadataIsAKeyFrameWithTheHostTimeAndAbsentTracksTakeNothing) {
    watch(0);
    watch(2);
    listener events(&track(0, 2), true);
    bytes xml = {'<', 't', 't', ':', 'M', 'e', 't', 'a', '/', '>'};
    EXPECT_EQ(push(0, ingest_metadata, xml, 123456, 512, 0), 0);
    const rtp_packet p = parse(events.rx.next());
    EXPECT_EQ(p.ts, 123456u);
    EXPECT_EQ(p.pt, 107);
    EXPECT_EQ(p.payload, xml);

    // Channel 2 has neither video nor metadata: such frames are dropped with 0.
    listener video2(&track(2, 0)), events2(&track(2, 2));
    bytes frame = h264_frame();
    const uint16_t seq = track(2, 0).data.seq;
    EXPECT_EQ(push(2, ingest_video, frame, 0), 0);
    EXPECT_EQ(push(2, ingest_metadata, xml, 0), 0);
    EXPECT_EQ(track(2, 0).data.seq, seq);
    EXPECT_EQ(video2.rx.pending(), 0);
    EXPECT_EQ(events2.rx.pending(), 0);
}

TEST_F(FrameIngest, SearchLimitsAreKeptPerChannelAndBoundThePacketizer) {
    size_t max_size = 1;
    unsigned int max_frames = 1;
    ASSERT_EQ(zmr_get_frame_search_limit(1, &max_size, &max_frames), 0);
    EXPECT_EQ(max_size, 0u);
    EXPECT_EQ(max_frames, 0u);
    EXPECT_EQ(zmr_get_frame_search_limit(1, nullptr, nullptr), 0);
    for (int ch : {-1, 3}) {
        SCOPED_TRACE(ch);
        errno = 0;
        EXPECT_EQ(zmr_set_frame_search_limit(ch, 16, 3), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(zmr_get_frame_search_limit(ch, &max_size, &max_frames), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(zmr_set_frame_search_limit(1, 16, 3), 0);
    ASSERT_EQ(zmr_get_frame_search_limit(1, &max_size, nullptr), 0);
    ASSERT_EQ(zmr_get_frame_search_limit(1, nullptr, &max_frames), 0);
    EXPECT_EQ(max_size, 16u);
    EXPECT_EQ(max_frames, 3u);
    ASSERT_EQ(zmr_get_frame_search_limit(0, &max_size, &max_frames), 0);
    EXPECT_EQ(max_size, 0u) << "another channel's limits changed";

    // The first start code at byte 20 lies beyond 16 bytes on channel 1, not on channel 0.
    watch(0);
    watch(1);
    bytes frame = pattern(20, 9);
    const bytes unit = h264_frame();
    frame.insert(frame.end(), unit.begin(), unit.end());
    EXPECT_EQ(push(1, ingest_video, frame, 0), -1);
    EXPECT_EQ(push(0, ingest_video, frame, 0), 0);
}

TEST(FrameIngestStopped, NothingHappensBeforeStartUp) {
    bytes frame = h264_frame();
    EXPECT_EQ(push(0, ingest_video, frame, 0), 0);
    EXPECT_EQ(push(0, 3, frame, 0), 0);
    size_t max_size = 0;
    errno = 0;
    EXPECT_EQ(zmr_set_frame_search_limit(0, 16, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zmr_get_frame_search_limit(0, &max_size, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(FrameIngestStopped, TcpModeSwitchReachesTheRtpLayer) {
    zmr_set_rtsp_tcp_mode(1);
    EXPECT_NE(__atomic_load_n(&g_rtsp_tcp_copy, __ATOMIC_RELAXED), 0);
    zmr_set_rtsp_tcp_mode(0);
    EXPECT_EQ(__atomic_load_n(&g_rtsp_tcp_copy, __ATOMIC_RELAXED), 0);
}

}  // namespace
