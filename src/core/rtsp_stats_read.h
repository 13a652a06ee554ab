// Reading the connections' statistics out of the RTSP session registry.
#ifndef ZMR_CORE_RTSP_STATS_READ_H
#define ZMR_CORE_RTSP_STATS_READ_H

#include "core/rtsp.h"
#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes one record per registered RTSP session into out[0..max) (out may be null) under the
// registry lock; returns the number of registered sessions. The user name is left empty.
unsigned int rtsp_stats_connections(zmr_rtsp_conn_stats_t *out, unsigned int max);

// Registered sessions whose description is of channel ch.
unsigned int rtsp_stats_channel_connections(int ch);

#ifdef __cplusplus
}
#endif

#endif
