// Request authentication of the RTSP server.
#ifndef ZMR_AUTH_RTSP_CHECK_AUTH_H
#define ZMR_AUTH_RTSP_CHECK_AUTH_H

#include <stddef.h>

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Decides whether `request` (the whole NUL-terminated request, for stream `url`, which may be
// null) may proceed. Sets *resp_len to 0 first and returns 0 when it may; otherwise writes a
// complete reply into `response` (room resp_size), sets *resp_len to its length and returns the
// status that decided.
int rtsp_check_auth(rtsp_srv_session_t *rtsp_session, rtsp_url_t *url, const char *request, int Seq,
                    char *response, size_t resp_size, size_t *resp_len);

#ifdef __cplusplus
}
#endif

#endif
