// The library interface's own functions that its modules share: the URL lookup installed as
// the server's hook, the channel-description apply step, and the adapters between the
// server's hooks and the host's callbacks.
#ifndef ZMR_API_ZMR_RTSP_ADAPTERS_H
#define ZMR_API_ZMR_RTSP_ADAPTERS_H

#include "core/zmr_rtsp_srv_int.h"

#ifdef __cplusplus
extern "C" {
#endif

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

// Checks a channel description without applying it: known video, audio and event formats, and
// MJPEG values that make a valid RTP/JPEG stream for the sender they select (zm_mjpeg_check).
// 0 when the mapping would take it; else logs the mapping's line for the first fault found
// ("invalid ... format", "invalid MJPEG parameters") and returns -1 with errno EINVAL. Touches
// no channel state, so it may run before a reconfiguration closes the channel's clients.
int zmr_check_ch_params(const int ch, const zmr_rtsp_ch_params_t *params);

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
