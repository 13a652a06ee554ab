// The RTSP reply builder and its status table, shared by the request handler, SETUP and
// authentication: a reply is built here and sent by the server's connection code.
#ifndef ZMR_CORE_RTSP_RESPONSE_H
#define ZMR_CORE_RTSP_RESPONSE_H

#include <stddef.h>

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// rtsp_make_response flags: 1 adds the Session header, 4 turns a reply that does not fit into
// a 500 reply. Returns the reply's length, or 0 when nothing usable was written.
const char *rtsp_response_code(int code);
int rtsp_make_response(rtsp_srv_session_t *rtsp_session, char *response, size_t resp_size, int Seq,
                       int Retcode, long int flags, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
#ifdef __cplusplus
}
#endif

#endif
