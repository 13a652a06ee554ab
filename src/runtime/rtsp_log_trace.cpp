// Traces for standard error or the host's log sink, filtered by the log level.
#include "runtime/rtsp_log_trace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "runtime/debug_utils.h"

#include "runtime/log_limit.h"
#include "runtime/log_sink.h"
#include "runtime/text_view.h"

namespace {

constexpr size_t line_buffer_size = 1024;

// Largest input piece escaped at once into `room` bytes: every byte may become four, and a
// UTF-8 sequence is never cut, so that it is not taken for stray bytes.
size_t escapable(const char *text, size_t n, size_t room) {
    size_t take = room > 0 ? (room - 1) / 4 : 0;
    if (take >= n) return n;
    for (int back = 0; back < 3 && take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0u) == 0x80u; ++back)
        --take;
    return take;
}

// Cuts the text of a trace into lines for the sink: a line ends at a CR or LF (a run of them
// ends it once), empty lines are left out, over-long ones cut, and each is escaped
// (zm_log_escape) so that the client's bytes reach the sink as printable text. The text may
// come in several pieces; a line runs on from one piece into the next. From text() on, every
// line after the first starts with a blank, as on standard error.
class sink_lines {
public:
    // Our own head: as it is.
    bool head(std::string_view text) { return add(text); }
    // The traced text. False when the sink was gone before the first line.
    bool text(std::string_view text) {
        in_text_ = true;
        return add(text);
    }
    bool flush() {
        if (used_ == 0) return true;
        char escaped[line_buffer_size];
        zm_log_escape(line_, used_, escaped, sizeof escaped);
        used_ = 0;
        if (in_text_) ++text_lines_;
        const bool taken = rtsp_log_sink_call(LOG_DEBUG, escaped);
        const bool ok = taken || !first_;
        first_ = false;
        return ok;
    }

private:
    bool add(std::string_view text) {
        for (char ch : text) {
            if (ch == '\r' || ch == '\n') {
                if (!flush()) return false;
                continue;
            }
            if (used_ == 0 && in_text_ && text_lines_ > 0) line_[used_++] = ' ';
            if (used_ < sizeof line_) line_[used_++] = ch;
        }
        return true;
    }
    char line_[line_buffer_size];
    size_t used_ = 0;
    bool first_ = true;
    bool in_text_ = false;
    unsigned int text_lines_ = 0;  // lines given to the sink since text() began
};

// Writes a trace to standard error: our own head as it is, then the traced text with its
// control characters and invalid UTF-8 escaped and every line after the first indented by a
// blank, so that nothing a client sends can start a line that looks like one of the log's
// own. Written in pieces of at most a kilobyte: a formatted print to the unbuffered stream
// would stage its output in an 8 KB buffer on the caller's stack.
class stderr_trace {
public:
    void head(std::string_view text) {
        while (!text.empty()) {
            const size_t n = std::min(text.size(), sizeof out_ - used_);
            memcpy(out_ + used_, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
            if (used_ == sizeof out_) write_out();
        }
    }
    void text(std::string_view text) {
        while (!text.empty()) {
            if (text.front() == '\r' || text.front() == '\n') {
                line_break_ = true;
                text.remove_prefix(1);
                continue;
            }
            if (line_break_) {
                head("\n ");
                line_break_ = false;
            }
            const size_t line = std::min(text.find_first_of("\r\n"), text.size());
            std::string_view rest = zmr::subview(text, 0, line);
            while (!rest.empty()) {
                if (sizeof out_ - used_ < 5) write_out();
                const size_t take = escapable(rest.data(), rest.size(), sizeof out_ - used_);
                if (take == 0) {  // a UTF-8 sequence that needs the room of an empty buffer
                    write_out();
                    continue;
                }
                used_ += zm_log_escape(rest.data(), take, out_ + used_, sizeof out_ - used_);
                rest.remove_prefix(take);
            }
            text.remove_prefix(line);
        }
    }
    // Ends the trace with one line feed and writes what is left.
    void finish() {
        head("\n");
        write_out();
    }

private:
    void write_out() {
        if (used_ == 0) return;
        const ssize_t written = write(STDERR_FILENO, out_, used_);
        (void)written;  // a trace that cannot be written is dropped
        used_ = 0;
    }
    char out_[line_buffer_size];
    size_t used_ = 0;
    bool line_break_ = false;
};

}  // namespace

int rtsp_trace_enabled(void) {
    return __atomic_load_n(&RTSP_server_log_level, __ATOMIC_RELAXED) >= LOG_DEBUG ? 1 : 0;
}

void rtsp_trace(const char *fmt, ...) {
    if (!rtsp_trace_enabled() || fmt == nullptr || !zm_log_limit_admit(LOG_DEBUG)) return;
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
        if (produced < 0 || (lines.text(text) && lines.flush())) {
            va_end(ap);
            return;
        }
    }
    char text[line_buffer_size];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int produced = vsnprintf(text, sizeof text, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (produced <= 0) return;
    const size_t n = static_cast<size_t>(produced) < sizeof text ? static_cast<size_t>(produced) : sizeof text - 1;
    stderr_trace out;
    out.text(std::string_view(text, n));
    out.finish();
}

void rtsp_trace_text(const char *head, const char *text) {
    if (!rtsp_trace_enabled() || !zm_log_limit_admit(LOG_DEBUG)) return;
    if (head == nullptr) head = "";
    if (text == nullptr) text = "";
    if (rtsp_log_sink_active()) {
        sink_lines lines;
        if (lines.head(head) && lines.text(text) && lines.flush()) return;
    }
    stderr_trace out;
    out.head(head);
    out.text(text);
    out.finish();
}

int rtsp_peer_departed(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT ? 1 : 0;
}
