// ffmpeg, ffprobe and GStreamer's rtspsrc against Basic and Digest authentication, over UDP
// and interleaved TCP: the right credentials play, wrong or missing ones are refused with 401,
// and a channel the host opens to everybody plays without credentials beside a protected one.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <tuple>

#include "support/h264_clip.h"
#include "support/process.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

// Channel 0 "/live" needs the account, channel 1 "/open" is open to everybody.
constexpr int open_channel = 1;
constexpr const char *account_user = "viewer";
constexpr const char *account_password = "pa55-w0rd";

// The host's whole decision for Basic: it receives the plain user and password and answers with an
// RTSP status. A null user means the request carried no credentials, so it must be ruled out
// before strcmp. That case gives 200 on channel 1 and 401 on channel 0. Credentials that are sent
// must match on either channel, so a wrong password is refused on the open one too.
int basic_host(int ch, const char *user, const char *password) {
    if (user == nullptr) return ch == open_channel ? 200 : 401;
    return strcmp(user, account_user) == 0 && strcmp(password, account_password) == 0 ? 200 : 401;
}

// Unlike Basic, this hands out the expected password instead of comparing one. Without a user both
// channels return 200, and only the buffer tells them apart: emptied for the open channel, left
// untouched for the protected one, which the tests expect to answer 401.
int digest_host(int ch, const char *user, char *password) {
    if (user == nullptr) {
        if (ch == open_channel) password[0] = '\0';
        return 200;
    }
    if (strcmp(user, account_user) != 0) return 401;
    // The callback is given no buffer size; 64 is the room this code counts on, terminator
    // included.
    snprintf(password, 64, "%s", account_password);
    return 200;
}

using params = std::tuple<const char *, const char *>;  // scheme, transport

// Runs each test once per scheme and transport, against one server with a protected and an open
// channel that are both fed throughout. The helpers only run a client and hand back its output;
// the tests judge it.
class AuthInterop : public server_fixture, public ::testing::WithParamInterface<params> {
protected:
    void SetUp() override {
        if (!have_program("ffmpeg") || !have_program("ffprobe") || !have_program("gst-launch-1.0"))
            GTEST_SKIP() << "ffmpeg or GStreamer is not installed (scripts/test.sh installs them)";
        server_fixture::SetUp();
        // The parameters are C strings, so the text is compared, not the pointers.
        digest_ = strcmp(std::get<0>(GetParam()), "digest") == 0;
        transport_ = std::get<1>(GetParam());
        if (digest_)
            zmr_rtsp_digest_authentication_init(digest_host);
        else
            zmr_rtsp_authentication_init(basic_host);
        clip_ = bundled_clip();
        ASSERT_TRUE(clip_.ok()) << "samples/clip.h264 is missing or unreadable";
        ASSERT_EQ(start({clip_.channel("/live"), clip_.channel("/open")}), 0);
        // The indexes follow the order of the channels given to start: 0 is /live, 1 is /open,
        // which open_channel and both host functions rely on.
        pushers_[0] = std::make_unique<clip_pusher>(clip_, 0);
        pushers_[1] = std::make_unique<clip_pusher>(clip_, 1);
    }
    void TearDown() override {
        // The pushers go before the server they feed. After a skipped SetUp they are still null,
        // and reset does nothing.
        pushers_[0].reset();
        pushers_[1].reset();
        server_fixture::TearDown();
        // Both callbacks are cleared whichever scheme ran, so neither host function stays
        // registered for a later test.
        zmr_rtsp_authentication_init(nullptr);
        zmr_rtsp_digest_authentication_init(nullptr);
    }
    std::string url(const std::string &path, const std::string &userinfo = "") const {
        return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port) + path;
    }
    std::string good() const { return std::string(account_user) + ":" + account_password; }

    // ffmpeg decodes 25 pictures of the video; the number of pictures it printed.
    int ffmpeg_pictures(const std::string &u, process_result *out = nullptr) const {
        const process_result r =
            run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-rtsp_transport", transport_,
                         "-timeout", "5000000", "-i", u, "-map", "0:v", "-frames:v", "25", "-f", "framecrc", "-"},
                        60);
        if (out != nullptr) *out = r;
        int n = 0;
        // framecrc prints one line per picture, starting with the stream index 0. The leading
        // newline keeps a "0," inside a line from counting, and the first picture is still found
        // because header lines come before it.
        for (size_t p = r.output.find("\n0,"); p != std::string::npos; p = r.output.find("\n0,", p + 1)) ++n;
        return n;
    }
    process_result ffprobe(const std::string &u) const {
        return run_process({"ffprobe", "-hide_banner", "-v", "error", "-rtsp_transport", transport_, "-timeout",
                            "5000000", "-show_entries", "stream=codec_name", "-of", "compact=p=0", u},
                           60);
    }
    // rtspsrc decodes 25 pictures; extra properties such as user-id=... go behind location.
    process_result gstreamer(const std::string &u, const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> argv = {"gst-launch-1.0", "rtspsrc", "location=" + u,
                                         std::string("protocols=") + transport_, "latency=200"};
        // Properties must stand before the first "!", or gst-launch would apply them to a later
        // element.
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The channel is live and has no end of its own; eos-after=25 ends the pipeline, which
        // gives played its message to look for.
        for (const char *e : {"!", "application/x-rtp,media=video", "!", "rtph264depay", "!", "h264parse", "!",
                              "avdec_h264", "!", "identity", "eos-after=25", "!", "fakesink"})
            argv.push_back(e);
        return run_process(argv, 60);
    }
    // Success is an end of stream with no ERROR before it; whatever is printed after that, during
    // shutdown, does not count.
    static bool played(const process_result &r) {
        const size_t eos = r.output.find("Got EOS from element \"pipeline0\"");
        return eos != std::string::npos && r.output.substr(0, eos).find("ERROR") == std::string::npos;
    }

    bool digest_ = false;
    const char *transport_ = "udp";
    h264_clip clip_;
    std::unique_ptr<clip_pusher> pushers_[2];
};

