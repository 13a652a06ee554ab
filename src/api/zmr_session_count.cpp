// Session-count adapter: keeps the channel's RTP session count and tells the host.
#include <stdint.h>
#include <string.h>

#include "api/zmr_rtsp_srv_int.h"

void zmr_session_list_changed(const char *media_name, int n_session, void *ctx) {
    const intptr_t ch = reinterpret_cast<intptr_t>(ctx);
    if (ch < 0 || ch >= n_channels) return;
    zmr_url_data_t &data = zmr_url_data[ch];
    if (n_session >= 0) data.common.n_session = n_session;
    if (n_session == 0 && media_name != nullptr && strcmp(media_name, "trackID=0") == 0) {
        // No video session is left: the key-frame bookkeeping starts afresh.
        data.common.last_rem_video_key_frame_pts = 0;
        data.common.last_used_video_key_frame_pts = 0;
        data.common.pts_shift = 0;
        data.common.key_frame_marked = 0;
    }
    if (data.session_list_changed != nullptr)
        data.session_list_changed(static_cast<int>(ch), n_session, data.slc_ctx);
}
