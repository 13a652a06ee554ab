// Reading the connections' statistics out of the RTSP session registry.
#ifndef ZMR_CORE_RTSP_STATS_READ_H
#define ZMR_CORE_RTSP_STATS_READ_H

#include "core/rtsp.h"
#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes one record per registered RTSP session into out[0..max) (out may be null) under the
// registry lock; returns the number of registered sessions.
unsigned int rtsp_stats_connections(zmr_rtsp_conn_stats_t *out, unsigned int max);

// Stores the name a connection's user authenticated with (cut to 63 characters) for its
// statistics record, under the registry lock; nothing is done when it is already stored.
// Called by the connection's own thread.
void rtsp_stats_set_user(rtsp_srv_session_t *session, const char *user);

// Registered sessions whose description is of channel ch.
unsigned int rtsp_stats_channel_connections(int ch);

#ifdef __cplusplus
}
#endif

#endif
