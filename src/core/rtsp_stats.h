// Counters behind the host's statistics (zmr_rtsp_get_channel_stats and
// zmr_rtsp_get_connection_stats): counted where the events happen, read by any host thread
// without the frame path's locks.
//
// Every field is accessed atomically. The packet counters and the drop counters are written
// only by the RTP fan-out with rtp_sessions_sm4 held, which serialises their writers: a
// relaxed load and store suffices and costs no locked instruction per packet. The session
// counts change only in the RTP registry, under the same lock. A connection's state, channel
// and report figures are written by its own connection thread. Readers load each field with
// a relaxed load and may see a record whose fields are a packet apart.
#ifndef ZMR_CORE_RTSP_STATS_H
#define ZMR_CORE_RTSP_STATS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Transport slots of the session counts: the ZMR_RTSP_TRANSPORT_* values.
#define RTSP_STATS_TRANSPORTS 5

// Per track.
typedef struct {
    uint64_t packets;
    uint64_t bytes;
    uint64_t frames_dropped_key;
    uint64_t frames_dropped_queue;
    unsigned int sessions[RTSP_STATS_TRANSPORTS];  // registered RTP sessions by transport
    unsigned int bit_rate;                        // video track: the encoder's last rate
    unsigned int requested_bit_rate;              // video track: last rate asked of the host
} rtp_media_stats_t;

// The last receiver-report block about one track of a connection.
typedef struct {
    unsigned int reports;
    unsigned int fraction;  // 1/256
    int lost;
    unsigned int jitter_us;
    unsigned int rtt_us;
} rtsp_rr_stats_t;

// Per RTSP connection.
typedef struct {
    uint64_t packets;
    uint64_t bytes;
    int state;      // ZMR_RTSP_CONN_*
    int transport;  // ZMR_RTSP_TRANSPORT_* of the last SETUP
    int ch;         // channel index + 1 of the description; 0 before DESCRIBE
    rtsp_rr_stats_t rr[3];  // per track index
    char user[64];  // the user name that authenticated; written and read under rtsp_sessions_sm4
} rtsp_conn_stats_t;

// Adds n to a counter whose writers are serialised by a lock.
static inline void rtsp_stats_add(uint64_t *counter, uint64_t n) {
    __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}

static inline uint64_t rtsp_stats_load(const uint64_t *counter) {
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

#ifdef __cplusplus
}
#endif

#endif
