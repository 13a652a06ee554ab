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

// One ADTS frame (AAC LC, 48 kHz, mono, no CRC) around `payload` bytes of raw data.
bytes adts_frame(size_t payload, unsigned seed) {
    const size_t length = payload + 7;
    bytes f = {0xFF, 0xF1, static_cast<uint8_t>(1 << 6 | 3 << 2), static_cast<uint8_t>(1 << 6 | length >> 11),
               static_cast<uint8_t>(length >> 3), static_cast<uint8_t>((length & 7) << 5 | 0x1F), 0xFC};
    const bytes data = pattern(payload, seed);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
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
        {900, 480, 80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        bytes frame = adts_frame(160, c.time);
        ASSERT_EQ(push(0, ingest_audio, frame, c.time, 512, 0), 0);
        ASSERT_EQ(push(1, ingest_audio, frame, c.time, 512, 0), 0);
        const rtp_packet a = parse(aac.rx.next());
        EXPECT_EQ(a.ts, c.aac_ts);
        EXPECT_EQ(a.pt, 97);
        EXPECT_TRUE(a.marker);
        EXPECT_EQ(a.payload, cat({{0x00, 0x10, 0x05, 0x00}, bytes(frame.begin() + 7, frame.end())}))
            << "AU header section, then the frame behind its ADTS header";
        const rtp_packet g = parse(g711.rx.next());
        EXPECT_EQ(g.ts, c.g711_ts);
        EXPECT_EQ(g.pt, 0);
        EXPECT_EQ(g.payload, frame) << "G.711 goes out unchanged";
    }
}

// Regression: the audio timestamp used to be computed afresh from each host time, so at the
// wrap of the host's 90 kHz clock it fell back from near 2^32 * rate / 90000 to 0.
TEST_F(FrameIngest, AudioTimestampsRunOnAcrossTheWrapOfTheHostClock) {
    char sdp[1024];
    ASSERT_GT(track(0, 1).build_sdp(sdp, sizeof sdp, track(0, 1).build_sdp_ctx, 0), 0);
    watch(0);
    watch(1);
    listener aac(&track(0, 1)), g711(&track(1, 1));
    // 20 ms frames (1800 ticks) from five before the wrap to five behind it: 960 ticks at
    // 48 kHz and 160 at 8 kHz each, also across it.
    const uint32_t start = 0u - 5u * 1800u + 7u;
    uint32_t last_aac = 0, last_g711 = 0;
    for (uint32_t k = 0; k < 10; ++k) {
        const uint32_t time = start + k * 1800u;
        SCOPED_TRACE(time);
        bytes frame = adts_frame(50, k);
        bytes pcm = pattern(160, k);
        ASSERT_EQ(push(0, ingest_audio, frame, time), 0);
        ASSERT_EQ(push(1, ingest_audio, pcm, time), 0);
        const uint32_t a = parse(aac.rx.next()).ts;
        const uint32_t g = parse(g711.rx.next()).ts;
        if (k == 0) {
            EXPECT_EQ(a, static_cast<uint32_t>(uint64_t{time} * 48000 / 90000));
        } else {
            EXPECT_EQ(static_cast<uint32_t>(a - last_aac), 960u);
            EXPECT_EQ(static_cast<uint32_t>(g - last_g711), 160u);
        }
        last_aac = a;
        last_g711 = g;
    }
    // A late frame from before the wrap keeps its place before it.
    bytes late = adts_frame(50, 99);
    ASSERT_EQ(push(0, ingest_audio, late, start), 0);
    EXPECT_EQ(parse(aac.rx.next()).ts, static_cast<uint32_t>(uint64_t{start} * 48000 / 90000));
}

// Regression: a G.711 frame longer than one packet went out as packets that all carried the
// frame's timestamp; one byte is one sample, so each packet's timestamp is its byte offset on.
TEST_F(FrameIngest, LongG711FramesGetTimestampsThatAdvanceByTheirByteOffset) {
    watch(1);
    listener g711(&track(1, 1));
    bytes frame = pattern(2000, 5);
    ASSERT_EQ(push(1, ingest_audio, frame, 90000), 0);
    const rtp_packet first = parse(g711.rx.next());
    const rtp_packet second = parse(g711.rx.next());
    EXPECT_EQ(first.ts, 8000u);
    EXPECT_EQ(second.ts, 8000u + first.payload.size());
    EXPECT_FALSE(first.marker);
    EXPECT_TRUE(second.marker);
    EXPECT_EQ(cat({first.payload, second.payload}), frame);
    EXPECT_EQ(second.seq, static_cast<uint16_t>(first.seq + 1));
}

// The first AAC frame shows the stream's parameters, also while nobody watches, and DESCRIBE
// announces them instead of a fixed stereo configuration; frames whose ADTS header is wrong are
// refused by the packetizer.
TEST_F(FrameIngest, FirstAacFrameDescribesTheStream) {
    bytes frame = adts_frame(100, 1);
    ASSERT_EQ(push(0, ingest_audio, frame, 0), 0);
    char sdp[1024];
    ASSERT_GT(track(0, 1).build_sdp(sdp, sizeof sdp, track(0, 1).build_sdp_ctx, 0), 0);
    EXPECT_NE(std::string(sdp).find("a=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"), std::string::npos) << sdp;
    EXPECT_NE(std::string(sdp).find(";config=1188;"), std::string::npos) << sdp;

    watch(0);
    listener aac(&track(0, 1));
    bytes not_adts = pattern(160, 3);
    EXPECT_EQ(push(0, ingest_audio, not_adts, 0), -1);
    EXPECT_EQ(aac.rx.pending(), 0);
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
