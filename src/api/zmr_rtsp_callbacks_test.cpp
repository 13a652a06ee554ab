// Unit tests of the host-callback registration and of the adapters between the server's hooks
// and the host: URL-entry checks, what reaches the host and what comes back, the Digest
// password buffer, and the bit-rate adapters of the video track.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "api/zmr_rtsp_adapters.h"
#include "core/rtsp_hooks.h"
#include "core/zmr_rtsp_srv_int.h"
#include "support/server_fixture.h"

namespace {

using zmr_test::free_tcp_port;

// What the host's callbacks saw; they have no context, so they record here.
struct host_record {
    int calls = 0;
    // -100 is no index the tests use (they pass -1, 0, 1 and 2), so a callback that never ran
    // can't look like one that got a real channel.
    int ch = -100;
    std::string text;
    const char *user = nullptr;
    const char *password = nullptr;
    // Taken from *size on entry, because the same variable carries the host's claimed size back
    // out.
    size_t size_offered = 0;
    std::string password_buffer_offered;  // all 64 bytes
    int bitrate = 0;
};
// The tests call the adapters directly, so the callbacks run on the test's own thread and fill
// this record without a lock. The call count adds up until a test assigns a fresh record, which it
// does before each case that expects exactly one call.
host_record host;

// Behaviour of the host's callbacks for the next call.
int host_status = 0;
std::string host_answer;
// Kept apart from the length of host_answer, so that a case can claim more bytes than the callback
// wrote.
size_t host_claimed_size = 0;
// Each value leaves the 64-byte buffer in a state the Digest adapter treats differently: changed
// to all zeros, holding a terminated text, still a blank followed by zeros, or full with no NUL at
// all.
enum class digest_host { writes_empty, writes_secret, writes_nothing, fills_buffer };
digest_host digest_behaviour = digest_host::writes_secret;

int get_parameter(int ch, const char *text, char *answer, size_t *size) {
    ++host.calls;
    host.ch = ch;
    host.text = text;
    host.size_offered = *size;
    // Copies the bytes without a NUL and without looking at the offered size. The answers must
    // therefore fit the 512-byte buffers of the tests, whose zero filling ends the text.
    memcpy(answer, host_answer.data(), host_answer.size());
    *size = host_claimed_size;
    return host_status;
}

int set_parameter(int ch, const char *text) {
    ++host.calls;
    host.ch = ch;
    host.text = text;
    return host_status;
}

int basic_auth(int ch, const char *user, const char *password) {
    ++host.calls;
    host.ch = ch;
    // The pointers themselves are kept, not copies of the texts, so a test can check that the
    // adapter hands on the very arguments it was given, null included.
    host.user = user;
    host.password = password;
    return host_status;
}

int digest_auth(int ch, const char *user, char *password) {
    ++host.calls;
    host.ch = ch;
    host.user = user;
    // The explicit length matters: the buffer arrives as a blank followed by zeros, and assigning
    // it as a C string would stop after one character and hide the other 63 bytes.
    host.password_buffer_offered.assign(password, 64);
    switch (digest_behaviour) {
    // One byte is enough to count as an answer: the blank becomes 0, so the adapter's memcmp with
    // the untouched pattern finds a difference.
    case digest_host::writes_empty: password[0] = '\0'; break;
    // Seven bytes are the six characters and their NUL.
    case digest_host::writes_secret: memcpy(password, "s3cret", 7); break;
    case digest_host::writes_nothing: break;
    case digest_host::fills_buffer: memset(password, 'p', 64); break;
    }
    return host_status;
}

int set_bitrate(const int ch, int bitrate) {
    ++host.calls;
    host.ch = ch;
    host.bitrate = bitrate;
    // A value that differs from every bit rate used here and from the adapters' 0, so a test can
    // tell that the host's result came back.
    return 77;
}

int get_bitrate(const int ch) {
    ++host.calls;
    host.ch = ch;
    return 1234567;
}

void clear_registrations() {
    zmr_rtsp_parameters_init(nullptr, nullptr);
    zmr_rtsp_authentication_init(nullptr);
    zmr_rtsp_digest_authentication_init(nullptr);
    rtsp_get_par_cb = nullptr;
    rtsp_set_par_cb = nullptr;
}

// The library started with two H.264 channels, /a and /b, a video range of 1000000 to
// 3000000 and (unless told otherwise) the host's bit-rate callbacks; registrations are
// cleared before and after each test.
class HostCallbacks : public zmr_test::server_fixture {
protected:
    // Besides the registrations, everything that steers the callbacks goes back to its default,
    // since these are globals that outlive a single test.
    void SetUp() override {
        server_fixture::SetUp();
        clear_registrations();
        host = host_record{};
        host_status = 0;
        host_answer.clear();
        host_claimed_size = 0;
        digest_behaviour = digest_host::writes_secret;
    }
    void TearDown() override {
        clear_registrations();
        server_fixture::TearDown();
    }

