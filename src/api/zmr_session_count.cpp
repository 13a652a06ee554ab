// Session-count adapter: keeps the channel's RTP session count and tells the host.
#include <stdint.h>
#include <string.h>

#include "api/zmr_rtsp_adapters.h"
#include "core/zmr_rtsp_srv_int.h"

void zmr_session_list_changed(const char *media_name, int n_session, void *ctx) {
    const intptr_t ch = reinterpret_cast<intptr_t>(ctx);
    if (ch < 0 || ch >= n_channels) return;
    zmr_url_data_t &data = zmr_url_data[ch];
    // Connection threads report concurrently and the frame threads read these without a
    // lock: single words, stored atomically.
    if (n_session >= 0) __atomic_store_n(&data.common.n_session, n_session, __ATOMIC_RELAXED);
    if (n_session == 0 && media_name != nullptr && strcmp(media_name, "trackID=0") == 0) {
        // No video session is left: the key-frame bookkeeping starts afresh.
        __atomic_store_n(&data.common.last_rem_video_key_frame_pts, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&data.common.last_used_video_key_frame_pts, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&data.common.pts_shift, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&data.common.key_frame_marked, 0, __ATOMIC_RELAXED);
    }
    // A reconfiguration waits for this: the channel's last session has ended.
    if (n_session == 0 && data.common.ev != nullptr) SetEvent(data.common.ev);
    if (data.session_list_changed != nullptr)
        data.session_list_changed(static_cast<int>(ch), n_session, data.slc_ctx);
}
