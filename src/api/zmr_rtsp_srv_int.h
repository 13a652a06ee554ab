// The channel table and library state behind the exported start/stop functions.
#ifndef ZMR_API_ZMR_RTSP_SRV_INT_H
#define ZMR_API_ZMR_RTSP_SRV_INT_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "api/zm_rtsp_srv_int.h"
#include "rtsp/rtsp.h"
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
    int rtp_video_id;
    int rtp_audio_id;
    int rtp_event_id;
    struct sockaddr_in rtp_video_dest;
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

// Maps a request text to the stream its URL path names (stream 0 when none matches), after
// the host's URL-parameters hook; null without "rtsp://" or when the hook refuses.
rtsp_url_t *rtsp_server_url_lookup(char *request);

// Applies a channel description to its three tracks; 0, or -1 when a track was refused.
int zmr_apply_new_ch_params(const int ch, const zmr_rtsp_ch_params_t *params);

// Bit-rate adapters installed on the video track when the host gave its callbacks; ctx is
// the channel index. 0 for an invalid index or a missing host callback.
int zmr_change_bit_rate(int bitrate, void *ctx);
int zmr_current_bit_rate(void *ctx);

// Session-count adapter installed on every present track; ctx is the channel index.
void zmr_session_list_changed(const char *media_name, int n_session, void *ctx);

int zmr_server_routine(void *arg);

#ifdef __cplusplus
}
#endif

#endif