    // Returns the result of the last start attempt, 0 on success. A free port can be taken by
    // another process before the server binds it, so a failed start is tried again with a new
    // port, up to five times.
    int start_library(bool bit_rate_callbacks = true) {
        channels_ = {zmr_test::h264_channel("/a"), zmr_test::h264_channel("/b")};
        for (zmr_rtsp_ch_params_t &ch : channels_) {
            ch.video_min_bitrate = 1000000;
            ch.video_max_bitrate = 3000000;
        }
        int rc = -1;
        for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
            // Built anew for each attempt. The zeroed fields select the library's defaults: no
            // HTTP address is filled in, and the connection limit becomes 2.
            zmr_rtsp_srv_params_t p{};
            p.channel_number = static_cast<int>(channels_.size());
            p.channels = channels_.data();
            if (bit_rate_callbacks) {
                p.video_set_bitrate = set_bitrate;
                p.video_get_bitrate = get_bitrate;
            }
            p.rtsp_port = port = free_tcp_port();
            rc = zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION);
            // A start that fails while waiting for the server has already published its table and
            // thread, and the next attempt would be refused with EBUSY. Terminating releases them;
            // if the start failed before creating a thread, this returns 0 at once.
            if (rc != 0) zmr_rtsp_srv_term2(5);
        }
        started = rc == 0;
        return rc;
    }

    // URL entries that are not the table's own entry at the index they carry.
    std::vector<rtsp_url_t> foreign_entries() const {
        // Reads the live table, so the library must have been started. The copy still carries
        // index 1, and only the comparison with the address of rtsp_urls[1] gives it away.
        rtsp_url_t copy = rtsp_urls[1];  // right index, wrong address
        rtsp_url_t below = rtsp_urls[0];
        below.build_sdp_ctx = reinterpret_cast<void *>(intptr_t{-1});
        rtsp_url_t beyond = rtsp_urls[0];
        // With two channels the valid indexes are 0 and 1, so 2 is the first one refused by the
        // range check.
        beyond.build_sdp_ctx = reinterpret_cast<void *>(intptr_t{2});
        return {copy, below, beyond};
    }

private:
    std::vector<zmr_rtsp_ch_params_t> channels_;
};

// Differs from every status the adapters or the test callbacks return, so finding it afterwards
// proves that *rc was left alone.
constexpr int preset_status = 501;  // what the request handler presets

