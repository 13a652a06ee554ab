// Logging with a numeric level filter and two outputs: syslog, or one line per message on a
// file descriptor ("[name] HH:MM:SS <priority> message").
#include "errlog.h"

#include <stdint.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "log_limit.h"
#include "runtime/platform.h"
#include "runtime/log_sink.h"

// The host may change these at any time; every message reads them afresh (atomically, so a
// host thread writing them does not race with the library's threads reading them). The
// default is informational: at debug level every request and reply is traced, which on a
// camera whose standard error is the serial console floods it; debug stays one assignment
// (or ZMR_LOG_LEVEL=7 in the environment) away.
ZMR_EXPORT int RTSP_server_log_level = 6;
ZMR_EXPORT int RTSP_server_log_output = 1;
int RTSP_server_log_fd = 2;

namespace {

constexpr size_t log_buffer_size = 1024;

// Descriptor of the log file __log_open opened last (-1 for none); only __log_open uses it.
int opened_log_fd = -1;

int load_relaxed(const int *value) { return __atomic_load_n(value, __ATOMIC_RELAXED); }

// Characters of a buffer of `size` bytes in use after a snprintf at offset `used` that
// produced `produced` characters (never more than size - 1).
size_t append(size_t size, size_t used, int produced);

// The line a registered sink receives: "[name] message" (the syslog form, without the time)
// and without a trailing line feed, at the priority limited to the syslog range. False when
// no sink took it. Kept out of the file output's frame like the syslog output.
__attribute__((noinline)) bool to_sink(const char *name, int log_level, const char *fmt, va_list ap) {
    char text[log_buffer_size];
    const size_t used = append(sizeof text, 0, snprintf(text, sizeof text, "[%s] ", name));
    va_list copy;
    va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int produced = vsnprintf(text + used, sizeof text - used, fmt, copy);
#pragma GCC diagnostic pop
    va_end(copy);
    if (produced < 0) return true;  // nothing that could be written anywhere
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    return rtsp_log_sink_call(log_level < 0 ? 0 : (log_level > 7 ? 7 : log_level), text);
}

// Characters of a buffer of `size` bytes in use after a snprintf at offset `used` that
// produced `produced` characters (never more than size - 1).
size_t append(size_t size, size_t used, int produced) {
    if (produced < 0) return used;
    size_t total = used + static_cast<size_t>(produced);
    return total < size ? total : size - 1;
}

void write_line(const char *name, int log_level, const char *fmt, va_list ap) ZMR_PRINTF(3, 0);

void write_formatted(const char *name, int log_level, const char *fmt, ...) ZMR_PRINTF(3, 4);
void write_formatted(const char *name, int log_level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(name, log_level, fmt, ap);
    va_end(ap);
}

// The syslog output: the name goes in front of the caller's format, and syslog applies the
// arguments. Kept out of __log_print, so that the file output needs only one buffer's stack.
__attribute__((noinline)) void log_to_syslog(const char *name, int log_level, const char *fmt, va_list ap) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char line_fmt[log_buffer_size];
    int priority = log_level < 0 ? 0 : (log_level > 7 ? 7 : log_level);
    snprintf(line_fmt, sizeof line_fmt, "[%s] %s", name, fmt);
    vsyslog(priority, line_fmt, ap);
#pragma GCC diagnostic pop
}

}  // namespace

extern "C" {

void __log_print(const char *name, int log_level, const char *fmt, va_list ap) {
    if (log_level > load_relaxed(&RTSP_server_log_level)) return;
    // A thread that handles one peer's input passes that peer's lines through the limits of
    // its connection and of its address.
    if (!zm_log_limit_admit(log_level)) return;
    write_line(name, log_level, fmt, ap);
}

void zm_log_suppressed(const char *label, int priority, unsigned int n) {
    if (priority > load_relaxed(&RTSP_server_log_level)) return;
    write_formatted(nullptr, priority, "%s: %u similar lines suppressed", label != nullptr ? label : "", n);
}

}  // extern "C"

namespace {

void write_line(const char *name, int log_level, const char *fmt, va_list ap) {
    if (name == nullptr || name[0] == '\0') name = RTSP_LOG_DEFAULT_NAME;
    if (fmt == nullptr) fmt = "";
    if (rtsp_log_sink_active() && to_sink(name, log_level, fmt, ap)) return;
    if (load_relaxed(&RTSP_server_log_output) & 1) {
        log_to_syslog(name, log_level, fmt, ap);
        return;
    }

    // The prefix, the message and its line end are written into one buffer, so that the whole
    // line reaches the output in a single call; a line that does not fit is cut, without its
    // line end.
    char text[log_buffer_size];
    size_t used = append(sizeof text, 0, snprintf(text, sizeof text, "[%s]", name));
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        used += strftime(text + used, sizeof text - used, " %H:%M:%S ", &local);
    used = append(sizeof text, used, snprintf(text + used, sizeof text - used, "<%i> ", log_level));
    size_t fmt_len = strlen(fmt);
    const bool has_lf = fmt_len > 0 && fmt[fmt_len - 1] == '\n';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int produced = vsnprintf(text + used, sizeof text - used, fmt, ap);
#pragma GCC diagnostic pop
    if (produced < 0) return;
    const bool cut = static_cast<size_t>(produced) >= sizeof text - used;
    used = append(sizeof text, used, produced);
    if (!has_lf && !cut && used + 1 < sizeof text) text[used++] = '\n';
    if (used == 0) return;
    ssize_t written = write(load_relaxed(&RTSP_server_log_fd), text, used);
    (void)written;  // a log line that cannot be written is dropped
}

}  // namespace

extern "C" {

void __log_panic(const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __log_print(name, LOG_ALERT, fmt, ap);
    va_end(ap);
}

void __log_error(const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __log_print(name, LOG_ERR, fmt, ap);
    va_end(ap);
}

void __log_warning(const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __log_print(name, LOG_WARNING, fmt, ap);
    va_end(ap);
}

void __log_info(const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __log_print(name, LOG_INFO, fmt, ap);
    va_end(ap);
}

void __log_debug(const char *name, int detail, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __log_print(name, LOG_DEBUG + detail, fmt, ap);
    va_end(ap);
}

int __log_open(const char *fname, const char *prefix, int facility) {
    const int output = load_relaxed(&RTSP_server_log_output);
    if (output & 1) {
        openlog(prefix, 0, facility);
        return 0;
    }
    if (output != 0) return -1;

    // Neither truncated nor appended: a new log overwrites the old one from its start.
    int fd = fname != nullptr ? open(fname, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd < 0) {
        char err[128];
        const char *text = zm_strerror(fname != nullptr ? errno : EINVAL, err, sizeof err);
        printf("Can't open log file (%s): %s\n", fname != nullptr ? fname : "", text);
        return -1;
    }
    if (opened_log_fd >= 0) close(opened_log_fd);
    opened_log_fd = fd;
    __atomic_store_n(&RTSP_server_log_fd, fd, __ATOMIC_RELAXED);
    return 0;
}

}  // extern "C"
