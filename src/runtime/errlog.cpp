// Logging with a numeric level filter and two outputs: syslog, or one line per message on a
// file descriptor ("[name] HH:MM:SS <priority> message").
#include "errlog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "runtime/log_sink.h"

// The host may change these at any time; every message reads them afresh (atomically, so a
// host thread writing them does not race with the library's threads reading them).
ZMR_EXPORT int RTSP_server_log_level = 7;
ZMR_EXPORT int RTSP_server_log_output = 1;
int RTSP_server_log_fd = 2;

namespace {

constexpr size_t log_buffer_size = 1024;

// Descriptor of the log file __log_open opened last (-1 for none); only __log_open uses it.
int opened_log_fd = -1;

int load_relaxed(const int *value) { return __atomic_load_n(value, __ATOMIC_RELAXED); }

// The line a registered sink receives: "[name] message" (the syslog form, without the time)
// and without a trailing line feed, at the priority limited to the syslog range. False when
// no sink took it.
bool to_sink(const char *name, int log_level, const char *fmt, va_list ap) {
    char line_fmt[log_buffer_size];
    snprintf(line_fmt, sizeof line_fmt, "[%s] %s", name, fmt);
    char text[log_buffer_size];
    va_list copy;
    va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int produced = vsnprintf(text, sizeof text, line_fmt, copy);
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

}  // namespace

extern "C" {

void __log_print(const char *name, int log_level, const char *fmt, va_list ap) {
    if (log_level > load_relaxed(&RTSP_server_log_level)) return;
    if (name == nullptr || name[0] == '\0') name = RTSP_LOG_DEFAULT_NAME;
    if (fmt == nullptr) fmt = "";
    if (rtsp_log_sink_active() && to_sink(name, log_level, fmt, ap)) return;

    // The name and the caller's format become one format that the arguments are applied to,
    // so the whole message reaches the output in a single call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char line_fmt[log_buffer_size];
    if (load_relaxed(&RTSP_server_log_output) & 1) {
        int priority = log_level < 0 ? 0 : (log_level > 7 ? 7 : log_level);
        snprintf(line_fmt, sizeof line_fmt, "[%s] %s", name, fmt);
        vsyslog(priority, line_fmt, ap);
        return;
    }

    size_t used = append(sizeof line_fmt, 0, snprintf(line_fmt, sizeof line_fmt, "[%s]", name));
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        used += strftime(line_fmt + used, sizeof line_fmt - used, " %H:%M:%S ", &local);
    size_t fmt_len = strlen(fmt);
    const bool has_lf = fmt_len > 0 && fmt[fmt_len - 1] == '\n';
    snprintf(line_fmt + used, sizeof line_fmt - used, has_lf ? "<%i> %s" : "<%i> %s\n", log_level, fmt);

    char text[log_buffer_size];
    int produced = vsnprintf(text, sizeof text, line_fmt, ap);
#pragma GCC diagnostic pop
    if (produced <= 0) return;
    size_t length = static_cast<size_t>(produced) < sizeof text ? static_cast<size_t>(produced) : sizeof text - 1;
    ssize_t written = write(load_relaxed(&RTSP_server_log_fd), text, length);
    (void)written;  // a log line that cannot be written is dropped
}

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
        const char *text = strerror_r(fname != nullptr ? errno : EINVAL, err, sizeof err);
        printf("Can't open log file (%s): %s\n", fname != nullptr ? fname : "", text);
        return -1;
    }
    if (opened_log_fd >= 0) close(opened_log_fd);
    opened_log_fd = fd;
    __atomic_store_n(&RTSP_server_log_fd, fd, __ATOMIC_RELAXED);
    return 0;
}

}  // extern "C"
