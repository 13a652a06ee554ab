// Changing a channel's formats while the server runs, through the public API: the clients of
// the channel are made to leave and the change returns as soon as they have; a refused
// description or a refused wait leaves the channel and its clients as they were.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "api/zmr_rtsp_adapters.h"
#include "support/net.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

using clock_type = std::chrono::steady_clock;

// /video (H.264 with G.711) and /other, with small IDR pictures pushed into both at 25 fps
// from a thread of the test, as an encoder would while the host reconfigures.
class Reconfigure : public rtsp_fixture {
protected:
    void SetUp() override {
        rtsp_fixture::SetUp();
        ASSERT_EQ(start({h264_channel("/video"), h264_channel("/other")}), 0);
        pusher_ = std::thread([this] {
            uint32_t ts = 0;
            std::string frame("\0\0\0\1\x65", 5);
            frame.append(60, 'V');
            while (!stop_pushing_) {
                for (int ch = 0; ch < 2; ++ch)
                    zmr_rtsp_rtp_send(ch, 1, frame.data(), static_cast<int>(frame.size()), ts, 1000, 1);
                ts += 3600;
                std::this_thread::sleep_for(40ms);  // the encoder's pace, not a synchronisation
            }
        });
    }
    void TearDown() override {
        stop_pushing_ = true;
        if (pusher_.joinable()) pusher_.join();
        viewer_.close();
        rtsp_fixture::TearDown();
    }

