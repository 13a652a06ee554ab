// A small RTSP client layer used from the server side for the audio backchannel: SDP
// description records, the client and stream-session objects, RTP header parsing (RFC 3550
// 5.1), the bounded packet queue of interleaved reception and the receiving threads (UDP RTP
// and RTCP, interleaved). The server creates the objects, binds them to a socket pair or to
// an interleaved channel and feeds them; the threads hand every payload to `DataRecv`.
#ifndef ZMR_RTSP_CLIENT_RTSP_CLIENT_H
#define ZMR_RTSP_CLIENT_RTSP_CLIENT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/FromWin.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZMR_BOOL_DEFINED
#define ZMR_BOOL_DEFINED
typedef int BOOL;
#endif

// ---- SDP description --------------------------------------------------------------------

// Format codes of a described stream (`sub_type`). They equal the backchannel format flags
// of the public header, so the host can compare them with what it enabled.
#define RTSP_SUBTYPE_UNKNOWN 0
#define RTSP_SUBTYPE_AAC 0x01
#define RTSP_SUBTYPE_G711 0x10

#define SDP_MAX_STREAMS 4
#define SDP_MAX_TEXT 4096  // longer descriptions are refused

// One "m=" section (RFC 4566 5.14) with the attributes the receiver needs.
typedef struct sdp_stream {
    char media[16];        // "audio", "video", ...
    int port;              // the m= port
    int payload_type;      // the first format of the m= line; -1 when it is not a number
    char encoding[32];     // a=rtpmap encoding name, or "PCMU" for static type 0 without one
    unsigned int clock_rate;
    unsigned int channels;
    char control[64];      // a=control value
    int sendonly;          // a=sendonly
    unsigned int config;   // a=fmtp "config=" (hexadecimal) of MPEG4-GENERIC
    int sub_type;          // RTSP_SUBTYPE_*
} sdp_stream_t, *psdp_stream_t;

typedef struct sdp_desc {
    sdp_stream_t stream[SDP_MAX_STREAMS];
    int stream_count;
} sdp_desc_t, *psdp_desc_t;

// Parses `text` (at most `size` bytes, no terminator needed) into *desc without allocating.
// Lines end with CRLF or LF; unknown lines are skipped; sections beyond SDP_MAX_STREAMS are
// ignored. Returns the number of streams (0 or more), or -1 for a null argument or a text
// longer than SDP_MAX_TEXT.
int sdp_desc_parse_text(const char *text, size_t size, sdp_desc_t *desc);
// The parsed description of the NUL-terminated `text`, allocated; null when `text` is null,
// too long or memory runs out. A description may hold no stream.
psdp_desc_t sdp_desc_parse(const char *text);
void sdp_desc_free(psdp_desc_t desc);

// ---- RTP header -------------------------------------------------------------------------

typedef struct rtp_header_info {
    uint8_t version;
    uint8_t padding;     // the P bit
    uint8_t extension;   // the X bit
    uint8_t csrc_count;
    uint8_t marker;
    uint8_t payload_type;
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t csrc[15];
    uint16_t extension_profile;  // when extension is set
    uint16_t extension_words;    // length of the extension in 32-bit words
    size_t payload_offset;       // first payload byte
    size_t payload_size;         // payload without padding
} rtp_header_info_t;

// Parses the RTP header (RFC 3550 5.1, 5.3.1) of the packet in p[0 .. size). Returns 0 and
// fills *h, or -1 when the packet is not RTP version 2 or its CSRC list, extension or padding
// run past its end.
int rtp_parse_header(const uint8_t *p, size_t size, rtp_header_info_t *h);

// ---- bounded packet queue ---------------------------------------------------------------

#define RTSP_QUEUE_PACKETS 32
#define RTSP_QUEUE_BYTES 65536
#define RTSP_MAX_PACKET 8192  // the largest interleaved frame the server hands over

// Packets in arrival order over fixed storage; no lock of its own (the client object's
// `cs_recv` guards it). When a packet does not fit (32 packets, or not enough bytes) the
// oldest ones are dropped and counted.
typedef struct rtsp_packet_queue {
    uint8_t *storage;  // RTSP_QUEUE_BYTES, allocated by rtsp_packet_queue_init
    uint32_t offset[RTSP_QUEUE_PACKETS];
    uint32_t length[RTSP_QUEUE_PACKETS];
    unsigned int first;  // index of the oldest packet
    unsigned int count;
    uint32_t dropped;    // packets dropped to make room
} rtsp_packet_queue_t;

