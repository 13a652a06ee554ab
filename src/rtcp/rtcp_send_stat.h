// Sender statistics of an RTP session, updated after every RTP packet sent (RFC 3550 6.4.1
// packet and octet counts, 6.3 bandwidth and sender state).
#ifndef ZMR_RTCP_RTCP_SEND_STAT_H
#define ZMR_RTCP_RTCP_SEND_STAT_H

#include "core/rtp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called by the RTP fan-out (frame thread, rtp_sessions_sm4 held, so the writers of one session
// are serialised) after each packet delivered to the session. When rtp_timestamp is not 0 it
// records the packet's send time (wall clock on the NTP epoch) in tv_rtp and the timestamp in
// t_rtp; then we_sent := 1, rtcp_bw := bitrate * 128 / 16 (bitrate in 1024 bit/s units, 32-bit
// unsigned arithmetic: one sixteenth of the byte rate), n_rtp_pkt += 1, rtp_size += data_size.
// The session's owner thread reads these fields while it builds reports. Every field is
// written with a relaxed atomic store, so a reader may either take rtp_sessions_sm4 (held by
// every writer, which gives it one consistent set of values) or load the fields atomically
// (__atomic_load_n, __ATOMIC_RELAXED; a report may then mix values of neighbouring packets).
void rtcp_update_stat_after_send(rtp_session_t *rtcp_stat, const unsigned long bitrate, const u_int32 data_size,
                                 const u_int32 rtp_timestamp);

#ifdef __cplusplus
}
#endif

#endif
