// The wall clock that time-driven decisions read (RTCP schedule, expiry, rate adaptation), with
// a replaceable source so tests can step time.
#ifndef ZMR_RUNTIME_CLOCK_H
#define ZMR_RUNTIME_CLOCK_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Current Unix time in seconds: time(NULL), or the installed test source.
time_t zm_now(void);

// Tests only: installs `fn` as the clock source; a null pointer restores time(NULL).
void zm_set_clock(time_t (*fn)(void));

// The longest time-out in seconds whose milliseconds still fit an int.
#define ZM_MAX_TIMEOUT_SECONDS (2147483647 / 1000)

// The magnitude of a time-out given in seconds, at most ZM_MAX_TIMEOUT_SECONDS: callers
// multiply it by 1000, and a host may pass any int (INT_MIN has no positive counterpart).
int zm_timeout_seconds(int seconds);

#ifdef __cplusplus
}
#endif

#endif
