// Start-up validation, the channel table and its track mapping, the URL lookup and the
// terminate calls, through the public API with the real server thread.
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/zmr_rtsp_adapters.h"
#include "core/rtsp_server_state.h"
#include "core/zmr_rtsp_srv_int.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

// Drives the public start and terminate calls and then reads the library's own globals (rtsp_urls,
// zmr_url_data, n_channels, srv_thread) to see what each call left behind. Tests that need a
// running server go through the fixture's start() and stop(). Those that check a refusal or a
// special port fill zmr_rtsp_srv_params_t themselves and call zmr_rtsp_srv_init_ver, so that the
// return value and errno reach them directly. A test that ends the server with a terminate call
// also has to bring the fixture's started flag up to date.
class Lifecycle : public server_fixture {};

TEST_F(Lifecycle, RefusesOtherInterfaceVersionsAndLogsTheCall) {
    zmr_rtsp_ch_params_t ch = h264_channel("/a");
    zmr_rtsp_srv_params_t p{};
    p.channel_number = 1;
    p.channels = &ch;
    // 4 and 6 are the neighbours of the accepted version 5, so both an older and a newer caller
    // are refused. The log line names the version asked for: 4 gives "zmr_rtsp_srv_init(4), ver
    // 5".
    for (int ver : {4, 6}) {
        errno = 0;
        EXPECT_EQ(zmr_rtsp_srv_init_ver(&p, ver), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log->contains("zmr_rtsp_srv_init(" + std::to_string(ver) + "), ver 5"));
    }
    errno = 0;
    EXPECT_EQ(zmr_rtsp_srv_init_ver(nullptr, 5), -1);
    EXPECT_EQ(errno, EINVAL);
    // The version and the channel pointer are good here, so the count of 0 alone causes the
    // refusal.
    p.channel_number = 0;
    EXPECT_EQ(zmr_rtsp_srv_init_ver(&p, 5), -1);
    // No refused call may leave a channel count or a server thread behind.
    EXPECT_EQ(n_channels, 0);
    EXPECT_EQ(srv_thread, nullptr);
}

// One bad channel and the log line it must produce; the test places it second, after a valid one.
struct invalid_channel_case {
    const char *what;
    zmr_rtsp_ch_params_t second;
    const char *text;
};