TEST_P(AuthInterop, RightCredentialsPlay) {
    process_result r;
    EXPECT_GE(ffmpeg_pictures(url("/live", good()), &r), 25) << r.output;
    const process_result probe = ffprobe(url("/live", good()));
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    const process_result in_url = gstreamer(url("/live", good()));
    EXPECT_TRUE(played(in_url)) << in_url.output;
    const process_result properties =
        gstreamer(url("/live"), {std::string("user-id=") + account_user, std::string("user-pw=") + account_password});
    EXPECT_TRUE(played(properties)) << properties.output;
    // The challenges were of the scheme in force.
    EXPECT_TRUE(log->contains(digest_ ? "WWW-Authenticate: Digest realm=\"/live\",nonce=\""
                                      : "WWW-Authenticate: Basic realm=\"/live\""));
}

TEST_P(AuthInterop, WrongOrMissingCredentialsAreRefused) {
    // A wrong password, an unknown user with the right password, and no credentials at all.
    for (const std::string &userinfo : {std::string(account_user) + ":wrong", std::string("intruder:") + account_password,
                                        std::string()}) {
        SCOPED_TRACE(userinfo);
        const process_result probe = ffprobe(url("/live", userinfo));
        EXPECT_NE(probe.exit_code, 0) << probe.output;
        // A failed exit could also come from a timeout; the 401 text pins it to the refusal.
        EXPECT_NE(probe.output.find("401 Unauthorized"), std::string::npos) << probe.output;
        EXPECT_EQ(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    }
    const process_result gst = gstreamer(url("/live"), {std::string("user-id=") + account_user, "user-pw=wrong"});
    EXPECT_FALSE(played(gst)) << gst.output;
    EXPECT_NE(gst.output.find("Unauthorized"), std::string::npos) << gst.output;
}

TEST_P(AuthInterop, OpenChannelPlaysWithoutCredentialsBesideAProtectedOne) {
    const process_result open = ffprobe(url("/open"));
    EXPECT_EQ(open.exit_code, 0) << open.output;
    EXPECT_NE(open.output.find("codec_name=h264"), std::string::npos) << open.output;
    const process_result gst = gstreamer(url("/open"));
    EXPECT_TRUE(played(gst)) << gst.output;
    // Shows that authentication was in force on this same server, so /open did not play merely
    // because nothing was protected.
    const process_result protected_one = ffprobe(url("/live"));
    EXPECT_NE(protected_one.output.find("401 Unauthorized"), std::string::npos) << protected_one.output;
}

INSTANTIATE_TEST_SUITE_P(SchemesAndTransports, AuthInterop,
                         ::testing::Combine(::testing::Values("basic", "digest"), ::testing::Values("udp", "tcp")),
                         [](const ::testing::TestParamInfo<params> &info) {
                             // Gives names such as digest_tcp; gtest accepts only letters, digits
                             // and underscores here.
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace zmr_test
