// The context-taking registrations of the host's callbacks: what start-up needs of them.
#ifndef ZMR_API_ZMR_HOST_CTX_H
#define ZMR_API_ZMR_HOST_CTX_H

#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// Puts the bit-rate and AAC clock-rate callbacks registered with a context in place of the
// fields of the start parameters `params` (a copy of the host's): the registrations made so
// far take effect for this start. Start-up only, before the server thread runs.
void zmr_host_ctx_start(zmr_rtsp_srv_params_t *params);

#ifdef __cplusplus
}
#endif

#endif
