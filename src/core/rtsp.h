// Records every subsystem shares: published streams and their tracks, RTSP sessions,
// the receive progress of a connection and the connection states.
#ifndef ZMR_CORE_RTSP_H
#define ZMR_CORE_RTSP_H

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>

#include "core/rtp.h"
#include "core/rtsp_stats.h"
#include "runtime/FromWin.h"
#include "runtime/log_limit.h"

#ifdef __cplusplus
extern "C" {
#endif

// Logging name of the server modules (printed as the default name).
#define RTSP_LOG_NAME NULL

typedef enum { Media_Type_Video = 0, Media_Type_Audio = 1, Media_Type_Event = 2 } media_type_t;

// Packet counters shared by all sessions of a track.
typedef struct {
    int packno;
    uint16_t pack_size;
    uint16_t seq;  // the track's current RTP sequence number
    unsigned long bit_rate;
} rtp_media_data_t;

typedef int (*rtp_build_sdp_t)(char *buf, size_t size, void *ctx, int port);
typedef int (*rtp_build_payload_data_list_t)(struct iovec *iov, int count, char *buf, size_t size,
                                             int flags, void *ctx);
typedef int (*rtp_change_bit_rate_t)(int bitrate, void *ctx);
typedef int (*rtp_current_bit_rate_t)(void *ctx);
typedef void (*rtp_session_list_changed_t)(const char *media_name, int n_session, void *ctx);

// One track of a published stream.
typedef struct rtp_media {
    const char *track_name;  // "trackID=0", "trackID=1", "events"; null while absent
    media_type_t track_type;
    uint32_t timescale;
    uint32_t max_bit_rate;
    uint32_t min_bit_rate;
    uint8_t payload;
    union {
        struct sockaddr_in destination;
        struct sockaddr_in6 destination_6;
        struct sockaddr_storage destination_;
    };
    // Sequence word of the destination: odd while a reconfiguration rewrites it
    // (rtp_media_store_destination, rtp_media_load_destination).
    uint32_t destination_seq;
    uint8_t mcast_ttl;
    rtp_build_sdp_t build_sdp;
    void *build_sdp_ctx;  // channel index
    rtp_build_payload_data_list_t build_payload_data_list;
    void *build_payload_data_list_ctx;
    rtcp_ntp_time_t tv_start;
    rtp_change_bit_rate_t change_bit_rate;
    rtp_current_bit_rate_t current_bit_rate;
    void *bit_rate_ctx;  // channel index
    rtp_session_list_changed_t session_list_changed;
    void *session_list_changed_ctx;  // channel index
    uint32_t delay;
    struct timeval rtt;
    rtcp_ntp_time_t last_br_change;  // NTP epoch
    uint32_t rtp_time;
    size_t async_buffer_size;
    rtp_media_data_t data;
    int disabled;  // 1 while the channel is reconfigured; playing connections close
    // RTP clock reference (rtp/rtp_clock.h): the RTP time of the last frame and the monotonic
    // millisecond it came at, behind a sequence counter that is odd during a write and 0
    // before the first frame.
    uint32_t clock_ref_seq;
    uint32_t clock_ref_rtp;
    uint32_t clock_ref_ms;
    rtp_media_stats_t stats;  // the track's part of the channel statistics (core/rtsp_stats.h)
} rtp_media_t;

typedef int (*rtsp_build_stream_sdp_t)(char *buf, size_t size, void *ctx);

// One published stream (one per channel); the array ends with an entry whose url is null.
typedef struct rtsp_url {
    char *url;                  // owned copy of the channel name (the URL path)
    const char *sdp_sess_desc;  // session-level SDP template
    rtsp_build_stream_sdp_t build_sdp;
    void *build_sdp_ctx;  // channel index
    int id;
    int version;
    rtp_media_t *media;
    unsigned int media_count;
    // Raised (atomically) by every reconfiguration that changed the stream's tracks; a
    // connection that described an older one is closed.
    unsigned int generation;
} rtsp_url_t;

// 1 while one of the stream's tracks carries the `disabled` mark of a reconfiguration in
// progress: its clients are being closed, and SETUP and PLAY are refused meanwhile.
static inline int rtsp_url_reconfiguring(const rtsp_url_t *url) {
    if (url == NULL || url->media == NULL) return 0;
    for (unsigned int i = 0; i < url->media_count; ++i)
        if (__atomic_load_n(&url->media[i].disabled, __ATOMIC_RELAXED) != 0) return 1;
    return 0;
}

// Bytes of a track destination that are copied: enough for an IPv6 socket address, in
// whole 32-bit words.
#define RTP_MEDIA_DESTINATION_WORDS 8

// A reconfiguration rewrites a track's destination while a SETUP that passed the
// reconfiguring check just before the marks may read it. The writer (one at a time: it holds
// the channel lock, or runs before the server starts) makes destination_seq odd, stores the
// words and makes it even again; a reader copies the words and starts again while the word
// was odd or has moved, so that it never sees half of each address. Every word moves
// atomically.
static inline void rtp_media_store_destination(rtp_media_t *m, const void *src) {
    uint32_t words[RTP_MEDIA_DESTINATION_WORDS];
    memcpy(words, src, sizeof words);
    uint32_t *to = (uint32_t *)(void *)&m->destination_;
    const uint32_t seq = __atomic_load_n(&m->destination_seq, __ATOMIC_RELAXED);
    __atomic_store_n(&m->destination_seq, seq + 1, __ATOMIC_RELAXED);
    // Release order on every word: a reader that loads a new word also sees the odd count
    // stored before it.
    for (unsigned int i = 0; i < RTP_MEDIA_DESTINATION_WORDS; ++i) __atomic_store_n(&to[i], words[i], __ATOMIC_RELEASE);
    __atomic_store_n(&m->destination_seq, seq + 2, __ATOMIC_RELEASE);
}

// Copies the destination into out (the rest of out zero-filled).
static inline void rtp_media_load_destination(const rtp_media_t *m, struct sockaddr_storage *out) {
    const uint32_t *from = (const uint32_t *)(const void *)&m->destination_;
    uint32_t words[RTP_MEDIA_DESTINATION_WORDS];
    for (;;) {
        const uint32_t before = __atomic_load_n(&m->destination_seq, __ATOMIC_ACQUIRE);
        // Acquire order on every word keeps the second look at the count behind the words.
        for (unsigned int i = 0; i < RTP_MEDIA_DESTINATION_WORDS; ++i) words[i] = __atomic_load_n(&from[i], __ATOMIC_ACQUIRE);
        if ((before & 1U) == 0 && __atomic_load_n(&m->destination_seq, __ATOMIC_RELAXED) == before) break;
    }
    memset(out, 0, sizeof *out);
    memcpy(out, words, sizeof words);
}

// Backchannel state of a connection; zero when the connection starts.
typedef struct {
    int port_udp;
    u_int32 ssrc;
    int id;
    void *client_session;
    void *backchannel_stream;
    char sdp[512];
    HANDLE hEventRecv;
    int tcp_chnl_num;
    int tcp_rtcp_chnl_num;  // interleaved channel of the client's RTCP for the backchannel
    // UDP: the client's RTP and RTCP ports of its SETUP; its talk must come from them
    int client_rtp_port;
    int client_rtcp_port;
} rtsp_backchannel_t;

// video_gate values
#define RTSP_VIDEO_GATE_NONE 0     // no video set up: every track starts on its own
#define RTSP_VIDEO_GATE_WAITING 1  // video set up, its first key frame not sent yet
#define RTSP_VIDEO_GATE_OPEN 2     // video has started; the other tracks follow

// request_done values
#define RTSP_PROGRESS_NONE 0      // no request answered yet
#define RTSP_PROGRESS_OPTIONS 1   // only OPTIONS (and replies to nothing else) answered
#define RTSP_PROGRESS_DESCRIBED 2 // a request beyond OPTIONS was answered

// connection_mode bits
#define RTSP_CONN_MODE_INTERLEAVED 1
#define RTSP_CONN_MODE_MULTICAST 2
#define RTSP_CONN_MODE_TUNNEL 4

typedef union {
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
} rtsp_sockaddr_t;

// One RTSP session: a client connection, or the two connections of an HTTP tunnel.
typedef struct rtsp_srv_session {
    int session_id;  // names the session in log lines ("RTSP session %i")
    // The Session header's identifier (RFC 2326 12.37): 64 random bits as 16 hexadecimal
    // digits, set at creation and never changed.
    char session_token[17];
    int interface_socket;  // requests come from here; -1 when none. The server thread may set
                           // it for a running tunnel whose POST side reopens (plain store).
    int data_socket;       // tunnel GET connection; -1 for a plain connection
#if ZMR_TLS
    // 1 when the connection arrived encrypted: its sockets carry TLS whose state each
    // descriptor has in tls/tls_conn.h, through which its reads and writes go.
    int tls;
#endif
    int rtsp_session_started;
    // Start of the connection's tracks: with video set up, the other tracks wait until the
    // video's first key-frame packet went out (RTSP_VIDEO_GATE_*). Set by PLAY and opened by
    // the fan-out, both under rtp_sessions_sm4.
    int video_gate;
    // When the video gate opened (rtp_clock_ms), under the same lock: the other tracks'
    // RTP-Info times stand for that moment.
    uint32_t video_gate_open_ms;
    // The moment of the last PLAY (zmr_keyframe_now_ms) while play_pending is 1, that is
    // until the first packet after it went out; the fan-out then reports the delay for the
    // statistics. Both written under rtp_sessions_sm4.
    int play_pending;
    uint32_t play_ms;
    time_t last_cmd_time;  // written by the connection thread, read by admission (atomic)
    union {
        rtsp_sockaddr_t server;
        rtsp_sockaddr_t server_;
    };
    union {
        rtsp_sockaddr_t client;
        rtsp_sockaddr_t client_;
    };
    int connection_mode;
    char cookie[128];
    struct rtp_session_list_item **rtp_si;
    unsigned int rtp_si_size;
    int encoded_pos;
    int decoded_pos;
    char encoded_buffer[9];
    char decoded_buffer[33];
    int auth_mode;
    char nonce[33];
    char realm[33];
    int auth_failures;  // failed attempts with credentials on this connection
    int backchannel_init;
    int recv_backchannel_started;
    rtsp_backchannel_t backchannel_params;
    int tcp_socket;
    int tcp_send_error_count;  // maintained by the frame threads (atomic access)
    // The interleaved session whose queued head record a direct write cut part-way, null when
    // the stream is at a frame boundary. Set by a frame thread and cleared by whoever finishes
    // the record, both under the write lock: a writer that holds the lock finishes the record
    // (rtp_finish_cut_record) before it writes anything else, so that no message lands inside it.
    struct rtp_session_list_item *tcp_cut;
    // The connection thread's wake descriptor (core/rtsp_wake.h): a frame thread that starts
    // queueing packets in direct mode makes it readable, so that the queue goes out as soon as
    // the socket has room. Above 0 only (records start zero-filled; without it the connection
    // thread still looks twice a second). Written before the connection's sessions are
    // registered and after they left the registry; read by the frame threads under
    // rtp_sessions_sm4.
    int wake_fd;
    char addrinfo[128];
    char url[128];
    // One writer at a time on the data socket (rtsp_write_lock.h). Waited for only without
    // rtp_sessions_sm4 (which may be taken inside it); the frame threads, which hold that lock,
    // only try it.
    pthread_mutex_t write_lock;
    // Admission: set by the server thread when a new connection takes this session's place;
    // the connection thread then closes the session on its next pass. Atomic access.
    int evicted;
    // 1 from the session's first PLAY on; sessions that have played are never evicted.
    // Written by the connection thread, read by the server thread (atomic access).
    int ever_played;
    // How far the client got, for eviction (RTSP_PROGRESS_*): sessions without an answered
    // request go first, then those that never got past OPTIONS. Same access as ever_played.
    int request_done;
    // Monotonic milliseconds (truncated to 32 bits; compared by difference) of the admission
    // and of the last answered request: how long the session has waited for its client. Set
    // by the server thread before the connection thread starts, then by the connection
    // thread; read by admission (atomic access).
    uint32_t admitted_ms;
    uint32_t last_answer_ms;
    // Limits the log lines this client's packets cause; connection thread only.
    zm_log_limit_t log_limit;
    rtsp_conn_stats_t stats;  // the connection's statistics (core/rtsp_stats.h)
} rtsp_srv_session_t, *prtsp_srv_session_t;

// Registry node that owns a session.
typedef struct rtsp_session_list_item {
    rtsp_srv_session_t session;  // first
    HANDLE thread;               // null while the session has no thread (half-open tunnel)
    time_t creation_time;
    struct rtsp_session_list_item *next;
} rtsp_session_list_item_t;

typedef enum {
    RTSP_conn_idle = 0,
    RTSP_conn_opened = 1,
    RTSP_conn_prepared = 2,
    RTSP_conn_played = 3,
    RTSP_conn_closing = 4
} rtsp_connection_state_t;

typedef enum {
    rtsp_recv_none = 0,
    rtsp_recv_interleaved = 1,
    rtsp_recv_cmd_hdr = 2,
    rtsp_recv_cmd_body = 3,
    rtsp_recv_interleaved_hdr = 4,  // reading the 3 bytes behind an interleaved frame's '$'
    rtsp_recv_discard = 5           // skipping the rest of a too long frame or request body
} rtsp_recv_state;

typedef size_t recvlen_t;

// Receive progress of one connection; owned by the connection loop.
typedef struct {
    rtsp_recv_state state;
    size_t recv_size;
    size_t recv_packet_size;
    unsigned int recv_rtcp_channel;
    char *recv_cmd_body_ptr;
    size_t discard_size;  // bytes still to skip in rtsp_recv_discard
} rtsp_recv_param_t;

#define RTSP_RECV_BUFFER_SIZE 8192
#define RTSP_RESPONSE_BUFFER_SIZE 3072
#define RTSP_SDP_BUFFER_SIZE 2048

#ifdef __cplusplus
}
#endif

#endif
