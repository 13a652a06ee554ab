// Unit tests of the SDP texts: golden sections of every track format as the started library
// installs them, the results for bad contexts and small buffers, the AAC configuration from
// the host's sample rate, the channel lock, and the backchannel sections.
#include "media/sdp.h"

#include <gtest/gtest.h>

#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/zmr_rtsp_adapters.h"
#include "core/zmr_rtsp_srv_int.h"
#include "runtime/guards.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using zmr_test::free_tcp_port;
using zmr_test::wait_until;

void *ctx_of(intptr_t ch) { return reinterpret_cast<void *>(ch); }

// Sample rate the host reports to the AAC builder, and what it saw of the channel lock.
std::atomic<int> host_sample_rate{0};
std::atomic<int> lock_value_seen_by_host{-1};

int report_sample_rate() {
    int value = -1;
    sem_getvalue(&zmr_url_data[0].common.sm, &value);
    lock_value_seen_by_host = value;
    return host_sample_rate;
}

zmr_rtsp_ch_params_t channel(const char *name, ZM_VIDEO_FORMAT video, ZM_AUDIO_FORMAT audio,
                             ZM_EVENT_FORMAT event) {
    zmr_rtsp_ch_params_t ch{};
    ch.name = const_cast<char *>(name);
    ch.video_format = video;
    ch.h264_plid = const_cast<char *>("4d401f");
    ch.h264_sprop = const_cast<char *>("Z01AH5WgUB7TYCAAAAMAIAAABlHixdQA==,aO48gA==");
    ch.jpeg_width = 640;
    ch.jpeg_height = 480;
    ch.jpeg_type = 1;
    ch.jpeg_quantization = 80;
    ch.audio_format = audio;
    ch.event_enabled = event;
    return ch;
}

// The library started with three channels:
//   0 "/full"  H.264, AAC and ONVIF metadata
//   1 "/mjpeg" Motion JPEG and G.711
//   2 "/odd"   H.264 whose host texts hold printf directives, nothing else
class SdpBuilders : public zmr_test::server_fixture {
protected:
    int start_library(zmr_get_audio_sample_rate_cb sample_rate) {
        channels_ = {channel("/full", ZM_VIDEO_H264, ZM_AUDIO_AAC, ZM_EVENT_ONVIF),
                     channel("/mjpeg", ZM_VIDEO_MJPEG, ZM_AUDIO_G711, ZM_EVENT_NONE),
                     channel("/odd", ZM_VIDEO_H264, ZM_AUDIO_NONE, ZM_EVENT_NONE)};
        channels_[2].h264_plid = const_cast<char *>("%s%n");
        channels_[2].h264_sprop = const_cast<char *>("%x,%99999d");
        int rc = -1;
        for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
            zmr_rtsp_srv_params_t p{};
            p.channel_number = static_cast<int>(channels_.size());
            p.channels = channels_.data();
            p.get_audio_sample_rate = sample_rate;
            p.rtsp_port = port = free_tcp_port();
            rc = zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION);
            if (rc != 0) zmr_rtsp_srv_term2(5);
        }
        started = rc == 0;
        return rc;
    }

    // Builds the section of track `media` of channel `ch` through the builder the library
    // installed for it.
    static std::string section(int ch, int media, int port, int *result = nullptr) {
        const rtp_media_t &m = zmr_url_data[ch].media[media];
        EXPECT_NE(m.build_sdp, nullptr);
        if (m.build_sdp == nullptr) return "";
        char buf[RTSP_SDP_BUFFER_SIZE];
        const int n = m.build_sdp(buf, sizeof buf, m.build_sdp_ctx, port);
        if (result != nullptr) *result = n;
        EXPECT_EQ(n, static_cast<int>(strlen(buf)));
        return buf;
    }

    static int lock_value(int ch) {
        int value = -1;
        sem_getvalue(&zmr_url_data[ch].common.sm, &value);
        return value;
    }

private:
    std::vector<zmr_rtsp_ch_params_t> channels_;
};

constexpr char h264_full_port0[] =
    "m=video 0 RTP/AVP 96\r\n"
    "i=Video channel in H264 VBR format\r\n"
    "a=mpeg4-esid:201\r\n"
    "a=control:trackID=0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=4d401f;"
    "sprop-parameter-sets=Z01AH5WgUB7TYCAAAAMAIAAABlHixdQA==,aO48gA==\r\n";

constexpr char aac_32000_port0[] =
    "m=audio 0 RTP/AVP 97\r\n"
    "i=Audio channel in MPEG4_AAC format\r\n"
    "a=mpeg4-esid:101\r\n"
    "a=control:trackID=1\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/32000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=1290;Profile=1\r\n";

