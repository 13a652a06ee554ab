// Traces for standard error or the host's log sink, filtered by the log level.
#include "runtime/rtsp_log_trace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <string_view>

#include "runtime/log_sink.h"

namespace {

constexpr size_t line_buffer_size = 1024;

// Cuts the text of a trace into lines for the sink: a line ends at a CR or LF (a run of them
// ends it once), empty lines are left out, over-long ones cut. The text may come in several
// pieces; a line runs on from one piece into the next.
class sink_lines {
public:
    // False when the sink was gone before the first line.
    bool add(std::string_view text) {
        for (char ch : text) {
            if (ch == '\r' || ch == '\n') {
                if (!flush()) return false;
                continue;
            }
            if (used_ < sizeof line_ - 1) line_[used_++] = ch;
        }
        return true;
    }
    bool flush() {
        if (used_ == 0) return true;
        line_[used_] = '\0';
        used_ = 0;
        const bool taken = rtsp_log_sink_call(LOG_DEBUG, line_);
        const bool ok = taken || !first_;
        first_ = false;
        return ok;
    }

private:
    char line_[line_buffer_size];
    size_t used_ = 0;
    bool first_ = true;
};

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
        sink_lines lines;
        if (produced < 0 || (lines.add(text) && lines.flush())) {
            va_end(ap);
            return;
        }
    }
    // Formatted on this frame and written in one call: a formatted print to the unbuffered
    // stream would stage its output in an 8 KB buffer on the caller's stack.
    char text[line_buffer_size];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int produced = vsnprintf(text, sizeof text, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (produced <= 0) return;
    const size_t n = static_cast<size_t>(produced) < sizeof text ? static_cast<size_t>(produced) : sizeof text - 1;
    const ssize_t written = write(STDERR_FILENO, text, n);
    (void)written;  // a trace that cannot be written is dropped
}

void rtsp_trace_text(const char *head, const char *text) {
    if (!rtsp_trace_enabled()) return;
    if (head == nullptr) head = "";
    if (text == nullptr) text = "";
    if (rtsp_log_sink_active()) {
        sink_lines lines;
        if (lines.add(head) && lines.add(text) && lines.flush()) return;
    }
    // One gathering write: the text is not copied, and no stdio buffer lands on this stack.
    char newline[] = "\n";
    iovec parts[] = {{const_cast<char *>(head), strlen(head)}, {const_cast<char *>(text), strlen(text)}, {newline, 1}};
    const ssize_t written = writev(STDERR_FILENO, parts, 3);
    (void)written;  // a trace that cannot be written is dropped
}

int rtsp_peer_departed(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT ? 1 : 0;
}
