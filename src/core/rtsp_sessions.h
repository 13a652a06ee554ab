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
// Admission of a new connection: appends like rtsp_sessions_list_insert while fewer than
// max_rtsp_sessions sessions stay (below 1: no limit). Once half the limit is taken, a client
// address that already holds rtsp_idle_per_address() sessions that never played is refused. At the limit, a session
// that never played makes room: those without an answered request first, then those that
// never got past OPTIONS, then the one that has waited longest (in milliseconds, since its
// admission or its last answered request). A session with a thread is marked `evicted` (its
// thread closes it within a pass, and it no longer counts; *leaving receives it), one without
// is unlinked and handed to s_close_cb. Its id goes to *evicted_id. Sessions leaving this way
// count towards a hard bound of twice the limit. 0 added, 1 refused: every session plays, or
// too many are still leaving; 2 refused: the address holds its share.
int rtsp_sessions_list_admit(rtsp_session_list_item_t *item, int max_rtsp_sessions,
                             session_close_t s_close_cb, int *evicted_id,
                             const rtsp_session_list_item_t **leaving);
// 1 while `item` is in the list (the pointer is only compared, never followed), else 0.
int rtsp_sessions_list_contains(const rtsp_session_list_item_t *item);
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
