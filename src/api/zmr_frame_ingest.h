// The routing step of frame ingest, behind the exported zmr_rtsp_rtp_send.
#ifndef ZMR_API_ZMR_FRAME_INGEST_H
#define ZMR_API_ZMR_FRAME_INGEST_H

#include <stdint.h>

#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"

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

#ifdef __cplusplus
}
#endif

#endif
