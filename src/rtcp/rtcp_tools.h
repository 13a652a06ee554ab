// RTCP of the RTP sessions (RFC 3550 6): sender reports with SDES and BYE and their schedule,
// reception and validation of compound packets, the member table, and rate adaptation from
// receiver reports.
//
// Locking. A session's member table (`sources` and every member in it) is guarded by the
// session's recursive `src_mutex`; only the session's owner thread (its connection thread or
// preconfigured-session thread) adds, changes or frees members, other threads only read under
// the mutex. The sender counters and `seq` are written by the RTP fan-out under
// rtp_sessions_sm4: reports read them under that lock (or with relaxed atomic loads where the
// writer stores atomically). Order: rtp_sessions_sm4 first, then one session's src_mutex at a
// time; no function here is called with either held, and the report callback and the bit-rate
// hooks run with neither held.
#ifndef ZMR_RTCP_RTCP_TOOLS_H
#define ZMR_RTCP_RTCP_TOOLS_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "core/rtp.h"
#include "core/rtsp.h"
#include "rtcp/rtcp_send_stat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u_int8;

// Offset between the Unix epoch and the NTP epoch (1900-01-01), in seconds.
#define RTCP_NTP_EPOCH_OFFSET INT64_C(2208988800)

// RTCP packet types (RFC 3550 12.1).
typedef enum {
    RTCP_SR = 200,
    RTCP_RR = 201,
    RTCP_SDES = 202,
    RTCP_BYE = 203,
    RTCP_APP = 204,
    RTCP_PSFB = 206  // payload-specific feedback (RFC 4585 6.1)
} rtcp_type_t;

// SDES item types (RFC 3550 12.2).
typedef enum {
    RTCP_SDES_END = 0,
    RTCP_SDES_CNAME = 1,
    RTCP_SDES_NAME = 2,
    RTCP_SDES_EMAIL = 3,
    RTCP_SDES_PHONE = 4,
    RTCP_SDES_LOC = 5,
    RTCP_SDES_TOOL = 6,
    RTCP_SDES_NOTE = 7,
    RTCP_SDES_PRIV = 8
} rtcp_sdes_type_t;

// One receiver-report block about our SSRC, in host order, with the values derived from it.
typedef struct rtcp_cnv_rr {
    unsigned char fraction;  // fraction lost, in 1/256
    int lost;                // cumulative packets lost (24-bit field sign-extended)
    u_int32 last_seq;        // extended highest sequence number received
    u_int32 jitter;          // interarrival jitter, RTP timestamp units
    u_int32 lsr;             // middle 32 bits of the NTP time of our last SR, as received
    u_int32 dlsr;            // delay since that SR, 1/65536 s
    struct timeval rtt;      // round-trip time from LSR and DLSR; zero when not computable
    u_int16 curr_seq;        // the session's sequence number when the block was processed
    int avg_delay;           // smoothed backlog in packets, set by the report callback
} rtcp_cnv_rr_t;

// One remote source (member) of an RTP session, in the session's `sources` list, newest
// first. Allocated zero-filled on first sight of its SSRC; owned and freed by the session.
typedef struct source_item {
    u_int32 ssrc;               // as it stands in the packet (network byte order)
    struct source_item *next;
    time_t time2delete;         // 0: never expires; else Unix seconds after which it goes
    rtcp_cnv_rr_t rr;           // the last report block this member sent about us
} source_item_t;

// ---- Sender side (rtcp_sender.cpp) ----

// Puts the whole record into its initial RTCP state, freeing the member table: every byte
// but src_mutex (which must be initialised) is cleared, then the RTCP defaults are set, the
// name (at most 127 characters) is copied when given and rr_callback stored.
void rtcp_clean_stat(rtp_session_t *rtcp_stat, const char *name, rtp_rr_callback_t rr_callback);

// The report schedule (RFC 3550 6.3, in whole seconds). Returns 1 when a report is due now
// (and schedules the next one), else 0; *interval (when given) receives the seconds after
// which to ask again. Called by the session's owner thread.
int rtcp_calc_next_time(rtp_session_t *rtcp_stat, time_t *interval);

// Builds the compound SR + SDES (+ BYE when bye is non-zero) and sends it by UDP to
// rtcp_endpoint, or as an interleaved frame when the owning connection is interleaved. Without
// bye, a report is suppressed while no media flows. Called by the session's owner thread.
void rtcp_send_sr_pkt(rtp_session_list_item_t *rtcp_si, const int bye);

// Writes one SDES chunk at b: src (network order), argc items (lengths clamped to 255) and the
// terminating zero bytes up to the next 4-byte boundary from b. Returns the end of the chunk.
char *rtcp_write_sdes(char *b, u_int32 src, int argc, rtcp_sdes_type_t *type, char **value,
                      int *length);

// ---- Time helpers (rtcp_time.cpp) ----

// Times on the NTP epoch are rtcp_ntp_time_t (64-bit seconds, see rtp.h); durations that
// fit a time_t on every target (round-trip times) stay struct timeval.

