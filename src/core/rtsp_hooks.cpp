// Storage of the server's host hooks (see rtsp_hooks.h).
#include "core/rtsp_hooks.h"

rtsp_get_par_cb_t rtsp_get_par_cb = nullptr;
rtsp_set_par_cb_t rtsp_set_par_cb = nullptr;
rtsp_auth_cb_t rtsp_auth_cb = nullptr;
#if ZMR_TLS
int rtsp_basic_needs_tls = 0;
#endif
rtsp_auth_digest_cb_t rtsp_auth_digest_cb = nullptr;
rtsp_build_backchannel_sdp_t rtsp_build_backchannel_sdp = nullptr;
