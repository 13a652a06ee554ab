// The host's log sink: when one is registered, every log line and every request/reply trace
// goes to it instead of syslog or a file descriptor.
#ifndef ZMR_RUNTIME_LOG_SINK_H
#define ZMR_RUNTIME_LOG_SINK_H

#include <stdbool.h>

#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stores the sink (null removes it) and returns once no thread runs the previous one any more.
// -1 with errno EDEADLK when called from inside a sink (it would wait for itself), else 0.
int rtsp_log_sink_set(zmr_rtsp_log_sink_cb sink, void *ctx);

// Whether a sink is registered (a cheap check before a line is formatted for it).
bool rtsp_log_sink_active(void);

// Hands one line (NUL-terminated, without line feed) to the sink; false when none is
// registered, and the caller writes the line to its usual output. A line that the sink itself
// causes to be logged is dropped (returns true), so that a sink that calls back into the
// library cannot recurse.
bool rtsp_log_sink_call(int priority, const char *line);

#ifdef __cplusplus
}
#endif

#endif
