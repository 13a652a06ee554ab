// RTP session records shared by the RTP delivery, the RTSP server and RTCP.
#ifndef ZMR_CORE_RTP_H
#define ZMR_CORE_RTP_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "core/iringbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t u_int32;
typedef uint16_t u_int16;

struct rtp_media;
struct rtsp_session_list_item;
struct rtsp_srv_session;
struct source_item;
struct rtcp_cnv_rr;
struct rtp_session_list_item;

// RTP fixed header as sent (RFC 3550 5.1): 0x80, M|PT, seq, ts, ssrc in network order.
typedef struct {
    uint8_t vpxcc;
    uint8_t mpt;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    uint32_t csrc[1];  // room for one CSRC, never sent
} rtp_hdr_t;

// A wall-clock time on the NTP epoch (1900-01-01, RFC 3550 4): the Unix time plus 2208988800
// seconds. The seconds are 64 bits wide on every target: they passed 2^31 in 1968, so a
// 32-bit time_t or long cannot hold them. The wire takes them modulo 2^32 (timeval_2_ntp).
typedef struct rtcp_ntp_time {
    int64_t tv_sec;
    int32_t tv_usec;  // 0 .. 999999
} rtcp_ntp_time_t;

// Called for every receiver-report block about the session: the member with its previous
// block, the new block (which the callback may change), the wall-clock time on the NTP epoch
// and the RTSP connection of an interleaved report (null for UDP).
typedef void (*rtp_rr_callback_t)(struct rtp_session_list_item *item, struct source_item *member,
                                  struct rtcp_cnv_rr *rr, rtcp_ntp_time_t now,
                                  struct rtsp_srv_session *rtsp_session);

// The worst figures among the members' last reports of one registered session (largest
// backlog, RTT and fraction lost, each at the member's own report), kept next to those of the
// other sessions so that the rate adaptation weighs a report against every receiver of the
// media by reading one small record per session, without taking their member locks. `item`
// and `media` change only under rtp_sessions_sm4 (registration). The figures are written by
// the session's owner with its src_mutex held; `seq` is odd while it writes. `valid` 0: not
// kept (yet); readers take the member table itself.
struct rtp_rr_worst {
    struct rtp_session_list_item *item;
    const struct rtp_media *media;
    u_int32 seq;
    u_int32 valid;
    u_int32 delay;
    u_int32 fraction;
    u_int32 rtt_sec;
    u_int32 rtt_usec;
};

typedef struct rtp_session {
    u_int32 ssrc;  // in the byte order it is written in (copied without conversion)
    char name[128];
    int socket_rtp;
    int socket_rtcp;
    int socket_rtcp_out;
    union {
        struct sockaddr_in6 rtp_endpoint;
        struct sockaddr_in rtp_endpoint4;
    };
    union {
        struct sockaddr_in6 rtcp_endpoint;
        struct sockaddr_in rtcp_endpoint4;
    };
    // 1: RTCP port learned from the client; 2: RTP port learned; 4: a datagram from the
    // client's host came to the RTP socket (its port learned or confirmed)
    int endpoint_flags;
    // Datagrams that reached the session's sockets from another host than its client and
    // were dropped unread; the session's owner thread counts them.
    u_int32 foreign_datagrams;
    // The sequence number of the last Full Intra Request for this stream plus 1 (0: none
    // yet), so that a repeated request is not taken twice. RTCP reader only.
    unsigned int last_fir_seq;
    unsigned char channel_rtp;
    unsigned char channel_rtcp;
    u_int16 seq;
    struct source_item *sources;  // RTCP member table, guarded by src_mutex
    pthread_mutex_t src_mutex;    // recursive (mt_init)
    int need_key_frame;
    // RTCP sender state; every time is on the NTP epoch
    rtcp_ntp_time_t tp;
    u_int32 tp_rtp;
    int64_t tc;  // seconds
    int64_t tn;  // seconds; 0: no report scheduled yet
    int pmembers;
    int members;
    int senders;
    int rtcp_bw;
    int we_sent;
    int avg_rtcp_size;
    int initial;
    rtcp_ntp_time_t tv_rtp;
    u_int32 t_rtp;
    double T;
    u_int32 n_rtp_pkt;
    u_int32 last_n_rtp_pkt;
    u_int32 rtp_size;
    u_int32 last_rtp_size;
    rtp_rr_callback_t rr_callback;
    // The registry's summary of this session's receivers while it is registered, else null;
    // written by the session's owner (rtcp), read by the rate adaptation of other sessions.
    struct rtp_rr_worst *rr_worst;
    // The session's own numbering: its packets carry the track's sequence number and timestamp
    // plus these offsets. PLAY announces in RTP-Info the sequence number and RTP time the
    // session's next first packet will carry (rtp_info_pending 1); the fan-out sets the offsets
    // from that packet so that it carries them. All guarded by rtp_sessions_sm4.
    u_int16 seq_offset;
    u_int32 ts_offset;
    int rtp_info_pending;
    u_int16 rtp_info_seq;
    u_int32 rtp_info_time;
} rtp_session_t;

struct rtp_async_data_s {
    i_ring_buffer_t buffer;  // queued interleaved frames; no storage until the first is queued
    size_t capacity;         // size of the storage allocated then; 0: nothing is ever queued
    int error_log_flag;      // 1 after "no room" (or no memory) was logged in this episode
    // Bytes of the head record already on the wire: a direct write that the socket cut
    // part-way leaves the frame's record at the head of the empty queue with this many of its
    // bytes sent (rtp_async.h). 0 otherwise. Guarded by rtp_sessions_sm4 like the ring.
    size_t head_sent;
};

typedef struct rtp_session_list_item {
    rtp_session_t session;  // first: an item pointer is also a session pointer
    struct rtp_media *media;
    struct rtsp_session_list_item *rtsp_owner;  // null for preconfigured sessions
    struct rtp_session_list_item *next;         // registry link
    struct rtp_session_list_item *track_next;   // next registered session of the same media
    struct rtp_async_data_s rtp_async_data;
    int rtp_async_full_frame;
    // Holders and players; both change only under rtp_sessions_sm4.
    unsigned int ref_count;
    bool sactive;
    unsigned int acount;
    // Identity of a preconfigured session (rtp_init_session), non-zero and never reused; 0 for
    // the sessions of SETUP. Set before the item is registered, read under rtp_sessions_sm4.
    int preconf_id;
    // ZMR_RTSP_TRANSPORT_* slot of the track's session counts this item is counted in while
    // registered; set by the registry under rtp_sessions_sm4.
    int stats_transport;
} rtp_session_list_item_t;

#ifdef __cplusplus
}
#endif

#endif