// result := x - y, microseconds normalised; -1 when x < y, 0 when equal, 1 when x > y.
int timeval_subtract(rtcp_ntp_time_t *result, const rtcp_ntp_time_t *x, const rtcp_ntp_time_t *y);
// The 64-bit NTP form of an NTP-epoch time, both words in network order; the fraction is
// microseconds * 2^32 / 10^6, truncated. The
// seconds word is the seconds modulo 2^32 (the NTP era wraps in 2036).
void timeval_2_ntp(const rtcp_ntp_time_t *from, u_int32 *ntp_sec, u_int32 *ntp_frac);
// Middle 32 bits (host order) of the NTP time given as two network-order words.
void ntp_2_32bit(u_int32 *ntp32, const u_int32 ntp_sec, const u_int32 ntp_frac);
// diff := x - y of two middle-32-bit NTP values; -1 when x < y, 0 when equal, 1 when x > y.
int ntp32_subtract(struct timeval *diff, const u_int32 x, const u_int32 y);

// The clock every RTCP decision reads: the Unix wall-clock time, gettimeofday() unless a test
// installed its own source. Any thread.
void rtcp_get_time(struct timeval *tv);
// Tests only: installs the clock source; null restores gettimeofday().
void rtcp_set_clock(void (*fn)(struct timeval *tv));
// The same clock on the NTP epoch, in 64-bit seconds. Any thread.
rtcp_ntp_time_t rtcp_ntp_now(void);
// The random source of the report interval: Random() unless a test installed its own.
long rtcp_random(void);
// Tests only: installs the random source (values 0 to 2^31 - 1); null restores Random().
void rtcp_set_random(long (*fn)(void));

// ---- Receiver side (rtcp_receiver.cpp) ----

// Result of rtcp_read_packet for a datagram from another host than the session's peer.
#define RTCP_FOREIGN_SOURCE (-8)

// Reads one datagram (at most 1024 bytes, without waiting) from socket_rtcp, learns the
// client's RTCP port once, and processes it. A unicast session takes datagrams only from its
// peer's host (the address of rtcp_endpoint): others are dropped unread and counted in
// foreign_datagrams, and the result is RTCP_FOREIGN_SOURCE. Otherwise returns the rtcp_parse
// result, the negative receive result, or 0 for a zero-byte read. Called by the session's
// owner thread when socket_rtcp is readable.
int rtcp_read_packet(rtp_session_list_item_t *rtp_s);

// Processes one compound packet (rtsp_session: the connection of an interleaved frame, null
// for UDP). 0 when processed, -1 without a session, -7 when the packet is not valid RTCP.
// Called by the session's owner thread only: it adds and expires members, and the report
// callback reads the reporting member without the lock.
int rtcp_parse(rtp_session_list_item_t *rtp_s, rtsp_srv_session_t *rtsp_session,
               const u_int8 *pkt, const unsigned int pkt_size);

// Validity of a compound packet (RFC 3550 A.2): 0 valid, -1 invalid.
int rtcp_format_check(const u_int8 *pkt, const unsigned int pkt_size);

// Handlers of one packet of a compound; pkt_len is the packet's byte count from its length
// field, and every read stays inside it.
void rtcp_read_rr(rtp_session_list_item_t *rtp_s, rtsp_srv_session_t *rtsp_session,
                  const u_int8 *pkt, unsigned int pkt_len);
void rtcp_read_sdes(rtp_session_list_item_t *rtp_s, const u_int8 *pkt, unsigned int pkt_len);
void rtcp_read_bye(rtp_session_list_item_t *rtp_s, const u_int8 *pkt, unsigned int pkt_len);

// Looks a member up under src_mutex; inserts a zero-filled one at the head when it is absent
// and key2insert is non-zero. Null when absent (or when it cannot be added).
source_item_t *find_member(rtp_session_t *rtcp_stat, u_int32 src, int key2insert);

// Logs one SDES item at debug level (items are not stored).
void member_sdes(source_item_t *s, u_int8 type, const char *data, u_int8 length);

// Removes the members whose time2delete has passed. Called by the owner thread.
void clean_member_list(rtp_session_t *rtcp_stat);

// Most members a session keeps; SSRCs beyond it are not added.
#define RTCP_MAX_MEMBERS 256

// ---- Rate adaptation (rtcp_rate.cpp) ----

// The report callback of sessions set up by SETUP: combines the report with the last reports
// of all receivers of the same media and asks the media's bit-rate hooks for a change. Takes
// rtp_sessions_sm4, then one session's src_mutex at a time; the hooks run after both are
// released. `now` is wall-clock time on the NTP epoch.
void rtcp_analyze_rr(rtp_session_list_item_t *rtp_s, source_item_t *curr, rtcp_cnv_rr_t *rr,
                     rtcp_ntp_time_t now, rtsp_srv_session_t *rtsp_session);

// The line through (arg_min, val_min) and (arg_max, val_max) at arg, truncated toward zero
// (and kept inside the range of int); val_min when arg_max equals arg_min.
int CalcLinearValue(const int arg, const int arg_min, const int arg_max, const int val_min,
                    const int val_max);

#ifdef __cplusplus
}
#endif

#endif
