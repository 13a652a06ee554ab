// Request authentication of the RTSP server: HTTP Basic and Digest (RFC 2617; Digest without
// qop, the RFC 2069 response) against the host's account callbacks.
#ifndef ZMR_AUTH_RTSP_CHECK_AUTH_H
#define ZMR_AUTH_RTSP_CHECK_AUTH_H

#include <stdbool.h>
#include <stddef.h>

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Failed attempts with credentials that one connection is answered; the next one closes it.
#define RTSP_AUTH_MAX_FAILURES 5

// Decides whether `request` (the whole NUL-terminated request, for stream `url`, which may be
// null) may proceed. Works the same for a plain connection and a tunnelled one: all it needs
// is the request and the session record, whose nonce and realm it keeps. Sets *resp_len to 0
// first and returns 0 when the request may proceed; otherwise writes a complete reply into
// `response` (room resp_size: a 401 challenge, 400 or 500), sets *resp_len to its length and
// returns the status that decided. Runs on the session's connection thread.
int rtsp_check_auth(rtsp_srv_session_t *rtsp_session, rtsp_url_t *url, const char *request, int Seq,
                    char *response, size_t resp_size, size_t *resp_len);

// True once the session has failed authentication more than RTSP_AUTH_MAX_FAILURES times:
// its connection is to be closed after the reply that rtsp_check_auth built.
bool rtsp_auth_exhausted(const rtsp_srv_session_t *rtsp_session);

// Finds the Digest Authorization header of `buf` (a header line, name and scheme in any
// case) and returns true when there is one, even if no item could be read. Each of the items
// username, realm, nonce, uri and response that it carries is stored as a newly allocated
// text that the caller frees; items it lacks leave their pointer unchanged.
bool parse_authorization_header(const char *buf, char **username, char **realm, char **nonce, char **uri,
                                char **response);

#ifdef __cplusplus
}
#endif

#endif
