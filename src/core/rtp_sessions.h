// Registry of RTP sessions; the fan-out of every packet walks it under its lock.
#ifndef ZMR_CORE_RTP_SESSIONS_H
#define ZMR_CORE_RTP_SESSIONS_H

#include "core/rtp.h"
#include "runtime/FromWin.h"

#ifdef __cplusplus
extern "C" {
#endif

// Head of the list and its lock. The lock guards the links and the acount/ref_count of
// every item. Inside it one session's src_mutex may be taken; never rtsp_sessions_sm4.
extern rtp_session_list_item_t *rtp_sessions;
extern sm4_t rtp_sessions_sm4;

// A zeroed session record for the registry, or null when out of memory. The records lie side
// by side in chunks shared by all connections: a track's fan-out reads hundreds of them for
// every frame, and records spread over every connection thread's own memory put each one on a
// page of its own (a translation miss per session and frame, besides the cache misses).
rtp_session_list_item_t *rtp_session_item_new(void);
// Gives back a record of rtp_session_item_new (a record from elsewhere goes to free()); null
// does nothing.
void rtp_session_item_delete(rtp_session_list_item_t *item);

// Registers item (its media set and never changed while registered); -1 when out of memory.
int rtp_sessions_list_insert(rtp_session_list_item_t *item);
// Unlinks; 0 found, 1 not in the list.
int rtp_sessions_list_delete(rtp_session_list_item_t *item);

// The first registered session of media, in the order of registration, or null; the rest
// follow through track_next. rtp_sessions_sm4 must be held. A track's fan-out walks only its
// own sessions: a camera pushes several tracks (channels, audio beside video), and walking the
// whole registry for each frame of each track touched every session's record many times a
// frame.
rtp_session_list_item_t *rtp_sessions_of_media(const struct rtp_media *media);

// A connection stops playing its sessions: under the lock, the active count of every non-null
// slot goes down by one; a count already at 0 is logged as "RTP session <count_word> is zero:
// <name>" (the closing sequence says "acount", TEARDOWN "account").
void rtp_sessions_stop_playing(rtp_session_list_item_t *const *slots, unsigned int n, const char *count_word);

// Calls visit(record, ctx) for every registered session's receiver summary (struct
// rtp_rr_worst); rtp_sessions_sm4 must be held. The records lie side by side, so that a walk
// over hundreds of sessions reads a few kilobytes instead of chasing the list.
void rtp_sessions_rr_worst_each(void (*visit)(struct rtp_rr_worst *record, void *ctx), void *ctx);

// Creates the lock once for the process; later calls do nothing.
int rtp_sessions_registry_init(void);
// The registry lock, created on first use (a frame pushed before the server listens must not
// wait on an uninitialised semaphore).
sm4_t *rtp_sessions_lock(void);

// Tells the hooks of media's channel how many RTP sessions it has now (and resets the bit
// rate when none of them plays). Takes rtp_sessions_sm4 to count, calls the hooks without it.
// A channel's reports leave one at a time, each with the count it was made with: the count
// and the hooks run under the channel's session-count report lock (recursive; taken before
// rtp_sessions_sm4), so that an older count never arrives after a newer one. The hooks may
// call the library, but must not wait for another thread's report.
void rtp_check_sessions_4_media(struct rtp_media *media);

// RTP sessions registered for the channel whose session-count hook context is ctx, counted
// under rtp_sessions_sm4.
int rtp_sessions_count_for(const void *ctx);

#ifdef __cplusplus
}
#endif

#endif
