// Wake-ups of the connection threads. A connection thread that serves its RTP sessions over
// UDP sleeps in its poll until something is due (a report, a time-out, a readable socket);
// what other threads change under its feet (a server stop, a channel reconfiguration) reaches
// it through its wake descriptor, which is part of every wait.
#ifndef ZMR_CORE_RTSP_WAKE_H
#define ZMR_CORE_RTSP_WAKE_H

#ifdef __cplusplus
extern "C" {
#endif

// A new wake descriptor (non-blocking, close-on-exec), registered so that rtsp_wake_all()
// reaches it; -1 when none could be made (the caller then looks at least twice a second).
int rtsp_wake_open(void);
// Unregisters and closes it; -1 does nothing.
void rtsp_wake_close(int fd);
// Empties it after it became readable.
void rtsp_wake_drain(int fd);
// Makes every registered descriptor readable. Takes only the wake registry's own lock, inside
// which nothing else is taken, so that it may be called with any other lock held.
void rtsp_wake_all(void);

#ifdef __cplusplus
}
#endif

#endif
