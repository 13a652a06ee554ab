// The host's log sink and the traces of requests and replies: with a sink registered, a whole
// play cycle reaches the sink line by line, in order and with its priorities, and nothing is
// written to syslog, standard error or the log descriptor; without one the traces go to
// standard error only while the log level admits debug lines.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdarg.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/rtsp_client.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

// Every syslog line of the process passes here on its way to the C library's vsyslog, so
// that a test can tell whether the library wrote to syslog.
namespace {
std::atomic<int> syslog_calls{0};
}

extern "C" void vsyslog(int priority, const char *format, va_list ap) {
    syslog_calls.fetch_add(1);
    using vsyslog_fn = void (*)(int, const char *, va_list);
    static const vsyslog_fn next = reinterpret_cast<vsyslog_fn>(dlsym(RTLD_NEXT, "vsyslog"));
    if (next != nullptr) next(priority, format, ap);
}

namespace zmr_test {
namespace {

// What the host's sink received.
struct sink_lines {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;

    static void take(void *ctx, int priority, const char *line) {
        auto *self = static_cast<sink_lines *>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(priority, line);
    }
    std::vector<std::pair<int, std::string>> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// One client's cycle: OPTIONS, DESCRIBE (with credentials, which traces must mask), SETUP
// over UDP or interleaved, PLAY, a frame received, TEARDOWN. A step without its reply fails
// the test.
void play_cycle(rtsp_client &rtsp, uint16_t port, bool tcp) {
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    udp_pair udp;
    ASSERT_TRUE(udp.ok());
    auto ask = [&](const std::string &method, const std::string &url, int cseq, const std::string &headers) {
        const auto reply = rtsp.exchange(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
                                         headers + "\r\n");
        return reply ? *reply : std::string();
    };
    ASSERT_EQ(ask("OPTIONS", base, 1, "").rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_EQ(ask("DESCRIBE", base, 2, "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    const std::string transport =
        tcp ? "RTP/AVP/TCP;unicast;interleaved=0-1"
            : "RTP/AVP;unicast;client_port=" + std::to_string(udp.rtp_port()) + "-" + std::to_string(udp.rtcp_port());
    std::string id;
    mask_session(ask("SETUP", base + "/trackID=0", 3, "Transport: " + transport + "\r\n"), &id);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(ask("PLAY", base, 4, "Session: " + id + "\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    char frame[] = "\0\0\0\1\x65\x88\x84\x21";
    ASSERT_EQ(zmr_rtsp_rtp_send(0, 1, frame, sizeof frame - 1, 90000, 500, 1), 0);
    if (tcp) {
        ASSERT_TRUE(wait_until([&] { return rtsp.read_message(100ms) || !rtsp.frames().empty(); }, 5s));
    } else {
        ASSERT_TRUE(udp.rtp(5s));
    }
    ASSERT_EQ(ask("TEARDOWN", base, 5, "Session: " + id + "\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    rtsp.close();
}

class LogSink : public rtsp_fixture, public ::testing::WithParamInterface<bool> {};

TEST_P(LogSink, TakesAWholePlayCycleInOrderAndNothingElseIsWritten) {
    const bool tcp = GetParam();
    sink_lines sink;
    const int syslog_before = syslog_calls.load();
    const int saved_output = RTSP_server_log_output;
    {
        stderr_capture err;
        // Syslog is the output a sink replaces here; the fixture's descriptor must stay empty too.
        RTSP_server_log_output = 1;
        ASSERT_EQ(zmr_rtsp_log_sink_init(sink_lines::take, &sink), 0);
        zmr_rtsp_ch_params_t ch = h264_channel("/live");
        ch.audio_format = ZM_AUDIO_NONE;
        ASSERT_EQ(start({ch}), 0);
        ASSERT_TRUE(rtsp.connect(port));
        play_cycle(rtsp, port, tcp);
        // The connection thread's last line is its close.
        EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
        stop();
        ASSERT_EQ(zmr_rtsp_log_sink_init(nullptr, nullptr), 0);
        RTSP_server_log_output = saved_output;
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(syslog_calls.load(), syslog_before);
    EXPECT_EQ(log->text(), "");

    const auto lines = sink.copy();
    ASSERT_FALSE(lines.empty());
    for (const auto &[priority, line] : lines) {
        EXPECT_GE(priority, 0) << line;
        EXPECT_LE(priority, 7) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    // Position of the first line from `from` on that starts with `text` and has `priority`.
    auto find = [&](size_t from, int priority, const std::string &text) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].first == priority && lines[i].second.rfind(text, 0) == 0) return i;
        return lines.size();
    };
    // The accepted connection: its trace (debug) and its log line (info, with the name).
    EXPECT_LT(find(0, 7, "connection from 127.0.0.1:"), lines.size());
    EXPECT_LT(find(0, 6, "[RTSP server] connection from 127.0.0.1:"), lines.size());
    // Every request trace is followed by the trace of its reply, and the requests come in the
    // order they were sent; the masked credentials are all a trace shows of them.
    size_t at = 0;
    for (const char *method : {" OPTIONS ", " DESCRIBE ", " SETUP ", " PLAY ", " TEARDOWN "}) {
        at = find(at, 7, method);
        ASSERT_LT(at, lines.size()) << method;
        at = find(at, 7, " RTSP/1.0 200 OK");
        ASSERT_LT(at, lines.size()) << method << " reply";
    }
    EXPECT_LT(find(0, 7, " Authorization: Basic ***"), lines.size());
    for (const auto &line : lines) EXPECT_EQ(line.second.find("dXNlcjpzZWNyZXQ="), std::string::npos) << line.second;
    // The connection's close is logged at info level after the last reply.
    EXPECT_LT(find(at, 6, "[RTSP server] RTSP session "), lines.size());
}

INSTANTIATE_TEST_SUITE_P(Transports, LogSink, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "tcp" : "udp"; });

// Without a sink, the traces reach standard error at debug level (the default) and are not
// written at all below it, while the log lines of the level still are.
struct trace_case {
    int level;
    bool traced;
};

class Traces : public rtsp_fixture, public ::testing::WithParamInterface<trace_case> {};

TEST_P(Traces, FollowTheLogLevel) {
    const trace_case c = GetParam();
    log.reset();  // its destructor restores the level the new capture must replace
    log = std::make_unique<log_capture>(c.level);
    std::string err_text;
    {
        stderr_capture err;
        zmr_rtsp_ch_params_t ch = h264_channel("/live");
        ch.audio_format = ZM_AUDIO_NONE;
        ASSERT_EQ(start({ch}), 0);
        ASSERT_TRUE(rtsp.connect(port));
        play_cycle(rtsp, port, false);
        EXPECT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 5s));
        stop();
        err_text = err.text();
    }
    const std::string logged = log->text();
    EXPECT_NE(logged.find("<6> connection from 127.0.0.1:"), std::string::npos) << logged;
    const bool request_traced = err_text.find("rtsp_server:rtsp_connection:") != std::string::npos &&
                                err_text.find("\n SETUP rtsp://") != std::string::npos;
    EXPECT_EQ(request_traced, c.traced) << err_text;
    EXPECT_EQ(err_text.find("connection from 127.0.0.1:") != std::string::npos, c.traced) << err_text;
    EXPECT_EQ(logged.find("REQ: ") != std::string::npos, c.traced) << logged;
    EXPECT_EQ(err_text.find("dXNlcjpzZWNyZXQ="), std::string::npos) << err_text;
}

INSTANTIATE_TEST_SUITE_P(Levels, Traces, ::testing::Values(trace_case{6, false}, trace_case{7, true}),
                         [](const ::testing::TestParamInfo<trace_case> &p) {
                             return "level" + std::to_string(p.param.level);
                         });

}  // namespace
}  // namespace zmr_test
