// A connection's state, channel and transport as its statistics record shows them.
#ifndef ZMR_RTSP_RTSP_CONN_STATS_H
#define ZMR_RTSP_RTSP_CONN_STATS_H

#include "rtsp/rtsp_connection.h"

#ifdef __cplusplus
extern "C" {
#endif

// Publishes the connection's state, described channel and transport into its statistics
// record. Called by the connection's own thread once a request is handled, before its reply
// goes out.
void rtsp_stats_publish_connection(const rtsp_connection_t *conn);
// Marks the connection as closing, on its own thread as it begins to close.
void rtsp_stats_publish_closing(rtsp_srv_session_t *session);

#ifdef __cplusplus
}
#endif

#endif
