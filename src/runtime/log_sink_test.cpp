// The host's log sink, the level-bound traces and the environment snapshot.
#include "runtime/log_sink.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "runtime/errlog.h"
#include "runtime/rtsp_env.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime_test_util.h"

using zmr_runtime_test::log_capture;

namespace {

struct collected {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    static void take(void *ctx, int priority, const char *line) {
        auto *self = static_cast<collected *>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(priority, line);
    }
};

// Registers a sink for the object's lifetime.
class registered_sink {
public:
    registered_sink(zmr_rtsp_log_sink_cb sink, void *ctx) { EXPECT_EQ(rtsp_log_sink_set(sink, ctx), 0); }
    ~registered_sink() { EXPECT_EQ(rtsp_log_sink_set(nullptr, nullptr), 0); }
    registered_sink(const registered_sink &) = delete;
    registered_sink &operator=(const registered_sink &) = delete;
};

using line_list = std::vector<std::pair<int, std::string>>;

TEST(LogSink, TakesTheSyslogTextAtItsPriorityAndTheDescriptorStaysEmpty) {
    log_capture log(8);
    collected got;
    {
        registered_sink sink(collected::take, &got);
        __log_error(nullptr, "abc");
        __log_info("cam", "%s:%u\n", "10.0.0.1", 554u);  // the line feed is not part of the line
        __log_debug("cam", 1, "detail %d", 1);            // priority 8 reaches the sink as 7
        __log_panic("", "alert");
        log.set_level(6);
        __log_debug("cam", 0, "filtered");  // the level applies as before
    }
    EXPECT_EQ(log.drain(), "");
    EXPECT_EQ(got.lines, (line_list{{3, "[RTSP server] abc"},
                                    {6, "[cam] 10.0.0.1:554"},
                                    {7, "[cam] detail 1"},
                                    {1, "[RTSP server] alert"}}));
    __log_error(nullptr, "after");  // removed: the descriptor output is back
    EXPECT_NE(log.drain().find("<3> after"), std::string::npos);
}

// Lines the sink itself causes are dropped, and it cannot register from inside (it would
// wait for itself).
std::atomic<int> reentry_result{0};
std::atomic<int> reentry_errno{0};
void reentering_sink(void *ctx, int, const char *) {
    auto *count = static_cast<std::atomic<int> *>(ctx);
    ++*count;
    __log_error(nullptr, "from the sink");
    errno = 0;
    reentry_result = rtsp_log_sink_set(nullptr, nullptr);
    reentry_errno = errno;
}

TEST(LogSink, ReentryIsRefusedAndItsLinesDropped) {
    log_capture log(7);
    std::atomic<int> calls{0};
    {
        registered_sink sink(reentering_sink, &calls);
        __log_error(nullptr, "one");
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(reentry_result.load(), -1);
    EXPECT_EQ(reentry_errno.load(), EDEADLK);
    EXPECT_EQ(log.drain(), "");
}

// A registration returns only once no thread runs the sink it replaces, so the host may free
// that sink's context right away.
struct blocking_sink {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> first{true};
    static void take(void *ctx, int, const char *) {
        auto *self = static_cast<blocking_sink *>(ctx);
        if (!self->first.exchange(false)) return;
        self->entered.set_value();
        self->release.wait();
    }
};

TEST(LogSink, ReplacingWaitsForTheRunningSink) {
    log_capture log(7);
    std::promise<void> release;
    blocking_sink old_sink;
    old_sink.release = release.get_future().share();
    ASSERT_EQ(rtsp_log_sink_set(blocking_sink::take, &old_sink), 0);
    std::thread logger([] { __log_error(nullptr, "held"); });
    old_sink.entered.get_future().wait();

    collected next;
    std::atomic<bool> replaced{false};
    std::thread registrar([&] {
        EXPECT_EQ(rtsp_log_sink_set(collected::take, &next), 0);
        replaced = true;
    });
    // New lines go to the new sink at once, while the old one still runs.
    ASSERT_TRUE(zmr_runtime_test::wait_until([&] {
        __log_error(nullptr, "new");
        std::lock_guard<std::mutex> lock(next.mutex);
        return !next.lines.empty();
    }));
    EXPECT_FALSE(replaced.load());
    release.set_value();
    logger.join();
    registrar.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(rtsp_log_sink_set(nullptr, nullptr), 0);
}

// Many threads log while the sink changes under them: every line goes whole to one of the
// sinks. (The loggers run only while a sink is registered: the capture's pipe is not read
// meanwhile and would fill.)
TEST(LogSink, ConcurrentLinesAndRegistrations) {
    log_capture log(7);
    collected sinks[2];
    auto received = [](collected &c) {
        std::lock_guard<std::mutex> lock(c.mutex);
        return c.lines.size();
    };
    EXPECT_EQ(rtsp_log_sink_set(collected::take, &sinks[1]), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([&] {
            while (!stop) __log_info(nullptr, "line");
        });
    for (int i = 0; i < 40; ++i) {
        collected &next = sinks[i % 2];
        const size_t before = received(next);
        EXPECT_EQ(rtsp_log_sink_set(collected::take, &next), 0);
        // Each sink in turn gets lines before it is replaced.
        EXPECT_TRUE(zmr_runtime_test::wait_until([&] { return received(next) > before; }));
    }
    stop = true;
    for (auto &t : loggers) t.join();
    EXPECT_EQ(rtsp_log_sink_set(nullptr, nullptr), 0);
    for (collected &c : sinks)
        for (const auto &l : c.lines) EXPECT_EQ(l, (std::pair<int, std::string>{6, "[RTSP server] line"}));
    EXPECT_EQ(log.drain(), "");
}

struct trace_case {
    const char *name;
    const char *head;
    const char *text;
    line_list lines;         // at the sink
    const char *stderr_text;  // on standard error
};

class TraceText : public ::testing::TestWithParam<trace_case> {};

// A trace reaches the sink as the non-empty lines of head and text, a line running on from
// the head into the text; standard error gets the head, the text's lines and a line feed.
// Lines of the text after its first start with a blank, and the client's bytes are escaped:
// they used to reach the terminal and the sink raw (escape sequences, forged log lines).
TEST_P(TraceText, ReachesTheSinkLineByLine) {
    const trace_case &c = GetParam();
    log_capture log(7);
    collected got;
    {
        zmr_test::stderr_capture err;
        registered_sink sink(collected::take, &got);
        rtsp_trace_text(c.head, c.text);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(got.lines, c.lines);
    zmr_test::stderr_capture err;
    rtsp_trace_text(c.head, c.text);
    EXPECT_EQ(err.text(), c.stderr_text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceText,
    ::testing::Values(
        trace_case{"request", "rtsp_server:rtsp_connection:1 \n ", "OPTIONS rtsp://a/ RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                   {{7, "rtsp_server:rtsp_connection:1 "}, {7, " OPTIONS rtsp://a/ RTSP/1.0"}, {7, " CSeq: 1"}},
                   "rtsp_server:rtsp_connection:1 \n OPTIONS rtsp://a/ RTSP/1.0\n CSeq: 1\n"},
        trace_case{"same_line", "f:g:2 ", "text without line end", {{7, "f:g:2 text without line end"}},
                   "f:g:2 text without line end\n"},
        trace_case{"empty_text", "", "", {}, "\n"},
        trace_case{"only_breaks", "\r\n", "\n\n\r", {}, "\r\n\n"},
        // A terminal escape, a bell, a line that imitates one of the log's own, UTF-8 that is
        // kept, and bytes that are not UTF-8 (0xFF, and the C1 control CSI as 0xC2 0x9B).
        trace_case{"hostile", "t:3 \n ",
                   "OPTIONS * RTSP/1.0\r\nX: \x1b[2J\a\r\n[RTSP server] 00:00:00 <3> forged\r\n"
                   "User-Agent: caf\xc3\xa9 \xff\xc2\x9b\\\r\n\r\n",
                   {{7, "t:3 "},
                    {7, " OPTIONS * RTSP/1.0"},
                    {7, " X: \\x1B[2J\\x07"},
                    {7, " [RTSP server] 00:00:00 <3> forged"},
                    {7, " User-Agent: caf\xc3\xa9 \\xFF\\xC2\\x9B\\\\"}},
                   "t:3 \n OPTIONS * RTSP/1.0\n X: \\x1B[2J\\x07\n [RTSP server] 00:00:00 <3> forged\n"
                   " User-Agent: caf\xc3\xa9 \\xFF\\xC2\\x9B\\\\\n"}),
    [](const ::testing::TestParamInfo<trace_case> &p) { return p.param.name; });

// Text longer than the writer's piece: nothing is lost or cut inside an escape or a UTF-8
// sequence at a piece's end, whatever the alignment.
TEST(Trace, LongTextIsWrittenWhole) {
    log_capture log(7);
    for (size_t lead = 0; lead < 4; ++lead) {
        std::string text(lead, 'a');
        std::string expected = "h " + text;
        for (int i = 0; i < 700; ++i) {
            text += i % 3 == 0 ? "\xe2\x82\xac" : (i % 3 == 1 ? "\x01" : "z");
            expected += i % 3 == 0 ? "\xe2\x82\xac" : (i % 3 == 1 ? "\\x01" : "z");
        }
        zmr_test::stderr_capture err;
        rtsp_trace_text("h ", text.c_str());
        EXPECT_EQ(err.text(), expected + "\n") << lead;
    }
}

TEST(Trace, FollowsTheLevelWithOrWithoutASink) {
    log_capture log(6);
    collected got;
    {
        zmr_test::stderr_capture err;
        EXPECT_EQ(rtsp_trace_enabled(), 0);
        rtsp_trace("%s error count %d\n", "rtp_send_tcp", 3);
        rtsp_trace_text("head ", "text");
        {
            registered_sink sink(collected::take, &got);
            rtsp_trace("%s error count %d\n", "rtp_send_tcp", 3);
        }
        EXPECT_EQ(err.text(), "");
        log.set_level(7);
        EXPECT_EQ(rtsp_trace_enabled(), 1);
        rtsp_trace("%s error count %d\n", "rtp_send_tcp", 4);
        EXPECT_EQ(err.text(), "rtp_send_tcp error count 4\n");
        {
            registered_sink sink(collected::take, &got);
            rtsp_trace("%s error count %d\n", "rtp_send_tcp", 5);
        }
        EXPECT_EQ(err.text(), "rtp_send_tcp error count 4\n");
    }
    EXPECT_EQ(got.lines, (line_list{{7, "rtp_send_tcp error count 5"}}));
    EXPECT_EQ(log.drain(), "");
}

TEST(Trace, DepartedPeersAreTold) {
    // ETIMEDOUT: the keep-alive probes of a client that vanished went unanswered.
    for (int e : {EPIPE, ECONNRESET, ENOTCONN, ETIMEDOUT}) EXPECT_EQ(rtsp_peer_departed(e), 1) << e;
    for (int e : {0, EAGAIN, EBADF, ENOBUFS}) EXPECT_EQ(rtsp_peer_departed(e), 0) << e;
}

// The environment is read when rtsp_env_load runs, never afterwards.
TEST(Environment, ReadOnceAtLoad) {
    setenv("ZMR_H264_DUMMY_FUA", "1", 1);
    setenv("ZMR_UDP_GSO", "0", 1);
    setenv("RTSP_AUTH_REALM", "Camera", 1);
    rtsp_env_load();
    unsetenv("ZMR_H264_DUMMY_FUA");
    unsetenv("ZMR_UDP_GSO");
    unsetenv("RTSP_AUTH_REALM");
    EXPECT_EQ(rtsp_env_h264_dummy_fua(), 1);
    EXPECT_EQ(rtsp_env_udp_gso_off(), 1);
    ASSERT_NE(rtsp_env_auth_realm(), nullptr);
    EXPECT_STREQ(rtsp_env_auth_realm(), "Camera");
    rtsp_env_load();
    EXPECT_EQ(rtsp_env_h264_dummy_fua(), 0);
    EXPECT_EQ(rtsp_env_udp_gso_off(), 0);
    EXPECT_EQ(rtsp_env_auth_realm(), nullptr);
    setenv("ZMR_H264_DUMMY_FUA", "", 1);  // set but empty counts as unset
    setenv("ZMR_UDP_GSO", "1", 1);
    rtsp_env_load();
    EXPECT_EQ(rtsp_env_h264_dummy_fua(), 0);
    EXPECT_EQ(rtsp_env_udp_gso_off(), 0);
    unsetenv("ZMR_H264_DUMMY_FUA");
    unsetenv("ZMR_UDP_GSO");
    rtsp_env_load();
}

}  // namespace