TEST_F(Lifecycle, InvalidChannelsAreRefusedWithTheirIndex) {
    zmr_rtsp_ch_params_t no_name = h264_channel("");
    zmr_rtsp_ch_params_t no_sprop = h264_channel("/b");
    no_sprop.h264_sprop = nullptr;
    // RTP carries JPEG dimensions in units of 8 pixels: 1920 / 8 = 240 can be expressed, 1922 / 8
    // = 240.25 cannot.
    zmr_rtsp_ch_params_t odd_width = mjpeg_channel("/b", 1922, 1080);
    zmr_rtsp_ch_params_t zero_height = mjpeg_channel("/b", 640, 0);
    const invalid_channel_case cases[] = {
        {"empty name", no_name, "ZMR_RTSP channel 1: no name\n"},
        {"H.264 without sprop", no_sprop, "ZMR_RTSP channel 1: no H.264 parameters\n"},
        {"MJPEG width 1922", odd_width, "ZMR_RTSP channel 1: invalid MLPEG parameters\n"},
        {"MJPEG height 0", zero_height, "ZMR_RTSP channel 1: invalid MLPEG parameters\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The valid channel at index 0 makes the bad one index 1, so the "channel 1" in the
        // message proves that the failing entry is named and not just the first.
        zmr_rtsp_ch_params_t channels[2] = {h264_channel("/a"), c.second};
        zmr_rtsp_srv_params_t p{};
        p.channel_number = 2;
        p.channels = channels;
        p.rtsp_port = free_tcp_port();
        errno = 0;
        EXPECT_EQ(zmr_rtsp_srv_init_ver(&p, 5), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log->contains(c.text)) << log->text();
        // Although channel 0 was valid, no table may remain: a start takes all channels or none.
        EXPECT_EQ(rtsp_urls, nullptr);
        EXPECT_EQ(srv_thread, nullptr);
    }
}

TEST_F(Lifecycle, MappingFillsTracksPerFormat) {
    zmr_rtsp_ch_params_t h264 = h264_channel("/h264");
    // Events give this channel its third track, which the MJPEG channel below goes without.
    h264.event_enabled = ZM_EVENT_ONVIF;
    h264.mcast_ttl = 7;
    h264.video_dest.sin.sin_family = AF_INET;
    h264.video_dest.sin.sin_port = htons(5000);
    zmr_rtsp_ch_params_t mjpeg = mjpeg_channel("/mjpeg", 1920, 1080);
    mjpeg.audio_format = ZM_AUDIO_AAC;
    ASSERT_EQ(start({h264, mjpeg}), 0);
    ASSERT_EQ(n_channels, 2);
    // The table has one entry more than there are channels; the null url at index 2 marks its end.
    EXPECT_EQ(rtsp_urls[2].url, nullptr);

    // Expected values of one media slot, found at zmr_url_data[ch].media[track].
    struct track_case {
        int ch, track;
        const char *name;
        uint32_t timescale;
        uint8_t payload;
        size_t async_size;
    };
    // Payload types 0 (PCMU at 8000 Hz) and 26 (JPEG) are static RTP assignments, while 96, 97 and
    // 107 lie in the dynamic range. The buffers are 2 MiB for H.264, 1 MiB for MJPEG, 64 KiB for
    // audio and 16 KiB for events.
    const track_case cases[] = {
        {0, 0, "trackID=0", 90000, 96, 2097152}, {0, 1, "trackID=1", 8000, 0, 65536},
        {0, 2, "events", 90000, 107, 16384},     {1, 0, "trackID=0", 90000, 26, 1048576},
        {1, 1, "trackID=1", 32000, 97, 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ch) + "/" + std::to_string(c.track));
        const rtp_media_t &m = zmr_url_data[c.ch].media[c.track];
        ASSERT_NE(m.track_name, nullptr);
        EXPECT_STREQ(m.track_name, c.name);
        EXPECT_EQ(m.timescale, c.timescale);
        EXPECT_EQ(m.payload, c.payload);
        EXPECT_EQ(m.async_buffer_size, c.async_size);
        EXPECT_EQ(m.session_list_changed, zmr_session_list_changed);
        // The context is the channel index itself stored in the pointer, not an address, so
        // channel 0 has a null context and it must never be dereferenced.
        EXPECT_EQ(reinterpret_cast<intptr_t>(m.session_list_changed_ctx), c.ch);
    }
    // Without events the third slot stays empty but still exists: media_count below is 3 for this
    // channel too, so code walking the slots has to check for a null track_name.
    const rtp_media_t &absent = zmr_url_data[1].media[2];
    EXPECT_EQ(absent.track_name, nullptr);
    EXPECT_EQ(absent.build_sdp, nullptr);
    EXPECT_EQ(absent.session_list_changed, nullptr);
    EXPECT_EQ(zmr_url_data[1].common.event_enabled, 0);

    const rtp_media_t &video = zmr_url_data[0].media[0];
    EXPECT_EQ(video.max_bit_rate, 4000u);
    EXPECT_EQ(video.min_bit_rate, 500u);
    EXPECT_EQ(video.mcast_ttl, 7);
    EXPECT_EQ(ntohs(video.destination.sin_port), 5000);
    EXPECT_EQ(video.change_bit_rate, nullptr);  // the host gave no bit-rate setter
    EXPECT_STREQ(zmr_url_data[0].common.h264_plid, "42e01f");
    EXPECT_EQ(zmr_url_data[1].common.jpeg_width, 1920u);
    EXPECT_STREQ(rtsp_urls[1].url, "/mjpeg");
    // The URL entry points into zmr_url_data and holds no copy, so both tables must live equally
    // long.
    EXPECT_EQ(rtsp_urls[1].media, zmr_url_data[1].media);
    EXPECT_EQ(rtsp_urls[1].media_count, 3u);
}

