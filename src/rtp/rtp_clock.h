// The RTP clock of a track as the server sees it: the RTP time of the last frame handed to the
// track and the moment it came, so that the RTP time of any later moment can be told (PLAY's
// RTP-Info "rtptime", RFC 2326 12.33) before the track's next packet exists.
#ifndef ZMR_RTP_RTP_CLOCK_H
#define ZMR_RTP_RTP_CLOCK_H

#include <stdbool.h>
#include <stdint.h>

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds of the monotonic clock, wrapping at 2^32 (only differences are used).
uint32_t rtp_clock_ms(void);

// Records that a frame with RTP time `rtp_time` (in the track's clock) reached the track at
// `now_ms`. Frame threads call it once per frame, also for tracks nobody plays.
void rtp_clock_note(rtp_media_t *media, uint32_t rtp_time, uint32_t now_ms);

// The track's RTP time at `now_ms`: the last frame's time advanced by the time passed since, in
// the track's clock. False when no frame has reached the track yet.
bool rtp_clock_at(const rtp_media_t *media, uint32_t now_ms, uint32_t *rtp_time);

// Whether a frame reached the track within `max_age_ms` before `now_ms`.
bool rtp_clock_fresh(const rtp_media_t *media, uint32_t now_ms, uint32_t max_age_ms);

// The milliseconds between the track's last frame and `now_ms`; false when no frame has reached
// the track yet.
bool rtp_clock_age(const rtp_media_t *media, uint32_t now_ms, uint32_t *age_ms);

#ifdef __cplusplus
}
#endif

#endif
