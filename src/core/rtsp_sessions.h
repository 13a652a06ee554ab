// Registry of RTSP sessions (client connections and half-open HTTP tunnels).
#ifndef ZMR_CORE_RTSP_SESSIONS_H
#define ZMR_CORE_RTSP_SESSIONS_H

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Head of the list and its lock. The lock guards the list links and is taken by every walk;
// it is never held while waiting on a peer, and never together with rtp_sessions_sm4. The
// expiry callback runs under it and must not take it.
extern rtsp_session_list_item_t *rtsp_sessions;
extern sm4_t rtsp_sessions_sm4;

typedef int (*session_close_t)(rtsp_session_list_item_t *item);

// Appends unless the list holds max_rtsp_sessions items (below 1: no limit). 0 added, 1 full.
int rtsp_sessions_list_insert(rtsp_session_list_item_t *item, int max_rtsp_sessions);
// Unlinks; 0 found, 1 not in the list.
int rtsp_sessions_list_delete(rtsp_session_list_item_t *item);
int rtsp_sessions_list_count(void);
// Appends "rtsp :: <addrinfo> - <url>\n" per item to aoData. Returns 0.
int rtsp_sessions_list_info(char *aoData);
// The same lines written from the start of buf (room size, terminated when size > 0), whole
// lines only. Returns the length of the whole list.
size_t rtsp_sessions_list_info_sized(char *buf, size_t size);
// Stores the played path of a session (shown by rtsp_sessions_list_info) under the registry
// lock, which the client list reads it under.
void rtsp_sessions_set_url(rtsp_srv_session_t *session, const char *url);
// At most once a second: unlinks items without a thread older than timeout seconds and
// hands each to s_close_cb (under the lock).
void rtsp_sessions_expire(int timeout, session_close_t s_close_cb);

// Creates the lock once for the process; later calls do nothing.
int rtsp_sessions_registry_init(void);

#ifdef __cplusplus
}
#endif

#endif
