// Asynchronous send queue of an RTP session interleaved in an RTSP connection (RFC 2326 10.12):
// the frame threads append whole "$" frames to the session's ring, the connection thread writes
// them out, as many at once as the socket takes.
#ifndef ZMR_RTP_RTP_ASYNC_H
#define ZMR_RTP_RTP_ASYNC_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/uio.h>

#include "core/rtp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtsp_srv_session;

// Size of the consumer's record buffer: larger records are skipped.
#define RTP_ASYNC_RECORD_BUFFER 1600

// Locking: the ring has no lock of its own; it is guarded by rtp_sessions_sm4. The producer
// side runs inside the fan-out, which holds that lock; the consumer side takes it around its
// queue operations only (never around a write that may wait), so callers of
// rtp_has_async_data, rtp_get_async_data and rtp_send_async must not hold it. The consumer
// takes the connection's write lock first and the registry lock inside it.
//
// Besides copy mode, direct mode queues too: when a connection's socket (or its write lock) has
// no room for a frame thread's write, the packets go here instead of waiting, and the frame
// thread wakes the connection thread. A write that the socket cut part-way leaves its record
// at the head of the queue with head_sent bytes already on the wire, and marks the connection
// (tcp_cut) so that every writer finishes it first.

// Producer (frame thread, rtp_sessions_sm4 held): queues one packet given as the fan-out's
// vector array (header first, count entries). Checks the half-second lag at frame boundaries
// and sheds whole frames when the ring is full. 0 queued, -1 not queued.
int rtp_session_send_async(rtp_session_list_item_t *curr, struct iovec *iov, unsigned int count, bool key_frame);

// Frees the queue's storage, when the session's first queued packet allocated it. The
// session must be out of the registry, so that no frame thread queues any more.
void rtp_free_async_data(rtp_session_list_item_t *rtp_s);

// Consumer side (connection thread). In direct mode, gives the storage of an empty queue back
// (a client whose socket was full for a moment need not keep megabytes); the next packet
// queued allocates it again. True when it was freed. Takes rtp_sessions_sm4.
bool rtp_release_empty_queue(rtp_session_list_item_t *rtp_s);
// Number of queued bytes; 0 for a null session.
int rtp_has_async_data(rtp_session_list_item_t *rtp_s);
// Writes queued records to sc: as many whole records as the socket takes at once, in one
// gathering write of at most 64 KB; a record that write cuts, or the oldest record when the
// socket takes nothing at once, is finished with the 500 ms writability time-out per attempt
// and ten retries before anything else goes on the socket. Bytes written, 0 when nothing was
// queued (or nothing could be written), -1 on a socket error, -2 when a record was cut off
// part-way.
int rtp_send_async(int sc, rtp_session_list_item_t *rtp_s);

// Frame thread, rtp_sessions_sm4 and the connection's write lock held, the queue empty: queues
// the packet (header first, count entries) whose "$" frame a direct write cut after `sent`
// bytes, and marks the connection. 0, or -1 when there is no queue or no room for it (the
// caller then has a torn stream to deal with).
int rtp_queue_cut_record(rtp_session_list_item_t *curr, const struct iovec *iov, unsigned int count, size_t sent);
// A writer of the connection, its write lock held and rtp_sessions_sm4 not: writes the rest of
// the frame a direct write cut, when one is pending, with the consumer's waits. 0 when none
// was pending or it is whole now; -1 when it could not be finished (the connection is then
// shut down: the stream is torn).
int rtp_finish_cut_record(struct rtsp_srv_session *connection);

// Internal steps, exposed for tests. Producer side, rtp_sessions_sm4 held:
// appends one record; 0, or -1 when it does not fit (or cannot be framed).
int rtp_put_async_data(rtp_session_list_item_t *rtp_s, const struct iovec *iovec, unsigned int n_iovec);
// keeps the frame at the head of the queue and drops everything behind it.
void rtp_skip_async_data(rtp_session_list_item_t *rtp_s);
// RTP timestamp of the oldest record (host order); 0, or -1 when the queue is empty.
int rtp_first_async_time(rtp_session_list_item_t *rtp_s, u_int32 *tm);
// Consumer side, takes rtp_sessions_sm4: removes the oldest record into data (size bytes);
// returns its length with the prefix, or 0 when there was none or it did not fit (it is then
// dropped).
int rtp_get_async_data(rtp_session_list_item_t *rtp_s, void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