TEST_F(Lifecycle, SecondStartWhileRunningIsRefused) {
    ASSERT_EQ(start({h264_channel("/a")}), 0);
    // Kept to show later that the refused call neither replaced nor released the running server's
    // table.
    rtsp_url_t *table = rtsp_urls;
    zmr_rtsp_ch_params_t ch = h264_channel("/b");
    zmr_rtsp_srv_params_t p{};
    p.channel_number = 1;
    p.channels = &ch;
    // Valid parameters and a free port leave the running server as the only ground for refusal,
    // reported as EBUSY and not EINVAL.
    p.rtsp_port = free_tcp_port();
    errno = 0;
    EXPECT_EQ(zmr_rtsp_srv_init_ver(&p, 5), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(rtsp_urls, table);
    EXPECT_STREQ(rtsp_urls[0].url, "/a");
}

TEST_F(Lifecycle, TerminateModes) {
    EXPECT_EQ(zmr_rtsp_srv_term2(5), 0) << "nothing started";
    ASSERT_EQ(start({h264_channel("/a")}), 0);
    // With 0 the call returns -1 and leaves the table in place; the later call with 5 finishes the
    // stop and clears the table, the count and the thread.
    EXPECT_EQ(zmr_rtsp_srv_term2(0), -1) << "0 only asks the server to stop";
    EXPECT_NE(rtsp_urls, nullptr);
    EXPECT_TRUE(log->contains("Stopping RTSP server..."));
    EXPECT_EQ(zmr_rtsp_srv_term2(5), 0);
    EXPECT_EQ(rtsp_urls, nullptr);
    EXPECT_EQ(n_channels, 0);
    EXPECT_EQ(srv_thread, nullptr);
    // The server was ended without the fixture's stop(), so the flag is cleared by hand, before
    // start() is used again.
    started = false;

    // zmr_rtsp_srv_term(0) is term2(-1): wait a second, then cancel if needed.
    ASSERT_EQ(start({h264_channel("/a")}), 0);
    EXPECT_EQ(zmr_rtsp_srv_term(0), 0);
    started = false;
    EXPECT_EQ(zmr_rtsp_srv_term(5), 0) << "already stopped";
}

// Time-outs at the ends of int: their milliseconds used to overflow (the waits then ended at
// once and the call failed, or waited for ever), and -INT_MIN does not exist. Each is cut to
// the longest wait whose milliseconds fit an int; a server without clients still stops at once.
TEST_F(Lifecycle, ExtremeTimeoutsAreCutToTheLongestWait) {
    // INT_MAX / 1000 is 2147483 s, or 2147483000 ms, which fits an int; one second more,
    // 2147484000 ms, exceeds 2147483647.
    constexpr unsigned int longest = INT_MAX / 1000;
    struct extreme {
        int timeout;
        bool through_term;  // zmr_rtsp_srv_term rather than term2
        // Seconds that rtsp_get_shutdown_timeout must report after the call.
        unsigned int session_wait;
    };
    // Besides the ends of int, the cases sit at the limit: 2147484 and -2147484 are one second
    // beyond it and are cut, -2147483 is exactly on it and only loses its sign.
    const extreme cases[] = {
        {INT_MAX, false, longest},
        {INT_MIN, false, longest},
        {INT_MIN + 1, false, longest},
        {static_cast<int>(longest) + 1, false, longest},
        {-static_cast<int>(longest) - 1, false, longest},
        {-static_cast<int>(longest), false, longest},
        {INT_MIN, true, longest},
        {INT_MAX, true, longest},
    };
    for (const extreme &c : cases) {
        SCOPED_TRACE(std::string(c.through_term ? "zmr_rtsp_srv_term(" : "zmr_rtsp_srv_term2(") +
                     std::to_string(c.timeout) + ")");
        // Each case ends its server, so each needs a new one.
        ASSERT_EQ(start({h264_channel("/a")}), 0);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(c.through_term ? zmr_rtsp_srv_term(c.timeout) : zmr_rtsp_srv_term2(c.timeout), 0);
        // The longest wait is nearly 25 days, so returning within 10 s shows that the call ends
        // when the server has stopped and does not sit out its time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        EXPECT_EQ(rtsp_get_shutdown_timeout(), c.session_wait);
        EXPECT_EQ(srv_thread, nullptr);
        // The flag follows the real thread: if a case failed and left the server running, stop()
        // ends it so that the next start() is not refused as busy.
        started = srv_thread != nullptr;
        if (started) stop();
    }
}

TEST_F(Lifecycle, RestartsAfterTerminate) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(start({h264_channel("/a"), h264_channel("/b")}), 0);
        const int fd = client();
        ASSERT_GE(fd, 0);
        // A TCP connect can succeed before the server has accepted it. Waiting for the session
        // makes sure that stop() has a live client to close in every round.
        ASSERT_TRUE(wait_until([&] { return registered_sessions() == 1; }, 5s));
        stop();
        EXPECT_TRUE(peer_closed(fd, 5s));
    }
}

