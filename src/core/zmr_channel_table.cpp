// Storage of the channel table and the library state that every subsystem reads (see
// zmr_rtsp_srv_int.h), and the accessor the media senders use to find a channel's records.
#include "core/zmr_rtsp_srv_int.h"

rtsp_url_t *rtsp_urls = nullptr;
zmr_url_data_t *zmr_url_data = nullptr;
int n_channels = 0;
HANDLE srv_thread = nullptr;
struct sockaddr_storage rtsp_addr_2_listen[2];
struct sockaddr_storage http_addr_2_listen[2];
unsigned int max_connections = 2;
zmr_video_set_bitrate_cb video_set_bitrate = nullptr;
zmr_video_get_bitrate_cb video_get_bitrate = nullptr;
zmr_get_audio_sample_rate_cb get_audio_sample_rate_callback = nullptr;
// Written by zmr_rtsp_url_params_init from the host's thread, read by connection threads.
zmr_url_params_cb zmr_url_params = nullptr;
int backchannel_support = 0;
rtsp_url_lookup_t rtsp_url_lookup = nullptr;

extern "C" {

int zm_get_url(int ch, zm_url_data_t **url_data, rtsp_url_t **rtsp_url) {
    if (ch < 0 || ch >= n_channels) return -1;
    if (url_data != nullptr) *url_data = &zmr_url_data[ch].common;
    if (rtsp_url != nullptr) *rtsp_url = &rtsp_urls[ch];
    return 0;
}

}  // extern "C"
