// One writer at a time on a connection's data socket.
//
// Replies, the QuickTime probe, interleaved RTCP and the copy-mode drain are written by the
// connection thread; direct-mode interleaved RTP is written by the host's frame threads. Each
// writer emits a whole message, resuming partial sends, and holds the connection's write lock
// for exactly that message, so that bytes of two messages never mix on the stream.
//
// Lock order: rtp_sessions_sm4 before the write lock. The frame threads hold the registry lock
// while they take the write lock (with the 500 ms bound of a direct send); whoever holds the
// write lock never takes the registry lock. No callback runs under the write lock.
#ifndef ZMR_CORE_RTSP_WRITE_LOCK_H
#define ZMR_CORE_RTSP_WRITE_LOCK_H

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

void rtsp_write_lock_init(rtsp_srv_session_t *session);
void rtsp_write_lock_destroy(rtsp_srv_session_t *session);
// Takes the lock, waiting as long as it takes (the connection thread: frame threads hold it for
// at most their bounded send).
void rtsp_write_lock(rtsp_srv_session_t *session);
// Takes the lock unless it cannot be had before deadline_ms (CLOCK_MONOTONIC milliseconds);
// 0 when taken, -1 (errno ETIMEDOUT) when not.
int rtsp_write_lock_until(rtsp_srv_session_t *session, long long deadline_ms);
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