TEST_F(Lifecycle, DefaultPortIs554) {
    zmr_rtsp_ch_params_t ch = h264_channel("/a");
    zmr_rtsp_srv_params_t p{};
    p.channel_number = 1;
    p.channels = &ch;
    // Whether 554 can be bound depends on privileges and other servers; the listen address
    // must name it either way.
    const int rc = zmr_rtsp_srv_init_ver(&p, 5);
    // rtsp_port was left at 0, which selects the default. The address is IPv6 even though the
    // caller named no family.
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&rtsp_addr_2_listen[0]);
    EXPECT_EQ(a->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(a->sin6_port), 554);
    EXPECT_EQ(http_addr_2_listen[0].ss_family, 0) << "no HTTP listener without http_port";
    // The limit for one channel when the parameters, all zero otherwise, ask for no other.
    EXPECT_EQ(max_connections, 2u);
    // Returns 0 whether or not the bind succeeded, since terminating with nothing started also
    // counts as success.
    EXPECT_EQ(zmr_rtsp_srv_term2(5), 0);
    (void)rc;
}

// A TCP listener on `port` on every address, as another daemon holding it would have.
int hold_port(uint16_t port) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    // The tests short-circuit, so bind never sees a failed socket. Listening matters: on Linux a
    // listening socket keeps others off the port even if they set SO_REUSEADDR. The caller owns
    // the returned descriptor and closes it to free the port.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A port held by another program used to block the start for 10 s (the server kept retrying
// its bind) and then fail with errno 0; the log did not say which port.
TEST_F(Lifecycle, BusyPortFailsAtOnceWithEaddrinuseNamingThePort) {
    // Which of the two ports is held, and how the log line about it begins.
    struct busy_case {
        const char *which;
        bool http;
        const char *kind;
    };
    for (const busy_case &c : {busy_case{"RTSP", false, "RTSP port "}, busy_case{"tunnel", true, "HTTP port "}}) {
        SCOPED_TRACE(c.which);
        const uint16_t rtsp_port = free_tcp_port();
        // free_tcp_port reserves nothing, so two calls may give the same number; it is drawn again
        // until the ports differ and only one of them is busy.
        uint16_t http_port = free_tcp_port();
        while (http_port == rtsp_port) http_port = free_tcp_port();
        const uint16_t busy = c.http ? http_port : rtsp_port;
        const int holder = hold_port(busy);
        ASSERT_GE(holder, 0);
        zmr_rtsp_ch_params_t ch = h264_channel("/a");
        zmr_rtsp_srv_params_t p{};
        p.channel_number = 1;
        p.channels = &ch;
        p.rtsp_port = rtsp_port;
        p.http_port = http_port;
        const auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        const int rc = zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION);
        // Saved at once, because the clock and the assertions that follow may change errno.
        const int err = errno;
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, EADDRINUSE) << strerror(err);
        EXPECT_LT(took, 1s);
        EXPECT_TRUE(log->contains(std::string(c.kind) + std::to_string(busy) + " is in use")) << log->text();
        // A failed start needs no cleanup from the host, but terminating after it is allowed and
        // succeeds.
        EXPECT_EQ(zmr_rtsp_srv_term2(5), 0);
        close(holder);
        // Once the port is free the library starts on it.
        if (c.http) {
            EXPECT_EQ(start({h264_channel("/a")}, 16, http_port), 0);
            stop();
        }
    }
}