int rtsp_packet_queue_init(rtsp_packet_queue_t *q);  // 0, or -1 without memory
void rtsp_packet_queue_free(rtsp_packet_queue_t *q);
// Appends a packet of 1 .. RTSP_MAX_PACKET bytes; returns the number of older packets dropped
// for it, or -1 (nothing changed) for an empty or oversized packet.
int rtsp_packet_queue_push(rtsp_packet_queue_t *q, const void *data, size_t size);
// Moves the oldest packet into buf (room size); returns its length, 0 when the queue is empty,
// -1 when buf is too small (the packet is dropped and counted).
int rtsp_packet_queue_pop(rtsp_packet_queue_t *q, void *buf, size_t size);

// ---- client and stream-session objects --------------------------------------------------

typedef enum { mode_RTP_AVP = 0, mode_RTP_TCP = 1 } rts_mode_t;

// Connection parameters of a client object.
typedef struct rtsp_param {
    char url[1024];          // here: the peer's address text
    int trans_mode;
    int connection_mode;     // 0 UDP, 1 interleaved
    int connection_timeout;  // seconds
} rtsp_param_t, *prtsp_param_t;

typedef struct rtsp_time {
    double npt_start;
    double npt_end;
} rtsp_time_t, *prtsp_time_t;

// Called for every received payload with (client object, user data, the described stream,
// payload, its size, RTP timestamp, NTP time (0: no sender report yet), timestamp step
// from the previous packet, whether RTCP was seen, flags (bit 0: marker), packet number).
typedef int (*rtsp_data_recv_t)(void *inst, void *user_data, psdp_stream_t media, char *pbdata,
                                int sdata, unsigned int timestamp, unsigned long long ntp,
                                int deltats, BOOL bHaveRTCP, unsigned long dwFlags,
                                int pack_number);

// Stream parameters of a stream session.
typedef struct rtsp_stream_param {
    rts_mode_t mode;
    int client_port;  // UDP: in, the port asked for (0: a random even port); out, the bound one
    int interleaved;  // out: the channel reported
    int i_multicast;
    int ttl;
    void *session;
    rtsp_data_recv_t data_recv;
    void *user_data;
    // UDP: the ports the peer named for its RTP and RTCP, which its datagrams must come from;
    // 0 takes the port of the first datagram from the peer's address.
    uint16_t peer_rtp_port;
    uint16_t peer_rtcp_port;
} rtsp_stream_param_t, *prtsp_stream_param_t;

typedef struct rtsp_translator {
    uint32_t ssrc;
    // The SSRC of the peer's stream, taken from its first accepted packet (peer_ssrc_known
    // then 1); packets with another one are not the peer's stream. Receiving thread only.
    uint32_t peer_ssrc;
    int peer_ssrc_known;
    int InitBaseSeq;          // set once the first packet's sequence number is known
    uint16_t base_seq;
    uint16_t max_seq;
    uint32_t last_timestamp;
    uint64_t LastNtpTime;     // 64-bit NTP time of the last sender report (0: none)
    uint32_t LastSRRtpTs;
} rtsp_translator_t;

// Counters of a stream session; written by its receiving threads, read by anyone
// (atomic access).
typedef struct rtsp_stream_counters {
    uint32_t delivered;  // payloads handed to DataRecv
    uint32_t foreign;    // not the peer's stream: another address or port, payload type or SSRC
    uint32_t malformed;  // not RTP, or too long
    uint32_t rtcp;       // RTCP datagrams read
} rtsp_stream_counters_t;

struct rtsp_session;

// Client object. Created by the backchannel; reference-counted, because a receiving thread
// that outlives the bounded join of unbinding keeps the objects it uses until it ends.
typedef struct rtsp_client {
    int sock_tcp;
    char *server_name;      // private copy of in_param.url
    rtsp_param_t in_param;
    // cs_recv guards recv_queue and the reset of hEventRecv; taken alone, never while a
    // callback runs. cs_send and cs_request are kept for the layer's request side.
    CRITICAL_SECTION cs_recv;
    CRITICAL_SECTION cs_send;
    CRITICAL_SECTION cs_request;
    psdp_desc_t describe;
    HANDLE hRtsp;           // interleaved receiving thread
    HANDLE hEventRecv;      // manual reset; set while recv_queue holds packets
    HANDLE hEventResp;
    HANDLE hEventResp2;
    rtsp_packet_queue_t recv_queue;
    int bContinue;          // atomic; cleared to stop hRtsp
    int status;
    int refs;               // atomic: the owner's reference and one per running thread
    struct sockaddr_in6 peer;  // the only sender accepted (IPv4 in mapped form); family 0: any
    struct rtsp_session *session;  // the stream session bound to this client
} rtsp_client_t;