TEST_F(SdpBuilders, EveryConfiguredTrackGetsItsGoldenSection) {
    ASSERT_EQ(start_library(nullptr), 0);
    struct Case {
        int ch, media, port;
        const char *expected;
    };
    const Case cases[] = {
        {0, 0, 0, h264_full_port0},
        {0, 0, 5000,
         "m=video 5000 RTP/AVP 96\r\n"
         "i=Video channel in H264 VBR format\r\n"
         "a=mpeg4-esid:201\r\n"
         "a=control:trackID=0\r\n"
         "a=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=4d401f;"
         "sprop-parameter-sets=Z01AH5WgUB7TYCAAAAMAIAAABlHixdQA==,aO48gA==\r\n"},
        // The host's texts are inserted verbatim, directives and all.
        {2, 0, 0,
         "m=video 0 RTP/AVP 96\r\n"
         "i=Video channel in H264 VBR format\r\n"
         "a=mpeg4-esid:201\r\n"
         "a=control:trackID=0\r\n"
         "a=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=%s%n;"
         "sprop-parameter-sets=%x,%99999d\r\n"},
        // Without a sample-rate callback the AAC track keeps 32000 Hz (index 5).
        {0, 1, 0, aac_32000_port0},
        {0, 2, 5004,
         "m=application 5004 RTP/AVP 107\r\n"
         "i=ONVIF metadata\r\n"
         "a=control:events\r\n"
         "a=sendonly\r\n"
         "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"},
        {1, 0, 0,
         "m=video 0 RTP/AVP 26\r\n"
         "i=Video channel in MJPEG format\r\n"
         "a=control:trackID=0\r\n"},
        {1, 1, 5002,
         "m=audio 5002 RTP/AVP 0\r\n"
         "i=Audio channel in standard mu-law (G711) format\r\n"
         "a=control:trackID=1\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.ch) + " media " + std::to_string(c.media));
        int n = 0;
        EXPECT_EQ(section(c.ch, c.media, c.port, &n), c.expected);
        EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
        EXPECT_EQ(lock_value(c.ch), 1) << "the builder kept the channel lock";
    }
    EXPECT_EQ(zmr_url_data[0].media[1].timescale, 32000u);
    // Absent tracks have no builder, so DESCRIBE lists nothing for them.
    EXPECT_EQ(zmr_url_data[1].media[2].build_sdp, nullptr);
    EXPECT_EQ(zmr_url_data[2].media[1].build_sdp, nullptr);
    EXPECT_EQ(zmr_url_data[2].media[2].build_sdp, nullptr);
}

TEST_F(SdpBuilders, BadContextOrNullBufferGivesMinusOneAndLeavesTheBuffer) {
    ASSERT_EQ(start_library(nullptr), 0);
    const rtp_build_sdp_t builders[] = {video_build_sdp_h264, video_build_sdp_mjpeg,
                                        audio_build_sdp_g711, audio_build_sdp_aac,
                                        event_build_sdp_onvif};
    // The last context would name channel 0 if it were cut to 32 bits.
    const intptr_t bad[] = {-1, 3, INTPTR_MIN, sizeof(intptr_t) > 4 ? INTPTR_MAX - 0xffffffff
                                                                    : INTPTR_MAX};
    for (size_t b = 0; b < sizeof builders / sizeof builders[0]; ++b) {
        for (intptr_t ctx : bad) {
            SCOPED_TRACE("builder " + std::to_string(b) + " ctx " + std::to_string(ctx));
            char buf[64];
            memset(buf, 'x', sizeof buf);
            EXPECT_EQ(builders[b](buf, sizeof buf, ctx_of(ctx), 0), -1);
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
        }
        EXPECT_EQ(builders[b](nullptr, 64, ctx_of(0), 0), -1);
    }
}

TEST_F(SdpBuilders, TooSmallBufferGetsACutTerminatedTextAndTheFullLength) {
    ASSERT_EQ(start_library(nullptr), 0);
    const std::string full = h264_full_port0;
    const size_t len = full.size();
    for (size_t size : {size_t{1}, size_t{10}, len - 1, len, len + 1}) {
        SCOPED_TRACE("buffer of " + std::to_string(size));
        std::vector<char> buf(size + 8, 'x');
        const int n = video_build_sdp_h264(buf.data(), size, ctx_of(0), 0);
        EXPECT_EQ(n, static_cast<int>(len));
        const size_t kept = size - 1 < len ? size - 1 : len;
        EXPECT_EQ(std::string(buf.data()), full.substr(0, kept));
        EXPECT_EQ(std::string(buf.data() + size, 8), std::string(8, 'x')) << "wrote past the size";
    }
    // A size of 0 leaves the buffer alone and still reports what was needed.
    char untouched = 'x';
    EXPECT_EQ(video_build_sdp_h264(&untouched, 0, ctx_of(0), 0), static_cast<int>(len));
    EXPECT_EQ(untouched, 'x');
}

TEST_F(SdpBuilders, AacSectionUsesTheHostSampleRateAndKeepsIt) {
    ASSERT_EQ(start_library(report_sample_rate), 0);
    struct Case {
        int rate;
        const char *config;
    };
    const Case cases[] = {
        {96000, "1010"}, {48000, "1190"}, {44100, "1210"}, {32000, "1290"}, {16000, "1410"},
        {8000, "1590"},  {7350, "1610"},
        // Not in the frequency table: index 13.
        {50000, "1690"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        host_sample_rate = c.rate;
        lock_value_seen_by_host = -1;
        const std::string text = section(0, 1, 0);
        const std::string rtpmap =
            "a=rtpmap:97 MPEG4-GENERIC/" + std::to_string(c.rate) + "/2\r\n";
        EXPECT_NE(text.find(rtpmap), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(";config=") + c.config + ";Profile=1\r\n"),
                  std::string::npos)
            << text;
        // Frame ingest scales audio timestamps with the stored rate.
        EXPECT_EQ(zmr_url_data[0].media[1].timescale, static_cast<uint32_t>(c.rate));
        // The host is asked outside the channel lock, so it may reconfigure from there.
        EXPECT_EQ(lock_value_seen_by_host.load(), 1);
    }
}

// The stream's first ADTS header gives the channel count and the configuration; the clock is
// the host's rate when it reports one above 0, else the stream's. Regression: every section
// announced stereo AAC LC whatever the host pushed, and took a host rate of 0 or less as the
// clock.
TEST_F(SdpBuilders, AacSectionDescribesTheStreamOfItsFirstFrame) {
    ASSERT_EQ(start_library(report_sample_rate), 0);
    const auto adts = [](unsigned profile, unsigned index, unsigned channels) {
        return 0x80000000u | (profile + 1) << 16 | index << 8 | channels;
    };
    struct Case {
        int host_rate;
        uint32_t stream;  // zm_url_data_t.aac_stream
        const char *rtpmap;
        const char *config;
    };
    const Case cases[] = {
        {0, adts(1, 3, 1), "48000/1", "1188"},      // mono 48 kHz, no host rate
        {-5, adts(1, 4, 2), "44100/2", "1210"},     // a negative host rate is no rate either
        {16000, adts(1, 3, 1), "16000/1", "1188"},  // the host's clock, the stream's coding
        {0, adts(1, 11, 7), "8000/8", "15b8"},      // 7.1: eight channels
        {0, adts(0, 3, 2), "48000/2", "0990"},      // AAC Main: four digits, leading zero
        {48000, 0, "48000/2", "1190"},              // no frame yet: stereo AAC LC
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rtpmap);
        host_sample_rate = c.host_rate;
        __atomic_store_n(&zmr_url_data[0].common.aac_stream, c.stream, __ATOMIC_RELAXED);
        const std::string text = section(0, 1, 0);
        EXPECT_NE(text.find(std::string("a=rtpmap:97 MPEG4-GENERIC/") + c.rtpmap + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(";config=") + c.config + ";Profile=1\r\n"), std::string::npos) << text;
    }
}

