// Hooks through which the RTSP server reaches the host: installed by the library interface
// (parameter, authentication and backchannel registration), read by the connection threads.
// Each is a single pointer written before clients connect and read without a lock; a null
// hook means the host registered nothing.
#ifndef ZMR_CORE_RTSP_HOOKS_H
#define ZMR_CORE_RTSP_HOOKS_H

#include <stddef.h>

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// GET_PARAMETER: the host's answer to `line` goes into `responce` (at most `asize` bytes);
// returns its size and sets *rc to the RTSP status (0 meaning 200).
typedef int (*rtsp_get_par_cb_t)(const rtsp_url_t *url, const char *line, int *rc,
                                 char *responce, int asize);
// SET_PARAMETER: sets *rc to the RTSP status of applying `line`.
typedef void (*rtsp_set_par_cb_t)(const rtsp_url_t *url, const char *line, int *rc);
// Basic authentication: the RTSP status for `user` / `password` (both null: anonymous).
typedef int (*rtsp_auth_cb_t)(int conn_id, const rtsp_url_t *url, const char *user,
                              const char *password);
// Digest authentication: writes the user's password into `password` (64 bytes).
typedef int (*rtsp_auth_digest_cb_t)(int conn_id, const rtsp_url_t *url, const char *user,
                                     char *password);
// Backchannel media sections for the formats in `backchnl_support`.
typedef int (*rtsp_build_backchannel_sdp_t)(char *buf, size_t buf_size, int backchnl_support);

extern rtsp_get_par_cb_t rtsp_get_par_cb;
extern rtsp_set_par_cb_t rtsp_set_par_cb;
extern rtsp_auth_cb_t rtsp_auth_cb;
extern rtsp_auth_digest_cb_t rtsp_auth_digest_cb;
extern rtsp_build_backchannel_sdp_t rtsp_build_backchannel_sdp;

#if ZMR_TLS
// Non-zero while Basic authentication is refused on clear connections (the host asked for
// it and a TLS certificate is set). Written by the API layer, read by connection threads;
// accessed atomically.
extern int rtsp_basic_needs_tls;
#endif

#ifdef __cplusplus
}
#endif

#endif