// Stream-session object: one received stream of a client object.
typedef struct rtsp_session {
    int started;            // atomic; cleared to stop hDatRcv and hRtcp
    int sock_dat;           // UDP RTP socket, -1 for interleaved
    int sock_rtcp;          // UDP RTCP socket, -1 for interleaved
    rtsp_stream_param_t stream_param;
    rtsp_data_recv_t DataRecv;
    psdp_stream_t stream;   // the first stream of the owner's description
    rtsp_client_t *owner;
    rtsp_translator_t translator;
    HANDLE hDatRcv;
    HANDLE hRtcp;
    int rtp_chnl;
    int status;             // RTSP_STREAM_BOUND, _PLAYED, _UNBOUND
    int packet;
    int discontinuity;
    int b_buff_len;
    // The peer's RTP port: as named in the stream parameters, else learned from the first
    // accepted RTP datagram (atomic)
    uint16_t peer_rtp_port;
    uint16_t peer_rtcp_port;  // the same for RTCP
    rtsp_stream_counters_t counters;
} rtsp_session_t, *PSTM;

#define RTSP_STREAM_BOUND (-12)
#define RTSP_STREAM_UNBOUND (-13)
#define RTSP_STREAM_PLAYED (-14)

// Per-thread join bound of unbinding, in milliseconds, shared by all threads of one unbind.
#define RTSP_CLIENT_JOIN_MS 1000

// Allocates a client object for `param` with `describe` parsed from `sdp`; the peer address
// is read from param->url (IPv4 or IPv6 text; anything else accepts every sender). Returns
// null without memory. One reference, the caller's.
rtsp_client_t *rtsp_client_new(const rtsp_param_t *param, const char *sdp);
// Creates the stream session of `client` for *psparam: for UDP a socket pair on the port
// asked for (or random even ports), the receiving threads started; for interleaved the
// queue, the event and the interleaved thread. Returns the session, or null (nothing left
// behind) when the description has no stream or a resource is missing.
rtsp_session_t *rtsp_client_bind(rtsp_client_t *client, prtsp_stream_param_t psparam,
                                 uint32_t ssrc);
// Stops the receiving threads (flags, event, socket shutdown), waits for them up to
// RTSP_CLIENT_JOIN_MS in all and drops the owner's reference: the objects are released now,
// or by the last thread when one did not end in time. Returns the number of threads that
// were still running after the wait.
int rtsp_client_unbind(rtsp_client_t *client);
// Queues one interleaved packet for the interleaved thread and wakes it; returns the number
// of older packets dropped for it, or -1 when the packet was refused.
int rtsp_client_queue_packet(rtsp_client_t *client, const void *data, size_t size);

// Receiving threads (started through rtsp_create_thread, type RTSP_THR_CLNT).
int RTPThread(void *arg);           // arg: rtsp_session_t*
int RTCPThread(void *arg);          // arg: rtsp_session_t*
int BackRecvRTSPThread(void *arg);  // arg: rtsp_client_t*

// Process-wide sums of all stream sessions, for diagnostics and tests (atomic reads).
typedef struct rtsp_client_totals {
    uint32_t delivered;
    uint32_t foreign;
    uint32_t malformed;
    uint32_t queue_dropped;
} rtsp_client_totals_t;
void rtsp_client_get_totals(rtsp_client_totals_t *totals);
// Counts a packet of `session` that its transport refused before it reached the session (an
// interleaved frame too long for the connection's buffer) as malformed.
void rtsp_client_count_malformed(rtsp_session_t *session);

// Diagnostics of the layer: level 0 errors, higher levels debug details.
void rtsp_debug(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}

namespace zmr {
// Reads the decimal digits at [p, end) as a number of at most `max` into *value; returns the
// position behind them, or null when there is no digit or the number exceeds `max`. (Written
// out: the std::from_chars instances would appear among the shared library's exports.)
const char *read_decimal(const char *p, const char *end, unsigned long max, unsigned long *value);
}  // namespace zmr
#endif

#endif