    // The SDP a fresh connection gets for `path`.
    std::string description(const std::string &path = "/video") {
        rtsp_client c;
        if (!c.connect(port)) return "no connection";
        const auto reply =
            c.exchange("DESCRIBE " + url(path) + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        if (!reply) return "no reply";
        const size_t body = reply->find("\r\n\r\n");
        return body == std::string::npos ? *reply : reply->substr(body + 4);
    }

    // viewer_ plays /video's video track over UDP into sink_.
    void play_video() {
        ASSERT_TRUE(sink_.ok());
        ASSERT_TRUE(viewer_.connect(port));
        std::string id;
        const auto described = viewer_.exchange("DESCRIBE " + url("/video") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_TRUE(described && described->rfind("RTSP/1.0 200 OK", 0) == 0);
        const auto setup = viewer_.exchange("SETUP " + url("/video/trackID=0") +
                                            " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                                            std::to_string(sink_.rtp_port()) + "-" +
                                            std::to_string(sink_.rtcp_port()) + "\r\n\r\n");
        ASSERT_TRUE(setup);
        mask_session(*setup, &id);
        const auto play =
            viewer_.exchange("PLAY " + url("/video") + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
        ASSERT_TRUE(play && play->rfind("RTSP/1.0 200 OK", 0) == 0) << (play ? *play : "");
        ASSERT_TRUE(receiving()) << "no media before the change";
        EXPECT_EQ(__atomic_load_n(&zmr_url_data[0].common.n_session, __ATOMIC_RELAXED), 1);
    }

    // Media reach the viewer's sink now.
    bool receiving() {
        while (sink_.rtp(0ms)) {
        }
        return sink_.rtp(2000ms).has_value();
    }

    // The same channel with other H.264 texts, so that the change shows in the SDP.
    zmr_rtsp_ch_params_t changed() {
        zmr_rtsp_ch_params_t ch = h264_channel("/video");
        ch.h264_plid = const_cast<char *>("42c01e");
        ch.h264_sprop = const_cast<char *>("Z0LAHtkAoC/5cBEAAAMAAQAAAwAyDxYuSA==,aMuMsg==");
        return ch;
    }

    std::thread pusher_;
    std::atomic<bool> stop_pushing_{false};
    rtsp_client viewer_;
    udp_pair sink_;
};

TEST_F(Reconfigure, WithoutWaitingAChannelWithAClientIsRefusedAndTheClientKeepsPlaying) {
    ASSERT_NO_FATAL_FAILURE(play_video());
    const std::string before = description();
    zmr_rtsp_ch_params_t ch = changed();
    errno = 0;
    EXPECT_EQ(zmr_change_ch_params(0, &ch, 0, 5), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(log->contains("zmr_change_ch_params ( ch 0 ):  n_session 1,  wait 0:  cancelled")) << log->text();
    EXPECT_EQ(description(), before);
    EXPECT_TRUE(viewer_.silent_for(700ms)) << "the client's connection was touched";
    EXPECT_TRUE(receiving()) << "the client stopped receiving";
}

class ReconfigureWaiting : public Reconfigure, public ::testing::WithParamInterface<int> {};

// A time-out far longer than the test: the change must end because the client left. The
// largest one also shows that its milliseconds do not overflow (an overflowed wait would
// return at once, before the client was closed).
TEST_P(ReconfigureWaiting, ReturnsAsSoonAsTheClientHasLeft) {
    ASSERT_NO_FATAL_FAILURE(play_video());
    zmr_rtsp_ch_params_t ch = changed();
    const auto started = clock_type::now();
    auto change = std::async(std::launch::async, [&] { return zmr_change_ch_params(0, &ch, 1, GetParam()); });
    ASSERT_TRUE(viewer_.closed_within(3s)) << "the client's connection stayed open";
    const auto closed = clock_type::now();
    ASSERT_EQ(change.wait_for(3s), std::future_status::ready) << "the change waited for its whole time-out";
    const auto returned = clock_type::now();
    EXPECT_EQ(change.get(), 0);
    EXPECT_LT(returned - closed, 1s);
    EXPECT_LT(returned - started, 3s);
    EXPECT_TRUE(log->contains(": media 'trackID=0' disabled; session closed")) << log->text();
    EXPECT_FALSE(log->contains("wait timeout"));
    EXPECT_NE(description().find("profile-level-id=42c01e;sprop-parameter-sets=Z0LAHtkAoC"), std::string::npos);
    EXPECT_EQ(__atomic_load_n(&zmr_url_data[0].media[0].disabled, __ATOMIC_RELAXED), 0);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, ReconfigureWaiting, ::testing::Values(30, INT_MAX));

struct accepted_change {
    const char *name;
    int wait;
    int timeout;
    void (*adjust)(zmr_rtsp_ch_params_t &);
    const char *present;  // in the SDP afterwards
    const char *absent;   // not in the SDP afterwards
};
void PrintTo(const accepted_change &c, std::ostream *os) { *os << c.name; }

class ReconfigureAccepted : public Reconfigure, public ::testing::WithParamInterface<accepted_change> {};

TEST_P(ReconfigureAccepted, WithoutClientsIsAppliedAtOnce) {
    const accepted_change &c = GetParam();
    zmr_rtsp_ch_params_t ch = h264_channel("/video");
    c.adjust(ch);
    const auto started = clock_type::now();
    EXPECT_EQ(zmr_change_ch_params(0, &ch, c.wait, c.timeout), 0) << strerror(errno);
    EXPECT_LT(clock_type::now() - started, 500ms);
    const std::string sdp = description();
    EXPECT_NE(sdp.find(c.present), std::string::npos) << sdp;
    if (c.absent[0] != '\0') {
        EXPECT_EQ(sdp.find(c.absent), std::string::npos) << sdp;
    }
    // The other channel is untouched.
    EXPECT_NE(description("/other").find("m=audio 0 RTP/AVP 0\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReconfigureAccepted,
    ::testing::Values(
        accepted_change{"NoWait", 0, 0, [](zmr_rtsp_ch_params_t &ch) { ch.audio_format = ZM_AUDIO_AAC; },
                        "a=rtpmap:97 MPEG4-GENERIC/32000/2\r\n", "RTP/AVP 0\r\n"},
        accepted_change{"LongWait", 1, 30, [](zmr_rtsp_ch_params_t &ch) { ch.audio_format = ZM_AUDIO_NONE; },
                        "m=video 0 RTP/AVP 96\r\n", "m=audio"},
        accepted_change{"EmptyTextsKeepThePreviousOnes", 1, 5,
                        [](zmr_rtsp_ch_params_t &ch) {
                            ch.h264_plid = const_cast<char *>("");
                            ch.h264_sprop = nullptr;
                        },
                        "profile-level-id=42e01f;sprop-parameter-sets=Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==", ""},
        accepted_change{"ToMjpegOfTheLargestSize", 1, 5,
                        [](zmr_rtsp_ch_params_t &ch) {
                            ch.video_format = ZM_VIDEO_MJPEG;
                            ch.jpeg_width = 2040;
                            ch.jpeg_height = 1080;
                            ch.jpeg_type = 1;
                            ch.jpeg_quantization = 255;
                        },
                        "m=video 0 RTP/AVP 26\r\n", "H264"}),
    [](const ::testing::TestParamInfo<accepted_change> &info) { return std::string(info.param.name); });

struct refused_change {
    const char *name;
    void (*adjust)(zmr_rtsp_ch_params_t &);
    const char *logged;
};
void PrintTo(const refused_change &c, std::ostream *os) { *os << c.name; }

void to_mjpeg(zmr_rtsp_ch_params_t &ch, unsigned int width, unsigned int height) {
    ch.video_format = ZM_VIDEO_MJPEG;
    ch.jpeg_width = width;
    ch.jpeg_height = height;
    ch.jpeg_type = 1;
    ch.jpeg_quantization = 80;
}

// Stores a number the host might put into a format field; values past the enumerators' range
// are not a valid C++ value of the enum, so the bytes are written as the int a C host writes.
template <typename Enum>
void set_format(Enum &field, int value) {
    memcpy(&field, &value, sizeof value);
}

class ReconfigureRefused : public Reconfigure, public ::testing::WithParamInterface<refused_change> {};

// Refused before any client is disturbed: a later field cannot leave the earlier ones applied.
TEST_P(ReconfigureRefused, LeavesTheChannelAndItsClientExactlyAsTheyWere) {
    const refused_change &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(play_video());
    const std::string before = description();
    zmr_rtsp_ch_params_t ch = h264_channel("/video");
    ch.audio_format = ZM_AUDIO_AAC;  // would change the audio track, were anything applied
    c.adjust(ch);
    errno = 0;
    EXPECT_EQ(zmr_change_ch_params(0, &ch, 1, 5), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log->contains(c.logged)) << log->text();
    EXPECT_EQ(description(), before);
    EXPECT_EQ(__atomic_load_n(&zmr_url_data[0].common.video_enabled, __ATOMIC_RELAXED), ZM_VIDEO_H264);
    EXPECT_NE(__atomic_load_n(&zmr_url_data[0].common.video_send, __ATOMIC_RELAXED), nullptr) << "the H.264 sender is gone";
    EXPECT_TRUE(viewer_.silent_for(300ms)) << "the client was disturbed";
    EXPECT_TRUE(receiving());
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, ReconfigureRefused,
    ::testing::Values(
        refused_change{"MjpegHeightNotAMultipleOf8", [](zmr_rtsp_ch_params_t &ch) { to_mjpeg(ch, 640, 100); },
                       "ZMR_RTSP channel 0: invalid MJPEG parameters\n"},
        refused_change{"MjpegWiderThanRtpJpegCarries", [](zmr_rtsp_ch_params_t &ch) { to_mjpeg(ch, 2048, 480); },
                       "ZMR_RTSP channel 0: invalid MJPEG parameters\n"},
        refused_change{"MjpegQAboveAByte",
                       [](zmr_rtsp_ch_params_t &ch) {
                           to_mjpeg(ch, 640, 480);
                           ch.jpeg_quantization = 256;
                       },
                       "ZMR_RTSP channel 0: invalid MJPEG parameters\n"},
        refused_change{"VideoFormat4", [](zmr_rtsp_ch_params_t &ch) { set_format(ch.video_format, 4); },
                       "ZMR_RTSP channel 0: invalid video format 4\n"},
        refused_change{"AudioFormat3", [](zmr_rtsp_ch_params_t &ch) { set_format(ch.audio_format, 3); },
                       "ZMR_RTSP channel 0: invalid audio format 3\n"},
        refused_change{"EventFormat2", [](zmr_rtsp_ch_params_t &ch) { set_format(ch.event_enabled, 2); },
                       "ZMR_RTSP channel 0: invalid event format 2\n"}),
    [](const ::testing::TestParamInfo<refused_change> &info) { return std::string(info.param.name); });

TEST_F(Reconfigure, ChannelIsFoundByIndexOrName) {
    zmr_rtsp_ch_params_t ch = changed();
    struct lookup {
        int ch;
        const char *name;
    };
    for (const lookup &l : {lookup{2, "/video"}, lookup{-1, "/nope"}, lookup{-1, ""}, lookup{-1, nullptr}}) {
        ch.name = const_cast<char *>(l.name);
        errno = 0;
        EXPECT_EQ(zmr_change_ch_params(l.ch, &ch, 1, 1), -1) << l.ch << " " << (l.name ? l.name : "null");
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(zmr_change_ch_params(0, nullptr, 1, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log->contains("zmr_change_ch_params ( ch -1 ): invalid parameters"));

    ch.name = const_cast<char *>("/video");
    EXPECT_EQ(zmr_change_ch_params(-1, &ch, 1, 1), 0);
    EXPECT_NE(description().find("profile-level-id=42c01e"), std::string::npos);
    EXPECT_EQ(description("/other").find("profile-level-id=42c01e"), std::string::npos);
}

TEST_F(Reconfigure, HostStartedSessionsMustBeStoppedFirst) {
    udp_pair rx;
    ASSERT_TRUE(rx.ok());
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(rx.rtp_port());
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(zmr_start_rtp_session(0, &dest), 0) << strerror(errno);
    zmr_rtsp_ch_params_t ch = changed();
    errno = 0;
    EXPECT_EQ(zmr_change_ch_params(0, &ch, 1, 5), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(description().find("42c01e"), std::string::npos);
    EXPECT_TRUE(rx.rtp(2s)) << "the host's sessions were disturbed";
    ASSERT_EQ(zmr_stop_rtp_session(0), 0);
    EXPECT_EQ(zmr_change_ch_params(0, &ch, 1, 5), 0);
    EXPECT_NE(description().find("42c01e"), std::string::npos);
}

// Connections that described the channel, or set it up without playing, hold a description
// that no longer holds: they are closed too, and the change waits only for RTP sessions.
TEST_F(Reconfigure, ConnectionsThatDescribedOrSetUpTheChannelAreClosed) {
    rtsp_client described;
    ASSERT_TRUE(described.connect(port));
    ASSERT_TRUE(described.exchange("DESCRIBE " + url("/video") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    rtsp_client prepared;
    ASSERT_TRUE(prepared.connect(port));
    ASSERT_TRUE(prepared.exchange("DESCRIBE " + url("/video") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    const auto setup = prepared.exchange("SETUP " + url("/video/trackID=0") +
                                         " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_TRUE(setup && setup->rfind("RTSP/1.0 200 OK", 0) == 0);
    rtsp_client elsewhere;  // a client of the other channel stays
    ASSERT_TRUE(elsewhere.connect(port));
    ASSERT_TRUE(elsewhere.exchange("DESCRIBE " + url("/other") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));

    zmr_rtsp_ch_params_t ch = changed();
    const auto started = clock_type::now();
    EXPECT_EQ(zmr_change_ch_params(0, &ch, 1, 30), 0);
    EXPECT_LT(clock_type::now() - started, 3s);
    EXPECT_TRUE(prepared.closed_within(2s));
    EXPECT_TRUE(described.closed_within(2s));
    EXPECT_TRUE(elsewhere.silent_for(700ms));
    const auto options = elsewhere.exchange("OPTIONS " + url("/other") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_TRUE(options && options->rfind("RTSP/1.0 200 OK", 0) == 0);
}

// While the marks are set, a client that describes the channel gets no stream of it.
TEST_F(Reconfigure, WhileTheChannelIsMarkedItIsNotSetUpOrPlayed) {
    for (rtp_media_t &m : zmr_url_data[0].media) __atomic_store_n(&m.disabled, 1, __ATOMIC_RELAXED);
    rtsp_client c;
    ASSERT_TRUE(c.connect(port));
    // DESCRIBE and SETUP in one write: the SETUP is read before the loop's next look at the
    // marks, so it reaches the request handler.
    ASSERT_TRUE(c.send("DESCRIBE " + url("/video") + " RTSP/1.0\r\nCSeq: 1\r\n\r\nSETUP " + url("/video/trackID=0") +
                       " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"));
    const auto described = c.read_message();
    const auto setup = c.read_message(2s);
    for (rtp_media_t &m : zmr_url_data[0].media) __atomic_store_n(&m.disabled, 0, __ATOMIC_RELAXED);
    ASSERT_TRUE(described);
    if (setup) {
        EXPECT_EQ(setup->rfind("RTSP/1.0 503 Service Unavailable\r\nCSeq: 2\r\n", 0), 0u) << *setup;
    }
    EXPECT_TRUE(c.closed_within(2s));
    EXPECT_TRUE(log->contains(": media 'trackID=0' disabled; session closed")) << log->text();
}

TEST(ReconfigureStopped, IsRefusedBeforeStartUp) {
    zmr_rtsp_ch_params_t ch = h264_channel("/video");
    errno = 0;
    EXPECT_EQ(zmr_change_ch_params(0, &ch, 0, 0), -1);
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
}  // namespace zmr_test
