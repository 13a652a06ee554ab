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

#ifdef __cplusplus
}
#endif

#endif