// A port the process may not bind: the same prompt failure, with EACCES. Run in a child that
// gives up root (ports below 1024 need it), so that the test means the same as any user.
TEST_F(Lifecycle, PrivilegedPortFailsAtOnceWithEacces) {
    // Assertions that fail in the child would be lost with its copy of the process, so its
    // findings travel in the exit status; _exit also skips the exit handlers and buffered output
    // inherited from the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Status 10
        // means that root could not be given up.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        zmr_rtsp_ch_params_t ch = h264_channel("/a");
        zmr_rtsp_srv_params_t p{};
        p.channel_number = 1;
        p.channels = &ch;
        p.rtsp_port = 1;  // tcpmux: below 1024, and never served here
        const auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        const int rc = zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION);
        const int err = errno;
        const bool prompt = std::chrono::steady_clock::now() - t0 < 1s;
        zmr_rtsp_srv_term2(5);
        _exit(rc != -1 ? 11 : err != EACCES ? 12 : !prompt ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status is only meaningful if the child exited by itself; a crash inside the library
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: started, 12: another errno, 13: not within 1 s";
}

// The library seeded and drew from libc's process-wide generator (session ids, SSRCs, ports),
// so that the host's own random() sequence changed when the library started.
TEST_F(Lifecycle, HostRandomSequenceIsTheSameWithTheLibraryRunning) {
    constexpr int n = 8;
    // The same seed gives the same eight numbers, so the first run is the reference for the
    // second.
    srandom(4242u);
    std::vector<long> without;
    for (int i = 0; i < n; ++i) without.push_back(random());

    srandom(4242u);
    std::vector<long> with;
    // One number is drawn before the start, so that reseeding or a single draw by the library
    // shifts or replaces the numbers that follow.
    with.push_back(random());
    ASSERT_EQ(start({h264_channel("/a")}), 0);
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/a";
    // One SETUP over UDP and one interleaved over TCP, with a host draw after each, so that a
    // disturbance by either kind of set-up shows in the sequence.
    for (const char *transport : {"RTP/AVP;unicast;client_port=5000-5001", "RTP/AVP/TCP;unicast;interleaved=0-1"}) {
        rtsp_client fresh;
        ASSERT_TRUE(fresh.connect(port));
        ASSERT_TRUE(fresh.exchange("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        const auto reply = fresh.exchange("SETUP " + base + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " +
                                          transport + "\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rfind("RTSP/1.0 200 OK", 0), 0u) << *reply;
        with.push_back(random());
    }
    // Stopping comes before the last draws so that shutdown is covered too: 1 + 2 numbers so far,
    // then 5 more to make 8.
    stop();
    while (with.size() < static_cast<size_t>(n)) with.push_back(random());
    EXPECT_EQ(with, without);
}

// URL lookup against the channels /a and /b.
int hook_calls = 0;
std::string hook_params;
int hook_result = 0;
// -1 makes the hook leave the lookup's own choice of channel alone.
int hook_channel = -1;

// The hook is a plain function pointer without a context, so the test scripts it and reads its
// findings through the globals above.
int url_hook(int *ch, const char *params) {
    ++hook_calls;
    // "(null)" keeps a URL without a query apart from one with an empty query.
    hook_params = params != nullptr ? params : "(null)";
    if (hook_channel >= 0) *ch = hook_channel;
    return hook_result;
}

TEST_F(Lifecycle, UrlLookupSelectsByPathAndAsksTheHook) {
    ASSERT_EQ(start({h264_channel("/a"), h264_channel("/b")}), 0);
    struct lookup_case {
        const char *request;
        int expected;  // -1: no stream
    };
    // An unknown or absent path falls back to channel 0, and only a request without a scheme finds
    // no stream. "/b//" loses one slash and becomes "/b/", which matches no channel, hence 0.
    const lookup_case cases[] = {
        {"DESCRIBE rtsp://10.0.0.1/b RTSP/1.0\r\n", 1},
        {"DESCRIBE rtsp://10.0.0.1:8554/b RTSP/1.0\r\n", 1},
        {"DESCRIBE rtsp://[::1]:8554/b?x=1 RTSP/1.0\r\n", 1},
        {"DESCRIBE rtsp://10.0.0.1/c RTSP/1.0\r\n", 0},
        {"DESCRIBE rtsp://10.0.0.1/b/ RTSP/1.0\r\n", 1},   // one trailing slash is not part of the path
        {"DESCRIBE rtsp://10.0.0.1/b// RTSP/1.0\r\n", 0},
        {"DESCRIBE rtsp://10.0.0.1 RTSP/1.0\r\n", 0},
        {"DESCRIBE /b RTSP/1.0\r\n", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // The lookup takes a writable buffer, so each case gets its own copy of the literal.
        std::string req = c.request;
        rtsp_url_t *url = rtsp_server_url_lookup(req.data());
        if (c.expected < 0)
            EXPECT_EQ(url, nullptr);
        else
            EXPECT_EQ(url, &rtsp_urls[c.expected]);
    }

    zmr_rtsp_url_params_init(url_hook);
    std::string req = "DESCRIBE rtsp://h/b?x=1 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    // Result 0 with the channel untouched accepts the match by path, /b.
    hook_result = 0;
    hook_channel = -1;
    EXPECT_EQ(rtsp_server_url_lookup(req.data()), &rtsp_urls[1]);
    EXPECT_EQ(hook_params, "x=1 RTSP/1.0\r\nCSeq: 2\r\n\r\n") << "runs on through the request";

    std::string plain = "DESCRIBE rtsp://h/a RTSP/1.0\r\n";
    // 200 accepts as 0 does, and the channel set by the hook overrides the path: /a is asked for,
    // entry 1 is returned.
    hook_result = 200;
    hook_channel = 1;
    EXPECT_EQ(rtsp_server_url_lookup(plain.data()), &rtsp_urls[1]);
    EXPECT_EQ(hook_params, "(null)");
    // Any other status, here 404, refuses the stream even though the path matches.
    hook_result = 404;
    hook_channel = -1;
    EXPECT_EQ(rtsp_server_url_lookup(plain.data()), nullptr);
    hook_result = 0;
    hook_channel = 2;  // n_channels: outside the table
    EXPECT_EQ(rtsp_server_url_lookup(plain.data()), nullptr);

    // Earlier lookups raised the counter; from zero it shows that a request without a scheme is
    // turned away before the hook is asked.
    hook_calls = 0;
    std::string no_scheme = "DESCRIBE /a RTSP/1.0\r\n";
    EXPECT_EQ(rtsp_server_url_lookup(no_scheme.data()), nullptr);
    EXPECT_EQ(hook_calls, 0);
    // The hook is registered with the library and not with one server, so it is removed here lest
    // later tests run with it.
    zmr_rtsp_url_params_init(nullptr);
}

}  // namespace
}  // namespace zmr_test
