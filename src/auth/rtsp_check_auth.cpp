// Request authentication of the RTSP server.
//
// Basic and Digest checks against the host's account callbacks are not part of the server
// yet: every request is let through from this one place, which the methods that need
// authentication (DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER) already call.
#include "auth/rtsp_check_auth.h"

int rtsp_check_auth(rtsp_srv_session_t * /*rtsp_session*/, rtsp_url_t * /*url*/, const char * /*request*/,
                    int /*Seq*/, char * /*response*/, size_t /*resp_size*/, size_t *resp_len) {
    if (resp_len != nullptr) *resp_len = 0;
    return 0;
}
