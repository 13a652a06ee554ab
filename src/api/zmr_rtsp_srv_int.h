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

// Checks a whole channel description against channel ch (whose stored H.264 texts an empty
// text keeps): 0, or -1 with errno EINVAL after logging why. Changes nothing.
int zmr_validate_ch_params(const int ch, const zmr_rtsp_ch_params_t *params);

// Applies a channel description to its three tracks. The description is validated first; a
// refused one (-1, errno EINVAL) or a failed copy (-1, ENOMEM) leaves the channel untouched.
// 0 when applied.
int zmr_apply_new_ch_params(const int ch, const zmr_rtsp_ch_params_t *params);

// Bit-rate adapters installed on the video track when the host gave its callbacks; ctx is
// the channel index. 0 for an invalid index or a missing host callback.
int zmr_change_bit_rate(int bitrate, void *ctx);
int zmr_current_bit_rate(void *ctx);

// Adapters between the server's parameter and authentication hooks and the host's callbacks,
// installed by the registration functions. A URL entry counts only when it is the table's
// entry at the channel index it carries; an invalid one gives status 500.
// GET_PARAMETER: *rc = the host's status, returns the size of its answer in `responce`
// (at most `asize`); without a host callback returns 0 and leaves *rc.
int get_rtsp_parameter(const rtsp_url_t *url, const char *line, int *rc, char *responce,
                       int asize);
// SET_PARAMETER: *rc = the host's status; without a host callback *rc is left.
void set_rtsp_parameter(const rtsp_url_t *url, const char *line, int *rc);
// Basic: the host's status for the credentials (200 accepts); 0 without a host callback.
int rtsp_auth(int conn_id, const rtsp_url_t *url, const char *user, const char *password);
// Digest: copies the user's password from the host into `password` (64 bytes) and returns
// 200; 401 when asked without a user or buffer, unless the host gave an empty password to a
// probe with neither (200: no authentication needed); 0 without a host callback.
int rtsp_digest_auth(int conn_id, const rtsp_url_t *url, const char *user, char *password);

// Session-count adapter installed on every present track; ctx is the channel index.
void zmr_session_list_changed(const char *media_name, int n_session, void *ctx);

int zmr_server_routine(void *arg);

#ifdef __cplusplus
}
#endif

#endif
