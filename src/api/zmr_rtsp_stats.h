// The channel table as the statistics read it: published by start-up once it is complete and
// withdrawn by termination before it is released, so that a host thread asking for
// statistics at any moment never reads a table being built or freed.
#ifndef ZMR_API_ZMR_RTSP_STATS_H
#define ZMR_API_ZMR_RTSP_STATS_H

#ifdef __cplusplus
extern "C" {
#endif

// Start-up, after the table of n channels is built (host's control thread).
void zmr_stats_publish_table(int n);
// Termination, before the table is released: returns once no statistics call reads it.
void zmr_stats_withdraw_table(void);
// A reader of the table outside this file: enter returns the channels it may read (0: none)
// until the matching leave, which termination waits for.
int zmr_stats_enter(void);
void zmr_stats_leave(void);

#ifdef __cplusplus
}
#endif

#endif
