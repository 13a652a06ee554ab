// Adapters between the rate adaptation of the video track and the host's bit-rate callbacks.
#include <stdint.h>

#include "api/zmr_rtsp_adapters.h"
#include "core/zmr_rtsp_srv_int.h"

namespace {
// The channel index carried in a hook context, or -1 when it names no channel.
int channel_of(void *ctx) {
    const intptr_t ch = reinterpret_cast<intptr_t>(ctx);
    return ch >= 0 && ch < n_channels ? static_cast<int>(ch) : -1;
}
}  // namespace

int zmr_change_bit_rate(int bitrate, void *ctx) {
    const int ch = channel_of(ctx);
    const zmr_video_set_bitrate_cb set = video_set_bitrate;
    if (ch < 0 || set == nullptr) return 0;
    if (bitrate == 0) {
        // 0 asks for the middle of the channel's configured range.
        const rtp_media_t &video = zmr_url_data[ch].media[0];
        bitrate = static_cast<int>((video.max_bit_rate + video.min_bit_rate) / 2u);
    }
    // The statistics show the last rate asked for (host threads read it).
    __atomic_store_n(&zmr_url_data[ch].media[0].stats.requested_bit_rate, static_cast<unsigned int>(bitrate),
                     __ATOMIC_RELAXED);
    return set(ch, bitrate);
}

int zmr_current_bit_rate(void *ctx) {
    const int ch = channel_of(ctx);
    const zmr_video_get_bitrate_cb get = video_get_bitrate;
    if (ch < 0 || get == nullptr) return 0;
    return get(ch);
}