TEST_F(SdpBuilders, TrackBuildersWaitWhileTheChannelLockIsHeld) {
    ASSERT_EQ(start_library(nullptr), 0);
    struct Case {
        rtp_build_sdp_t build;
        int ch;
    };
    const Case cases[] = {{video_build_sdp_h264, 0}, {audio_build_sdp_aac, 0},
                          {event_build_sdp_onvif, 0}, {video_build_sdp_mjpeg, 1},
                          {audio_build_sdp_g711, 1}};
    for (const Case &c : cases) {
        sm4_t *sm = &zmr_url_data[c.ch].common.sm;
        ASSERT_EQ(sm4_take(sm), 0);
        std::atomic<int> result{-2};
        std::thread builder([&] {
            char buf[RTSP_SDP_BUFFER_SIZE];
            result = c.build(buf, sizeof buf, ctx_of(c.ch), 0);
        });
        // A reconfiguration holds the lock: the builder must not read the channel meanwhile.
        EXPECT_FALSE(wait_until([&] { return result != -2; }, 50ms));
        sm4_release(sm);
        EXPECT_TRUE(wait_until([&] { return result != -2; }, 5s));
        builder.join();
        EXPECT_GT(result.load(), 0);
        EXPECT_EQ(lock_value(c.ch), 1);
    }
}

