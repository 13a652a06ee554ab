// Preconfigured RTP sessions: sessions without an RTSP connection of their own (started by the
// host, or the shared multicast session of a track), each with its own UDP socket pair, SSRC
// and a thread that runs its RTCP (RFC 3550 6) until its last holder lets go.
#ifndef ZMR_RTP_RTP_INIT_SESSION_H
#define ZMR_RTP_RTP_INIT_SESSION_H

#include <netinet/in.h>

#include "core/rtp.h"
#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates, registers and starts a session that sends to `dest`: RTP to its port rounded down
// to an even number P, RTCP to P + 1, from local sockets bound to the same two ports (joined to
// the group when `dest` is multicast). `dest` is typed as an IPv4 socket address but read as an
// IPv6 one (IPv4 destinations in IPv4-mapped form); a plain IPv4 socket address is accepted and
// converted to the mapped form. With a non-zero `sactive` the session plays at once (sactive
// and acount 1); otherwise it waits for a holder to raise acount. ref_count starts at 1: the
// caller's hold. Returns 0 and the session in *rtp_session (when given), -ENOMEM when the
// record cannot be allocated, -1 on any other failure (then nothing is left behind). Takes
// rtp_sessions_sm4; any thread.
//
// The session may end on its own thread as soon as the server stops; a caller that is not an
// RTSP connection must not touch *rtp_session after that.
int rtp_init_session(rtp_media_t *media, const struct sockaddr_in *dest, int sactive,
                     rtp_session_list_item_t **rtp_session);

// Host start: an active session of `media` (which must have a track_name) to `dest`, as
// rtp_init_session. Every call makes a new session. Returns 0 and its identity, a non-zero int
// that is never reused while the process runs, in *id (when given); -EINVAL for a missing media
// or track name; otherwise the failure of rtp_init_session. Any thread.
int rtp_start_session(rtp_media_t *media, const struct sockaddr_in *dest, int *id);

// Options of rtp_start_session2.
// A unicast destination gets a freely drawn local port pair instead of its own ports, so that
// a receiver on this machine can bind the destination's ports. Multicast sessions always bind
// the group's ports: receivers send their reports there.
#define RTP_SESSION_ANY_LOCAL_PORTS 1

// rtp_start_session with options (RTP_SESSION_* bits).
int rtp_start_session2(rtp_media_t *media, const struct sockaddr_in *dest, int flags, int *id);

// Waits up to timeout_ms until every session named in ids[0..n-1] (0 entries skipped) has
// ended and closed its sockets, or is still held by someone other than the host (such a
// session goes on). Returns 0, or -1 when the time ran out. Takes rtp_sessions_sm4 briefly;
// call with no lock held. Any thread.
int rtp_wait_sessions_end(const int *ids, int n, int timeout_ms);

// 1 when a registered preconfigured session (host-started, or the shared multicast session
// of a SETUP) sends to the address of `addr` on an RTP or RTCP port within
// [first_port, last_port]; else 0. Takes rtp_sessions_sm4.
int rtp_find_preconf_destination(const struct sockaddr_in6 *addr, unsigned int first_port, unsigned int last_port);

// Host stop: releases the host's hold (sactive, one acount, one ref_count) on the session named
// by `id`, under rtp_sessions_sm4. The session ends on its thread once no holder is left.
// Returns 0, or -EINVAL when `id` names no registered session (never issued, or the session has
// ended) or a session the host does not hold (logged). Any thread.
int rtp_stop_session(int id);

// Body of a session's thread (`arg` is the list item): sends sender reports while the session
// plays, reads receiver reports, ages the member table, and unregisters and frees the session
// when its last holder let go or the server stopped. Returns 0.
unsigned long rtp_preconf_session(void *arg);

#ifdef __cplusplus
}
#endif

#endif