TEST_F(HostCallbacks, RegistrationInstallsOnlyTheHooksOfGivenCallbacks) {
    // Registered before start-up, which leaves them in place.
    zmr_rtsp_parameters_init(get_parameter, nullptr);
    zmr_rtsp_authentication_init(nullptr);
    zmr_rtsp_digest_authentication_init(nullptr);
    ASSERT_EQ(start_library(), 0);
    EXPECT_EQ(rtsp_get_par_cb, &get_rtsp_parameter);
    EXPECT_EQ(rtsp_set_par_cb, nullptr) << "SET_PARAMETER keeps its default answer";
    EXPECT_EQ(rtsp_auth_cb, nullptr);
    EXPECT_EQ(rtsp_auth_digest_cb, nullptr);

    // A later null get callback keeps the hook, which then answers without the host.
    zmr_rtsp_parameters_init(nullptr, set_parameter);
    EXPECT_EQ(rtsp_get_par_cb, &get_rtsp_parameter);
    EXPECT_EQ(rtsp_set_par_cb, &set_rtsp_parameter);
    int rc = preset_status;
    char answer[512] = {};
    EXPECT_EQ(rtsp_get_par_cb(&rtsp_urls[0], "volume\r\n", &rc, answer, 511), 0);
    EXPECT_EQ(rc, preset_status);
    EXPECT_EQ(host.calls, 0);

    zmr_rtsp_authentication_init(basic_auth);
    zmr_rtsp_digest_authentication_init(digest_auth);
    EXPECT_EQ(rtsp_auth_cb, &rtsp_auth);
    EXPECT_EQ(rtsp_auth_digest_cb, &rtsp_digest_auth);
    // Withdrawing an authentication callback withdraws its hook (the server then checks in the
    // other scheme, or not at all); the adapters themselves answer "not configured" without it.
    zmr_rtsp_authentication_init(nullptr);
    zmr_rtsp_digest_authentication_init(nullptr);
    EXPECT_EQ(rtsp_auth_cb, nullptr);
    EXPECT_EQ(rtsp_auth_digest_cb, nullptr);
    char password[64] = {};
    EXPECT_EQ(rtsp_auth(1, &rtsp_urls[0], "u", "p"), 0);
    EXPECT_EQ(rtsp_digest_auth(1, &rtsp_urls[0], "u", password), 0);
    EXPECT_EQ(host.calls, 0);
}

TEST_F(HostCallbacks, ParameterRequestsReachTheHostWithTheChannelIndex) {
    ASSERT_EQ(start_library(), 0);
    zmr_rtsp_parameters_init(get_parameter, set_parameter);
    struct Case {
        int status;
        const char *answer;
        size_t claimed;
        int expected_size;
    };
    const Case cases[] = {
        {0, "volume: 5\r\n", 11, 11},
        {451, "", 0, 0},
        // A host that claims more than it was offered: the reply never reads past the buffer.
        {200, "x", 100000, 511},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        host = host_record{};
        host_status = c.status;
        host_answer = c.answer;
        host_claimed_size = c.claimed;
        int rc = preset_status;
        char answer[512] = {};
        // The offered size is 511 of 512 bytes, which keeps the last zero as terminator. In the
        // third case the claimed 100000 is cut to 511, while in the first the 11 bytes of "volume:
        // 5\r\n" are returned as claimed.
        EXPECT_EQ(get_rtsp_parameter(&rtsp_urls[1], "volume\r\n", &rc, answer, 511),
                  c.expected_size);
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(host.calls, 1);
        EXPECT_EQ(host.ch, 1);
        EXPECT_EQ(host.text, "volume\r\n");
        EXPECT_EQ(host.size_offered, 511u);
        EXPECT_STREQ(answer, c.answer);
    }

    host = host_record{};
    host_status = 200;
    int rc = preset_status;
    set_rtsp_parameter(&rtsp_urls[0], "brightness: 3\r\n", &rc);
    EXPECT_EQ(rc, 200);
    EXPECT_EQ(host.ch, 0);
    EXPECT_EQ(host.text, "brightness: 3\r\n");
}

