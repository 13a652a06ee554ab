// Registry of RTP sessions; the fan-out of every packet walks it under its lock.
#ifndef ZMR_RTSP_RTP_SESSIONS_H
#define ZMR_RTSP_RTP_SESSIONS_H

#include "rtp/rtp.h"
#include "runtime/FromWin.h"

#ifdef __cplusplus
extern "C" {
#endif

// Head of the list and its lock. The lock guards the links and the acount/ref_count of
// every item. Inside it one session's src_mutex may be taken; never rtsp_sessions_sm4.
extern rtp_session_list_item_t *rtp_sessions;
extern sm4_t rtp_sessions_sm4;

int rtp_sessions_list_insert(rtp_session_list_item_t *item);
// Unlinks; 0 found, 1 not in the list.
int rtp_sessions_list_delete(rtp_session_list_item_t *item);

// Creates the lock once for the process; later calls do nothing.
int rtp_sessions_registry_init(void);

#ifdef __cplusplus
}
#endif

#endif
