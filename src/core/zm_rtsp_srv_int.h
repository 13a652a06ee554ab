// Per-channel stream state shared between the library interface and the media senders.
#ifndef ZMR_CORE_ZM_RTSP_SRV_INT_H
#define ZMR_CORE_ZM_RTSP_SRV_INT_H

#include <stddef.h>
#include <stdint.h>

#include "core/rtsp.h"
#include "runtime/FromWin.h"
#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zm_url_data;

// H.265 parameter sets kept per channel: VPS, SPS and PPS in this order.
#define ZM_H265_VPS 0
#define ZM_H265_SPS 1
#define ZM_H265_PPS 2
#define ZM_H265_PARAMETER_SETS 3
// Bytes of one parameter set from its NAL header on. Three sets of this size, Base64-coded
// in the SDP, leave room for the session section and the audio and metadata sections in the
// DESCRIBE reply's 2048 bytes.
#define ZM_H265_PARAMETER_SET_MAX 240

typedef struct {
    uint16_t size;  // 0: not known yet
    uint8_t bytes[ZM_H265_PARAMETER_SET_MAX];
} zm_parameter_set_t;

typedef int (*zm_send_t)(rtsp_url_t *url, struct zm_url_data *url_data, const char *buf,
                         unsigned int size, uint32_t time, unsigned int bit_rate, int key_frame);

typedef struct zm_url_data {
    int video_enabled;  // configured ZM_* format of each track; 0 when absent
    int audio_enabled;
    int event_enabled;
    char *h264_plid;  // owned copies
    char *h264_sprop;
    unsigned int jpeg_width;
    unsigned int jpeg_height;
    unsigned int jpeg_type;
    unsigned int jpeg_type_specific;
    unsigned int jpeg_quantization;
    zm_send_t video_send;  // null when the track has no sender
    zm_send_t audio_send;
    uint32_t last_rem_video_key_frame_pts;
    uint32_t last_used_video_key_frame_pts;
    int32_t pts_shift;
    int key_frame_marked;
    int n_session;
    sm4_t sm;   // the channel lock: reconfiguration and the SDP builders take it
    HANDLE ev;  // manual-reset change event, named after the channel
    size_t search_max_size;
    unsigned int search_max_frames;
    // AAC: the stream's ADTS fixed header as the first frame pushed showed it (zm_aac_stream_info
    // of media/aac_rtp.h), 0 until then; read by the AAC SDP builder. Written by the frame
    // thread and by the format mapping, atomically.
    uint32_t aac_stream;
    // The host's 90 kHz audio time unwrapped across its wraps at 2^32 before it is rescaled to
    // the audio clock: the last host time seen and the wraps counted so far. Kept by the audio
    // frame thread (atomically; one thread pushes a channel's audio at a time).
    uint32_t audio_host_time;
    uint32_t audio_host_wraps;
    int audio_host_seen;
    // H.265: the latest parameter sets of the stream (learnt from the frames, or given by the
    // host). h265_lock guards h265_sets and nothing else: frame threads take it alone, the SDP
    // builders under the channel lock `sm` (order: sm, then h265_lock); it is held only to
    // compare and copy the bytes, never across a callback or a wait.
    cs_t h265_lock;
    zm_parameter_set_t h265_sets[ZM_H265_PARAMETER_SETS];
    // Video frames the packetizer refused or whose parameter sets were refused, for a log line
    // at most every ZM_REFUSED_LOG_MS: rtp_clock_ms of the last line (refused_logged 0 until
    // the first) and how many were refused since. Frame threads, atomically.
    uint32_t refused_log_ms;
    uint32_t refused_frames;
    int refused_logged;
} zm_url_data_t;

// Stores the channel's common record and stream into the non-null pointers; -1 for a bad ch.
int zm_get_url(int ch, zm_url_data_t **url_data, rtsp_url_t **rtsp_url);

#ifdef __cplusplus
}
#endif

#endif