TEST_F(HostCallbacks, ForeignUrlEntryIsRefusedWithoutAskingTheHost) {
    ASSERT_EQ(start_library(), 0);
    // Without host callbacks the parameter adapters still refuse a foreign entry, while the
    // authentication adapters report that no authentication is configured.
    std::vector<rtsp_url_t> entries = foreign_entries();
    for (rtsp_url_t &url : entries) {
        int rc = preset_status;
        char answer[512] = {};
        EXPECT_EQ(get_rtsp_parameter(&url, "x", &rc, answer, 511), 0);
        EXPECT_EQ(rc, 500);
        rc = preset_status;
        set_rtsp_parameter(&url, "x", &rc);
        EXPECT_EQ(rc, 500);
        char password[64] = {};
        EXPECT_EQ(rtsp_auth(0, &url, "u", "p"), 0);
        EXPECT_EQ(rtsp_digest_auth(0, &url, "u", password), 0);
    }

    zmr_rtsp_parameters_init(get_parameter, set_parameter);
    zmr_rtsp_authentication_init(basic_auth);
    zmr_rtsp_digest_authentication_init(digest_auth);
    entries.push_back(rtsp_url_t{});  // index 0, not the table's entry
    // Runs one round past the last entry, and that extra round passes a null URL: four entries and
    // the null make five rounds.
    for (size_t i = 0; i <= entries.size(); ++i) {
        rtsp_url_t *url = i < entries.size() ? &entries[i] : nullptr;
        SCOPED_TRACE(i);
        int rc = preset_status;
        char answer[512] = {};
        EXPECT_EQ(get_rtsp_parameter(url, "x", &rc, answer, 511), 0);
        EXPECT_EQ(rc, 500);
        rc = preset_status;
        set_rtsp_parameter(url, "x", &rc);
        EXPECT_EQ(rc, 500);
        // The preset text shows that a refused entry returns before anything is written to the
        // caller's buffer.
        char password[64] = "untouched";
        EXPECT_EQ(rtsp_auth(0, url, "u", "p"), 500);
        EXPECT_EQ(rtsp_digest_auth(0, url, "u", password), 500);
        EXPECT_STREQ(password, "untouched");
    }
    // Covers both loops: the first had no callbacks registered, and in the second each adapter
    // returned before reaching the host.
    EXPECT_EQ(host.calls, 0);
}

TEST_F(HostCallbacks, BasicAuthenticationPassesTheHostsVerdictThrough) {
    ASSERT_EQ(start_library(), 0);
    zmr_rtsp_authentication_init(basic_auth);
    struct Case {
        const char *user;
        const char *password;
        int status;
    };
    // The last case has neither user nor password; the adapter doesn't judge that itself but
    // passes both nulls on and returns the host's 403.
    const Case cases[] = {{"alice", "wonder", 200}, {"alice", "wrong", 401}, {nullptr, nullptr, 403}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        host = host_record{};
        host_status = c.status;
        EXPECT_EQ(rtsp_auth(42, &rtsp_urls[1], c.user, c.password), c.status);
        EXPECT_EQ(host.calls, 1);
        EXPECT_EQ(host.ch, 1);
        // Compares addresses, not characters, as EXPECT_EQ does for C strings.
        EXPECT_EQ(host.user, c.user);
        EXPECT_EQ(host.password, c.password);
    }
}