TEST_F(SdpBuilders, TrackRemovedBeforeTheBuilderRunsGetsNoSection) {
    ASSERT_EQ(start_library(nullptr), 0);
    // A reconfiguration that drops the audio track between the caller's look at the
    // builder and the builder's run.
    zmr_rtsp_ch_params_t no_audio = channel("/mjpeg", ZM_VIDEO_MJPEG, ZM_AUDIO_NONE, ZM_EVENT_NONE);
    const rtp_build_sdp_t g711 = zmr_url_data[1].media[1].build_sdp;
    ASSERT_NE(g711, nullptr);
    {
        zmr::sm4_guard lock(&zmr_url_data[1].common.sm);
        ASSERT_EQ(zmr_apply_new_ch_params(1, &no_audio), 0);
    }
    char buf[64] = "untouched";
    EXPECT_EQ(g711(buf, sizeof buf, ctx_of(1), 0), -1);
    EXPECT_STREQ(buf, "untouched");
}

// The templates are format texts kept in one place; the callers fill them like this.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST(SdpTemplates, SessionLevelTextsAreExact) {
    char buf[512];
    snprintf(buf, sizeof buf, rtsp_sdp_describe_template, 12345, 1700000000, "IP4", "192.168.1.10", "IP4", "0.0.0.0");
    EXPECT_STREQ(buf,
                 "v=0\r\n"
                 "o=- 12345 1700000000 IN IP4 192.168.1.10\r\n"
                 "s= RTSP server\r\n"
                 "i=audio video live media server\r\n"
                 "a=type:broadcast\r\n"
                 "c=IN IP4 0.0.0.0\r\n"
                 "t=0 0\r\n");
    snprintf(buf, sizeof buf, rtsp_sdp_session_template, "-", 12345, 1700000000, "IP4", "0.0.0.0", "IP4",
             "239.1.2.3");
    EXPECT_STREQ(buf,
                 "v=0\r\n"
                 "o=- 12345 1700000000 IN IP4 0.0.0.0\r\n"
                 "s=RTSP Server\r\n"
                 "i=audio video live media server\r\n"
                 "a=type:broadcast\r\n"
                 "c=IN IP4 239.1.2.3\r\n"
                 "t=0 0\r\n");
}
#pragma GCC diagnostic pop

constexpr char backchannel_aac[] =
    "m=audio 0 RTP/AVP 97\r\n"
    "i=Audio channel in MPEG4_AAC format\r\n"
    "a=mpeg4-esid:101\r\n"
    "a=control:audiobackAAC\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=1210;Profile=1\r\n";
constexpr char backchannel_g711[] =
    "m=audio 0 RTP/AVP 0\r\n"
    "i=Audio channel in standard mu-law (G711) format\r\n"
    "a=control:audiobackG711\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=sendonly\r\n";

TEST(SdpBackchannel, SectionsFollowTheFormatFlags) {
    struct Case {
        int flags;
        std::string expected;
    };
    const Case cases[] = {
        {0x11, std::string(backchannel_aac) + backchannel_g711},
        {0x01, backchannel_aac},
        {0x10, backchannel_g711},
        {0x00, ""},
        // Bits of other formats are ignored.
        {0x0e, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        char buf[1024];
        memset(buf, 'x', sizeof buf);
        const int n = build_sdp_backchannel(buf, sizeof buf, c.flags);
        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
        if (c.expected.empty()) {
            EXPECT_EQ(buf[0], 'x') << "nothing is written without a format";
        } else {
            EXPECT_EQ(std::string(buf), c.expected);
        }
    }
    EXPECT_EQ(build_sdp_backchannel(nullptr, 1024, 0x11), -1);
    EXPECT_EQ(build_sdp_backchannel(nullptr, 1024, 0), -1);

    char buf[512];
    EXPECT_EQ(build_sdp_backchannel_aac(buf, sizeof buf), static_cast<int>(strlen(backchannel_aac)));
    EXPECT_STREQ(buf, backchannel_aac);
    EXPECT_EQ(build_sdp_backchannel_g711(buf, sizeof buf),
              static_cast<int>(strlen(backchannel_g711)));
    EXPECT_STREQ(buf, backchannel_g711);
    EXPECT_EQ(build_sdp_backchannel_aac(nullptr, sizeof buf), -1);
    EXPECT_EQ(build_sdp_backchannel_g711(nullptr, sizeof buf), -1);
}

TEST(SdpBackchannel, SmallBufferCutsTheTextAndTheSumShowsIt) {
    const std::string both = std::string(backchannel_aac) + backchannel_g711;
    const size_t aac = strlen(backchannel_aac);
    // Cut inside the AAC section, exactly at its end (no room left for G.711), and inside the
    // G.711 section.
    for (size_t size : {size_t{20}, aac, aac + 1, aac + 30, both.size()}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size + 8, 'x');
        const int n = build_sdp_backchannel(buf.data(), size, 0x11);
        EXPECT_EQ(n, static_cast<int>(both.size()));
        EXPECT_GE(n, static_cast<int>(size));
        EXPECT_EQ(std::string(buf.data()), both.substr(0, size - 1));
        EXPECT_EQ(std::string(buf.data() + size, 8), std::string(8, 'x')) << "wrote past the size";
    }
}

}  // namespace
