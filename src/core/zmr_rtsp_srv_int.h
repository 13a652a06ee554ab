// The channel table and library state that every subsystem reads: written by start-up and
// termination (see api/zmr_rtsp_srv.cpp), stored in core/zmr_channel_table.cpp.
#ifndef ZMR_CORE_ZMR_RTSP_SRV_INT_H
#define ZMR_CORE_ZMR_RTSP_SRV_INT_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/keyframe_request.h"
#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"
#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// The full per-channel record; `common` first so a record pointer is also a common pointer.
typedef struct zmr_url_data {
    zm_url_data_t common;
    zmr_session_list_changed_cb session_list_changed;
    void *slc_ctx;
    rtp_media_t media[3];  // video, audio, event
    // Host-started RTP sessions (zmr_start_rtp_session): their identities, 0 when none runs,
    // and the whole destination the host gave (IPv4 in mapped form, port P of the video
    // session). Written under the channel lock; frame threads read rtp_video_id atomically.
    int rtp_video_id;
    int rtp_audio_id;
    int rtp_event_id;
    struct sockaddr_in6 rtp_video_dest;
    // 1 while a reconfiguration of the channel runs, also while it waits for the clients
    // without the channel lock. Written under the lock; read atomically.
    int changing;
    // Key-frame requests and start-up figures (core/keyframe_request.h).
    zmr_keyframe_state_t keyframe;
} zmr_url_data_t;

// Library state. The table is written only by start-up and termination (host control
// thread) and read without a lock while the server runs; per-channel values that change at
// run time are guarded by the channel lock `sm`.
extern rtsp_url_t *rtsp_urls;
extern zmr_url_data_t *zmr_url_data;
extern int n_channels;
extern HANDLE srv_thread;
extern struct sockaddr_storage rtsp_addr_2_listen[2];
extern struct sockaddr_storage http_addr_2_listen[2];
extern unsigned int max_connections;
extern zmr_video_set_bitrate_cb video_set_bitrate;
extern zmr_video_get_bitrate_cb video_get_bitrate;
extern zmr_get_audio_sample_rate_cb get_audio_sample_rate_callback;
extern zmr_url_params_cb zmr_url_params;
extern int backchannel_support;

typedef rtsp_url_t *(*rtsp_url_lookup_t)(char *request);
extern rtsp_url_lookup_t rtsp_url_lookup;

#ifdef __cplusplus
}
#endif

#endif
