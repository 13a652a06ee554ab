// Traces for standard error or the host's log sink, filtered by the log level.
#include "runtime/rtsp_log_trace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <string_view>

#include "runtime/log_sink.h"

namespace {

constexpr size_t line_buffer_size = 1024;

// Hands the lines of `text` to the sink one by one: a line ends at a CR or LF, a run of them
// ends it once, empty lines are skipped, over-long ones cut. False when the sink was gone
// before the first line.
bool lines_to_sink(std::string_view text, bool &first) {
    while (!text.empty()) {
        const size_t end = std::min(text.find_first_of("\r\n"), text.size());
        if (end > 0) {
            char line[line_buffer_size];
            const size_t n = std::min(end, sizeof line - 1);
            memcpy(line, text.data(), n);
            line[n] = '\0';
            if (!rtsp_log_sink_call(LOG_DEBUG, line) && first) return false;
            first = false;
        }
        text.remove_prefix(end);
        const size_t rest = text.find_first_not_of("\r\n");
        text.remove_prefix(rest == std::string_view::npos ? text.size() : rest);
    }
    return true;
}

}  // namespace

int rtsp_trace_enabled(void) {
    return __atomic_load_n(&RTSP_server_log_level, __ATOMIC_RELAXED) >= LOG_DEBUG ? 1 : 0;
}

void rtsp_trace(const char *fmt, ...) {
    if (!rtsp_trace_enabled() || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    if (rtsp_log_sink_active()) {
        char text[line_buffer_size];
        va_list copy;
        va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const int produced = vsnprintf(text, sizeof text, fmt, copy);
#pragma GCC diagnostic pop
        va_end(copy);
        bool first = true;
        if (produced < 0 || lines_to_sink(text, first)) {
            va_end(ap);
            return;
        }
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(stderr, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
}

void rtsp_trace_text(const char *head, const char *text) {
    if (!rtsp_trace_enabled()) return;
    if (head == nullptr) head = "";
    if (text == nullptr) text = "";
    if (rtsp_log_sink_active()) {
        bool first = true;
        if (lines_to_sink(head, first) && lines_to_sink(text, first)) return;
    }
    fprintf(stderr, "%s%s\n", head, text);
}

int rtsp_peer_departed(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN ? 1 : 0; }
