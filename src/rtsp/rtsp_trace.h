// Traces of requests and replies for the debug log and standard error, with credentials
// masked.
#ifndef ZMR_RTSP_RTSP_TRACE_H
#define ZMR_RTSP_RTSP_TRACE_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies `text` into `out` (room `size`, always NUL-terminated, cut when it does not fit),
// writing the value of every Authorization and Proxy-Authorization header as its scheme
// followed by "***": "Authorization: Basic ***". Returns out.
char *rtsp_mask_credentials(const char *text, char *out, size_t size);

// Whether `text` holds an Authorization or Proxy-Authorization header.
bool rtsp_has_credentials(const char *text);

// Writes "<file>:<function>:<line> \n <text>\n" to standard error in one write. Unlike a
// formatted print to the unbuffered stream, which stages its output in an 8 KB buffer on the
// caller's stack, it needs only a small frame, so tracing every request and reply keeps the
// connection threads' stacks shallow.
void rtsp_trace_stderr(const char *file, const char *function, int line, const char *text);

#ifdef __cplusplus
}
#endif

#endif
