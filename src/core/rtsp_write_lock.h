// One writer at a time on a connection's data socket.
//
// Replies, the QuickTime probe, interleaved RTCP and the copy-mode drain are written by the
// connection thread; direct-mode interleaved RTP is written by the host's frame threads. Each
// writer emits a whole message, resuming partial sends, and holds the connection's write lock
// for exactly that message, so that bytes of two messages never mix on the stream.
//
// Lock order: the write lock before rtp_sessions_sm4. Whoever waits for the write lock holds no
// registry lock, and may take the registry lock inside it (briefly, for queue operations). The
// frame threads hold the registry lock during the fan-out and only try the write lock: a
// connection whose lock is busy gets its packets queued, so that no frame thread ever waits
// for a writer that may itself wait on its peer. No callback runs under the write lock.
//
// A direct write that the socket cut part-way leaves the rest of its frame queued and marks
// the connection (tcp_cut); every writer that holds the lock finishes that frame before it
// writes anything of its own.
#ifndef ZMR_CORE_RTSP_WRITE_LOCK_H
#define ZMR_CORE_RTSP_WRITE_LOCK_H

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

void rtsp_write_lock_init(rtsp_srv_session_t *session);
void rtsp_write_lock_destroy(rtsp_srv_session_t *session);
// Takes the lock, waiting as long as it takes (the connection thread: frame threads hold it only
// for one write that does not block).
void rtsp_write_lock(rtsp_srv_session_t *session);
// Takes the lock unless it cannot be had before deadline_ms (CLOCK_MONOTONIC milliseconds);
// 0 when taken, -1 (errno ETIMEDOUT) when not.
int rtsp_write_lock_until(rtsp_srv_session_t *session, long long deadline_ms);
// Takes the lock only when it is free at once: 0 when taken, -1 (errno EBUSY) when not.
int rtsp_write_trylock(rtsp_srv_session_t *session);
void rtsp_write_unlock(rtsp_srv_session_t *session);

// CLOCK_MONOTONIC in milliseconds, the clock of the deadlines above.
long long rtsp_monotonic_ms(void);

#ifdef __cplusplus
}

namespace zmr {
// Holds a connection's write lock for one message.
class write_guard {
public:
    explicit write_guard(rtsp_srv_session_t *session) : session_(session) { rtsp_write_lock(session_); }
    ~write_guard() { rtsp_write_unlock(session_); }
    write_guard(const write_guard &) = delete;
    write_guard &operator=(const write_guard &) = delete;

private:
    rtsp_srv_session_t *session_;
};
}  // namespace zmr
#endif

#endif
