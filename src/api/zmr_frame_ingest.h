// The routing step of frame ingest, behind the exported zmr_rtsp_rtp_send.
#ifndef ZMR_API_ZMR_FRAME_INGEST_H
#define ZMR_API_ZMR_FRAME_INGEST_H

#include <stdint.h>

#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"
#include "core/zmr_rtsp_srv_int.h"

#ifdef __cplusplus
extern "C" {
#endif

// Routes one frame of the stream `rtsp_url` with channel record `data`. media_type 0 audio
// (time rescaled from 90 kHz to the audio track's clock, passed on as a key frame), 1 video
// (time and key_frame unchanged), 2 metadata (passed on as a key frame); the channel's
// packetizer gets the frame when one is installed, the RTP fan-out otherwise. A null stream,
// record or buffer, a size below 1, a bit_rate of 0, or a track that is not enabled: the frame
// is ignored. Returns the packetizer's result when one was called, 0 when the frame was sent
// unchanged or ignored, -1 for any other media type. Host frame threads; takes no lock.
int zm_rtsp_rtp_send2(rtsp_url_t *rtsp_url, zm_url_data_t *data, const int media_type, const char *buff, int size,
                      uint32_t time, const unsigned long bit_rate, const int key_frame);

// Channels whose H.265 parameter sets a host may give before start-up (indices 0 to 15).
#define ZMR_H265_START_UP_CHANNELS 16

// Start-up, once the channel table is built and before it is published: the parameter sets
// the host gave before start-up go to the H.265 channels among the n of `table`.
void zmr_take_start_up_h265_sets(zmr_url_data_t *table, int n);
// A start-up that succeeded forgets them, so that each start-up takes only what was given
// before it (one that failed leaves them for the next attempt).
void zmr_forget_start_up_h265_sets(void);

#ifdef __cplusplus
}
#endif

#endif
