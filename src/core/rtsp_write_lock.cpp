// One writer at a time on a connection's data socket (see rtsp_write_lock.h).
#include "core/rtsp_write_lock.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

// Wraps the connection's mutex for the data socket: init must come before the first lock and
// destroy after the last unlock, and callers of the timed variant build their deadline from the
// monotonic clock read here.
long long rtsp_monotonic_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void rtsp_write_lock_init(rtsp_srv_session_t *session) { pthread_mutex_init(&session->write_lock, nullptr); }

void rtsp_write_lock_destroy(rtsp_srv_session_t *session) { pthread_mutex_destroy(&session->write_lock); }

void rtsp_write_lock(rtsp_srv_session_t *session) { pthread_mutex_lock(&session->write_lock); }

int rtsp_write_lock_until(rtsp_srv_session_t *session, long long deadline_ms) {
    // A free lock is taken even if the deadline has already passed.
    if (pthread_mutex_trylock(&session->write_lock) == 0) return 0;
    // pthread_mutex_timedlock measures against the realtime clock: convert what is left.
    const long long left = deadline_ms - rtsp_monotonic_ms();
    if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    timespec abs{};
    clock_gettime(CLOCK_REALTIME, &abs);
    abs.tv_sec += static_cast<time_t>(left / 1000);
    abs.tv_nsec += static_cast<long>(left % 1000) * 1000000L;
    // The timed lock rejects nanoseconds of a full second or more; both parts are below one
    // second, so one carry is enough: 1700 ms left at 10.6 s gives 11 s + 1300000000 ns, then 12.3
    // s.
    if (abs.tv_nsec >= 1000000000L) {
        abs.tv_nsec -= 1000000000L;
        ++abs.tv_sec;
    }
    const int rc = pthread_mutex_timedlock(&session->write_lock, &abs);
    if (rc == 0) return 0;
    // Pthread calls return their error instead of setting errno.
    errno = rc;
    return -1;
}

int rtsp_write_trylock(rtsp_srv_session_t *session) {
    const int rc = pthread_mutex_trylock(&session->write_lock);
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

void rtsp_write_unlock(rtsp_srv_session_t *session) { pthread_mutex_unlock(&session->write_lock); }
