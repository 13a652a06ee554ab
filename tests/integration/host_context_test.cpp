// The host's callbacks registered with a context pointer, through real requests: every
// registration hands its context back to the callback on the library's threads, the older and
// the newer form of a registration replace each other, and a C++ host passes string literals
// and const buffers where the library only reads.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/rtsp_hooks.h"
#include "support/digest_auth.h"
#include "support/rtp_sender.h"
#include "support/server_fixture.h"
#include "zmr_rtsp_srv.h"

namespace zmr_test {
namespace {

constexpr char require[] = "Require: www.onvif.org/ver20/backchannel\r\n";

// A host object the callbacks reach only through their context; they run on library threads.
struct camera_object {
    std::mutex m;
    std::vector<std::string> calls;  // "<callback> <channel>" per call, in order
    std::string value = "42";        // the parameter the host serves and sets
    std::string user = "alice", password = "wonder-land";
    int sample_rate = 0;
    std::vector<std::string> talk;

    void note(const std::string &what) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(what);
    }
    bool saw(const std::string &what) {
        std::lock_guard<std::mutex> lock(m);
        for (const std::string &c : calls)
            if (c == what) return true;
        return false;
    }
    size_t count(const std::string &prefix) {
        std::lock_guard<std::mutex> lock(m);
        size_t n = 0;
        for (const std::string &c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }
};

camera_object &of(void *ctx) { return *static_cast<camera_object *>(ctx); }

int get_parameter(void *ctx, int ch, const char *text, char *answer, size_t *size) {
    camera_object &cam = of(ctx);
    cam.note("get " + std::to_string(ch) + " " + text);
    std::lock_guard<std::mutex> lock(cam.m);
    *size = static_cast<size_t>(snprintf(answer, *size, "value: %s\r\n", cam.value.c_str()));
    return 200;
}

int set_parameter(void *ctx, int ch, const char *text) {
    camera_object &cam = of(ctx);
    cam.note("set " + std::to_string(ch));
    std::lock_guard<std::mutex> lock(cam.m);
    cam.value = std::string(text).substr(std::string(text).find(':') + 2, 2);
    return 200;
}

int basic(void *ctx, int ch, const char *user, const char *password) {
    camera_object &cam = of(ctx);
    cam.note("basic " + std::to_string(ch));
    if (user == nullptr) return 401;
    return cam.user == user && cam.password == password ? 200 : 401;
}

int digest(void *ctx, int ch, const char *user, char *password) {
    camera_object &cam = of(ctx);
    cam.note("digest " + std::to_string(ch));
    if (user == nullptr || cam.user != user) return 200;  // the buffer stays untouched: refused
    snprintf(password, 64, "%s", cam.password.c_str());
    return 200;
}

// "?cam=N" chooses channel N.
int url_params(void *ctx, int *ch, const char *params) {
    of(ctx).note("url " + std::to_string(*ch));
    if (params == nullptr || strncmp(params, "cam=", 4) != 0) return 0;
    *ch = params[4] - '0';
    return 0;
}

void talk(void *ctx, const char *client, const char *payload, int size, unsigned int timestamp, int format) {
    camera_object &cam = of(ctx);
    cam.note(std::string("talk ") + client + " " + std::to_string(timestamp) + " " + std::to_string(format));
    std::lock_guard<std::mutex> lock(cam.m);
    cam.talk.emplace_back(payload, static_cast<size_t>(size));
}

int get_bitrate(void *ctx, int ch) {
    of(ctx).note("get_bitrate " + std::to_string(ch));
    return 1000;
}

int set_bitrate(void *ctx, int ch, int bitrate) {
    of(ctx).note("set_bitrate " + std::to_string(ch) + " " + std::to_string(bitrate));
    return 0;
}

int sample_rate(void *ctx) {
    camera_object &cam = of(ctx);
    cam.note("sample_rate");
    return cam.sample_rate;
}

// An older-style callback, to show which form is in force.
std::atomic<int> plain_basic_calls{0};
int plain_basic(int, const char *, const char *) {
    ++plain_basic_calls;
    return 200;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

zmr_rtsp_ch_params_t aac_channel(const char *name) {
    zmr_rtsp_ch_params_t ch = h264_channel(name);
    ch.audio_format = ZM_AUDIO_AAC;
    return ch;
}

class HostContext : public rtsp_fixture {
protected:
    void TearDown() override {
        rtsp_fixture::TearDown();
        // Later tests in this process start without any of these.
        zmr_rtsp_parameters_init_ctx(nullptr, nullptr, nullptr);
        zmr_rtsp_authentication_init_ctx(nullptr, nullptr);
        zmr_rtsp_digest_authentication_init_ctx(nullptr, nullptr);
        zmr_rtsp_url_params_init_ctx(nullptr, nullptr);
        zmr_rtp_backchannel_init_ctx(nullptr, 0, nullptr);
        zmr_rtsp_bit_rate_init_ctx(nullptr, nullptr, nullptr);
        zmr_rtsp_audio_sample_rate_init_ctx(nullptr, nullptr);
        rtsp_get_par_cb = nullptr;
        rtsp_set_par_cb = nullptr;
    }
    // SETUP of `path` with `transport`; returns the reply (session masked) and stores the id.
    std::string setup(const std::string &path, const std::string &transport, int cseq, std::string *session) {
        const auto reply = rtsp.exchange("SETUP " + url(path) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                                         "\r\nTransport: " + transport + "\r\n\r\n");
        return reply ? mask_session(*reply, session) : std::string();
    }
    std::string with_body(const std::string &method, int cseq, const std::string &session, const std::string &body) {
        const auto reply = rtsp.exchange(method + " " + url("/second") + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                                         "\r\nSession: " + session + "\r\nContent-Type: text/parameters\r\n" +
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return reply ? mask_session(*reply) : std::string();
    }
    camera_object cam;
};

TEST_F(HostContext, ParameterCallbacksReachTheHostObject) {
    zmr_rtsp_parameters_init_ctx(get_parameter, set_parameter, &cam);
    ASSERT_EQ(start({h264_channel("/first"), h264_channel("/second")}), 0);
    ASSERT_TRUE(rtsp.connect(port));
    describe("/second");
    std::string session;
    setup("/second/trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1", 2, &session);
    ASSERT_FALSE(session.empty());

    std::string reply = with_body("GET_PARAMETER", 3, session, "value\r\n");
    EXPECT_TRUE(starts_with(reply, "RTSP/1.0 200 OK\r\nCSeq: 3\r\n")) << reply;
    EXPECT_NE(reply.find("\r\n\r\nvalue: 42\r\n"), std::string::npos) << reply;
    EXPECT_EQ(with_body("SET_PARAMETER", 4, session, "value: 77\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    reply = with_body("GET_PARAMETER", 5, session, "value\r\n");
    EXPECT_NE(reply.find("\r\n\r\nvalue: 77\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(cam.saw("get 1 value\r\n"));
    EXPECT_TRUE(cam.saw("set 1"));
}

TEST_F(HostContext, AccountCallbacksReachTheHostObject) {
    zmr_rtsp_authentication_init_ctx(basic, &cam);
    ASSERT_EQ(start({h264_channel("/live")}), 0);
    ASSERT_TRUE(rtsp.connect(port));
    EXPECT_TRUE(starts_with(ask("DESCRIBE", "/live", 1), "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n"));
    // alice:wonder-land
    EXPECT_TRUE(starts_with(ask("DESCRIBE", "/live", 2, "Authorization: Basic YWxpY2U6d29uZGVyLWxhbmQ=\r\n"),
                            "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"));
    EXPECT_TRUE(cam.saw("basic 0"));

    // Digest takes over once registered; its callback gets the same object.
    zmr_rtsp_digest_authentication_init_ctx(digest, &cam);
    rtsp.close();
    ASSERT_TRUE(rtsp.connect(port));
    const std::string challenge = ask("DESCRIBE", "/live", 3);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(challenge, m, std::regex("Digest realm=\"([^\"]*)\",nonce=\"([0-9a-f]{32})\"")))
        << challenge;
    const std::string uri = url("/live");
    const std::string header = digest_authorization("alice", "wonder-land", m[1].str(), m[2].str(), "DESCRIBE", uri);
    EXPECT_TRUE(starts_with(ask("DESCRIBE", "/live", 4, header), "RTSP/1.0 200 OK\r\nCSeq: 4\r\n"));
    EXPECT_GE(cam.count("digest 0"), 2u);  // the probe without a user, then alice
}

TEST_F(HostContext, TheLastRegistrationOfEitherFormIsInForce) {
    ASSERT_EQ(start({h264_channel("/live")}), 0);
    const std::string good = "Authorization: Basic YWxpY2U6d29uZGVyLWxhbmQ=\r\n";
    const std::string wrong = "Authorization: Basic YWxpY2U6Z3Vlc3M=\r\n";  // alice:guess
    struct Case {
        const char *name;
        bool with_context;
        const char *expected_for_wrong;  // the plain callback accepts everybody
    };
    const Case cases[] = {
        {"context form", true, "RTSP/1.0 401 Unauthorized"},
        {"older form after it", false, "RTSP/1.0 200 OK"},
        {"context form again", true, "RTSP/1.0 401 Unauthorized"},
    };
    int cseq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.with_context)
            zmr_rtsp_authentication_init_ctx(basic, &cam);
        else
            zmr_rtsp_authentication_init(plain_basic);
        const int plain_before = plain_basic_calls.load();
        const size_t ctx_before = cam.count("basic");
        rtsp.close();
        ASSERT_TRUE(rtsp.connect(port));
        EXPECT_TRUE(starts_with(ask("DESCRIBE", "/live", cseq++, good), "RTSP/1.0 200 OK")) << cseq;
        EXPECT_TRUE(starts_with(ask("DESCRIBE", "/live", cseq++, wrong), c.expected_for_wrong));
        EXPECT_EQ(cam.count("basic") > ctx_before, c.with_context);
        EXPECT_EQ(plain_basic_calls.load() > plain_before, !c.with_context);
    }
}

TEST_F(HostContext, UrlHookReachesTheHostObject) {
    zmr_rtsp_url_params_init_ctx(url_params, &cam);
    ASSERT_EQ(start({h264_channel("/live"), aac_channel("/aac")}), 0);
    ASSERT_TRUE(rtsp.connect(port));
    const std::string reply = ask("DESCRIBE", "/live?cam=1", 1);
    ASSERT_TRUE(starts_with(reply, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n")) << reply;
    EXPECT_NE(reply.find("Content-Base: " + url("/aac")), std::string::npos) << "the hook chose /aac: " << reply;
    EXPECT_TRUE(cam.saw("url 0"));
}

TEST_F(HostContext, BackchannelCallbackReachesTheHostObject) {
    ASSERT_EQ(start({h264_channel("/live")}), 0);
    ASSERT_EQ(zmr_rtp_backchannel_init_ctx(talk, ZMR_BACKCHANNEL_G711, &cam), 0);
    EXPECT_EQ(zmr_rtp_backchannel_init_ctx(talk, 0x100, &cam), -1);  // refused, nothing changed
    ASSERT_TRUE(rtsp.connect(port));
    ASSERT_TRUE(starts_with(ask("DESCRIBE", "/live", 1, require), "RTSP/1.0 200 OK"));
    std::string session;
    const auto setup = rtsp.exchange("SETUP " + url("/live/audiobackG711") + " RTSP/1.0\r\nCSeq: 2\r\n" + require +
                                     "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n");
    ASSERT_TRUE(setup && starts_with(mask_session(*setup, &session), "RTSP/1.0 200 OK")) << (setup ? *setup : "");
    ASSERT_TRUE(starts_with(ask("PLAY", "/live", 3, "Session: " + session + "\r\n" + require), "RTSP/1.0 200 OK"));
    for (uint16_t i = 0; i < 3; ++i)
        ASSERT_TRUE(rtsp.send(interleaved_frame(4, rtp_packet(i, 160u * i, std::string(160, static_cast<char>('a' + i))))));
    ASSERT_TRUE(wait_until([&] { return cam.count("talk") == 3; }, 10s));
    EXPECT_TRUE(cam.saw("talk 127.0.0.1 320 16"));
    std::lock_guard<std::mutex> lock(cam.m);
    EXPECT_EQ(cam.talk.back(), std::string(160, 'c'));
}

// The rate adaptation's callbacks: the middle of the range once a SETUP leaves the track with
// no playing session, the current rate when a client's receiver report is analysed.
TEST_F(HostContext, BitRateCallbacksReachTheHostObject) {
    zmr_rtsp_bit_rate_init_ctx(get_bitrate, set_bitrate, &cam);
    ASSERT_EQ(start({h264_channel("/first"), h264_channel("/second")}), 0);
    ASSERT_TRUE(rtsp.connect(port));
    describe("/second");
    udp_sender rtcp;
    ASSERT_TRUE(rtcp.ok());
    std::string session;
    const std::string reply = setup("/second/trackID=0", "RTP/AVP;unicast;client_port=5000-5001", 2, &session);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex("server_port=([0-9]+)-([0-9]+);.*ssrc=([0-9A-Fa-f]{8})")))
        << reply;
    EXPECT_TRUE(wait_until([&] { return cam.saw("set_bitrate 1 2250"); }, 5s));  // (4000 + 500) / 2
    ASSERT_TRUE(starts_with(ask("PLAY", "/second", 3, "Session: " + session + "\r\n"), "RTSP/1.0 200 OK"));

    // A receiver report (RFC 3550 6.4.2) about the server's stream from the client's host.
    const uint32_t source = static_cast<uint32_t>(std::stoul(m[3].str(), nullptr, 16));
    std::string rr(32, '\0');
    const uint8_t head[4] = {0x81, 201, 0, 7};
    memcpy(&rr[0], head, 4);
    const uint32_t words[7] = {htonl(0x1234abcd), htonl(source), 0, htonl(1), 0, 0, 0};
    memcpy(&rr[4], words, sizeof words);
    const uint16_t server_rtcp = static_cast<uint16_t>(std::stoi(m[2].str()));
    ASSERT_TRUE(wait_until(
        [&] {
            rtcp.send_to("127.0.0.1", server_rtcp, rr);
            return cam.saw("get_bitrate 1");
        },
        15s));
    EXPECT_EQ(cam.count("get_bitrate 0") + cam.count("set_bitrate 0"), 0u);
}

TEST_F(HostContext, SampleRateCallbackReachesTheHostObject) {
    cam.sample_rate = 16000;
    zmr_rtsp_audio_sample_rate_init_ctx(sample_rate, &cam);
    ASSERT_EQ(start({aac_channel("/aac")}), 0);
    ASSERT_TRUE(rtsp.connect(port));
    const std::string reply = ask("DESCRIBE", "/aac", 1);
    EXPECT_NE(reply.find("a=rtpmap:97 MPEG4-GENERIC/16000/"), std::string::npos) << reply;
    EXPECT_TRUE(cam.saw("sample_rate"));
}

// A C++ host fills its records from string literals, starts with const parameters and pushes
// a const frame, which reaches a client.
TEST_F(HostContext, CxxHostPassesLiteralsAndConstFrames) {
    zmr_rtsp_ch_params_t ch{};
    ch.name = "/cam";
    ch.video_format = ZM_VIDEO_H264;
    ch.h264_plid = "42e01f";
    ch.h264_sprop = "Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==,aM48gA==";
    ch.video_max_bitrate = 4000;
    ch.video_min_bitrate = 500;
    ASSERT_EQ(start({ch}), 0);

    ASSERT_TRUE(rtsp.connect(port));
    describe("/cam");
    std::string session;
    setup("/cam/trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1", 2, &session);
    ASSERT_TRUE(starts_with(ask("PLAY", "/cam", 3, "Session: " + session + "\r\n"), "RTSP/1.0 200 OK"));
    static const char frame[] = {0, 0, 0, 1, 0x65, 0x11, 0x22, 0x33, 0x44};
    ASSERT_TRUE(wait_until(
        [&] {
            EXPECT_EQ(zmr_rtsp_rtp_send(0, 1, frame, sizeof frame, 90000, 1000, 1), 0);
            rtsp.read_message(50ms);
            for (const std::string &f : rtsp.frames())
                if (f[1] == 0) return true;  // RTP; RTCP comes on channel 1
            return false;
        },
        5s));
    std::string got;
    for (const std::string &f : rtsp.frames())
        if (got.empty() && f[1] == 0) got = f;
    ASSERT_GE(got.size(), 4u + 12u + 5u);
    EXPECT_EQ(got.substr(got.size() - 5), std::string("\x65\x11\x22\x33\x44", 5));

    const zmr_rtsp_srv_params_t fixed{};
    EXPECT_EQ(zmr_rtsp_srv_init_ver(&fixed, ZMR_RTSP_SRV_VERSION), -1);  // takes const, refuses the empty one
}

}  // namespace
}  // namespace zmr_test
