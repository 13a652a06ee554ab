// Logging: level filter and the two outputs (syslog, or lines on a file descriptor).
#ifndef ZMR_RUNTIME_ERRLOG_H
#define ZMR_RUNTIME_ERRLOG_H

#include <stdarg.h>

#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZMR_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Descriptor used when syslog is not selected; standard error until __log_open opens a file.
extern int RTSP_server_log_fd;

// Name printed for a null or empty name, and the name the runtime layer and sockets use.
#define RTSP_LOG_DEFAULT_NAME "RTSP server"
#define RTSP_LOG_RUNTIME_NAME "DOZ Evazu"

// Priorities are syslog's: 1 alert, 3 error, 4 warning, 6 info, 7 + detail for debug.
void __log_print(const char *name, int log_level, const char *fmt, va_list ap) ZMR_PRINTF(3, 0);
void __log_panic(const char *name, const char *fmt, ...) ZMR_PRINTF(2, 3);
void __log_error(const char *name, const char *fmt, ...) ZMR_PRINTF(2, 3);
void __log_warning(const char *name, const char *fmt, ...) ZMR_PRINTF(2, 3);
void __log_info(const char *name, const char *fmt, ...) ZMR_PRINTF(2, 3);
void __log_debug(const char *name, int detail, const char *fmt, ...) ZMR_PRINTF(3, 4);

// Writes "<label>: <n> similar lines suppressed" at `priority`, past any rate limit (the
// account of a limiter, runtime/log_limit.h).
void zm_log_suppressed(const char *label, int priority, unsigned int n);

// Opens the selected output: syslog with `prefix` as identity, or the file `fname`.
// Returns 0, or -1 when the file cannot be opened or the output value is unknown.
int __log_open(const char *fname, const char *prefix, int facility);

#ifdef __cplusplus
}
#endif

#endif
