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

#ifdef __cplusplus
}
#endif

#endif