TEST_F(HostCallbacks, DigestAdapterTakesThePasswordFromTheHost) {
    ASSERT_EQ(start_library(), 0);
    zmr_rtsp_digest_authentication_init(digest_auth);
    struct Case {
        const char *name;
        digest_host behaviour;
        int status;  // what the host returns
        const char *user;
        bool password_buffer;
        int expected;
        // Looked at only in rows that expect 200 and supply a buffer; in refused rows the buffer
        // must still hold "kept", whatever is written here.
        std::string password;
    };
    const Case cases[] = {
        // Probes without user and buffer: an empty password and an accepting status open the
        // channel.
        {"probe, host empties", digest_host::writes_empty, 200, nullptr, false, 200, ""},
        {"probe, host empties, status 0", digest_host::writes_empty, 0, nullptr, false, 200, ""},
        {"probe, host empties but refuses", digest_host::writes_empty, 401, nullptr, false, 401, ""},
        {"probe, host has a password", digest_host::writes_secret, 200, nullptr, false, 401, ""},
        {"probe, host writes nothing", digest_host::writes_nothing, 200, nullptr, false, 401, ""},
        {"user", digest_host::writes_secret, 200, "alice", true, 200, "s3cret"},
        {"user, status 0", digest_host::writes_secret, 0, "alice", true, 200, "s3cret"},
        // The host decides about unknown users: a refusal or an untouched buffer is no
        // password (it used to become the password " ").
        {"user, host refuses", digest_host::writes_secret, 401, "alice", true, 401, ""},
        {"user, host fails", digest_host::writes_secret, 500, "alice", true, 401, ""},
        {"user, host writes nothing", digest_host::writes_nothing, 200, "alice", true, 401, ""},
        {"user, host empties", digest_host::writes_empty, 200, "alice", true, 200, ""},
        {"user, host fills all 64 bytes", digest_host::fills_buffer, 200, "alice", true, 200,
         std::string(63, 'p')},
        {"user without buffer", digest_host::writes_secret, 200, "alice", false, 401, ""},
        {"buffer without user", digest_host::writes_empty, 200, nullptr, true, 401, "kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host = host_record{};
        digest_behaviour = c.behaviour;
        host_status = c.status;
        char password[64] = "kept";
        // In the row where the host fills all 64 bytes, the adapter takes 63 characters and puts
        // the NUL in the last byte, hence the 63 expected letters.
        EXPECT_EQ(rtsp_digest_auth(7, &rtsp_urls[1], c.user,
                                   c.password_buffer ? password : nullptr),
                  c.expected);
        EXPECT_EQ(host.calls, 1);
        EXPECT_EQ(host.ch, 1);
        EXPECT_EQ(host.user, c.user);
        // 64 bytes in all: the blank and 63 zeros. The adapter offers this same start to every
        // call, so the host's silence can be recognised afterwards.
        EXPECT_EQ(host.password_buffer_offered, " " + std::string(63, '\0'));
        if (c.password_buffer) {
            EXPECT_EQ(std::string(password), c.expected == 200 ? c.password : "kept");
        }
    }
}

TEST_F(HostCallbacks, BitRateAdaptersCallTheHostForValidChannels) {
    ASSERT_EQ(start_library(), 0);
    const rtp_media_t &video = zmr_url_data[1].media[0];
    ASSERT_EQ(video.change_bit_rate, &zmr_change_bit_rate);
    ASSERT_EQ(video.current_bit_rate, &zmr_current_bit_rate);
    // Track 1 is audio; start-up installs the bit-rate adapters on the video track alone.
    EXPECT_EQ(zmr_url_data[1].media[1].change_bit_rate, nullptr);

    // 0 asks for the middle of the configured range.
    EXPECT_EQ(video.change_bit_rate(0, video.bit_rate_ctx), 77);
    EXPECT_EQ(host.ch, 1);
    // The middle of 1000000 and 3000000, the range start_library() configured.
    EXPECT_EQ(host.bitrate, 2000000);
    // The context is the channel index itself stored in a pointer, not an address, so index 0 is a
    // null pointer.
    EXPECT_EQ(zmr_change_bit_rate(1500000, reinterpret_cast<void *>(intptr_t{0})), 77);
    EXPECT_EQ(host.ch, 0);
    EXPECT_EQ(host.bitrate, 1500000);
    EXPECT_EQ(video.current_bit_rate(video.bit_rate_ctx), 1234567);
    EXPECT_EQ(host.ch, 1);

    host = host_record{};
    // The nearest values on either side of the valid indexes 0 and 1. Both adapters must answer 0
    // without calling the host, whose own answers would be 77 and 1234567.
    for (intptr_t bad : {intptr_t{-1}, intptr_t{2}}) {
        EXPECT_EQ(zmr_change_bit_rate(0, reinterpret_cast<void *>(bad)), 0);
        EXPECT_EQ(zmr_current_bit_rate(reinterpret_cast<void *>(bad)), 0);
    }
    EXPECT_EQ(host.calls, 0);
}

TEST_F(HostCallbacks, BitRateAdaptersWithoutHostCallbacksAnswerZero) {
    ASSERT_EQ(start_library(false), 0);
    EXPECT_EQ(zmr_url_data[0].media[0].change_bit_rate, nullptr);
    EXPECT_EQ(zmr_url_data[0].media[0].current_bit_rate, nullptr);
    // A null context means channel 0, which is valid, so the 0 here comes from the missing host
    // callback and not from a refused index.
    EXPECT_EQ(zmr_change_bit_rate(0, nullptr), 0);
    EXPECT_EQ(zmr_current_bit_rate(nullptr), 0);
    EXPECT_EQ(host.calls, 0);
}

}  // namespace
