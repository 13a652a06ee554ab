// Traces of requests, replies and transport errors: written to standard error, or to the
// host's log sink as debug lines, and only while the log level admits debug lines. Below that
// level nothing of a trace is built.
#ifndef ZMR_RUNTIME_RTSP_LOG_TRACE_H
#define ZMR_RUNTIME_RTSP_LOG_TRACE_H

#include "runtime/errlog.h"

#ifdef __cplusplus
extern "C" {
#endif

// Whether traces are written: RTSP_server_log_level admits priority 7. Callers test it before
// they prepare the text of a trace (masking a request, say).
int rtsp_trace_enabled(void);

// Traced text is escaped (zm_log_escape: control characters, invalid UTF-8 and C1 controls
// as \xHH, a backslash doubled), line breaks apart: a client's bytes never reach a terminal
// or a sink raw.
//
// One short trace, formatted as printf does. To standard error as one line per line of the
// text, every line after the first indented by a blank, ending in one line feed; to a sink
// (at priority 7) each of its lines, at most 1023 characters each, without the line feeds
// and with the same indent.
void rtsp_trace(const char *fmt, ...) ZMR_PRINTF(1, 2);

// A trace of protocol text of any length: to standard error our head as it is, then the text
// with each run of CR and LF written as a line feed and a blank (so that no line of the
// client's text starts a line of the log), then a line feed; to a sink (at priority 7) every
// non-empty line of head and text in order, those of the text after its first with a blank
// in front.
void rtsp_trace_text(const char *head, const char *text);

// Whether a failed send's or receive's errno means only that the peer has gone (EPIPE,
// ECONNRESET, ENOTCONN, or ETIMEDOUT when the keep-alive probes went unanswered): a client's
// normal departure, logged at debug level rather than as an error.
int rtsp_peer_departed(int err);

#ifdef __cplusplus
}
#endif

#endif
