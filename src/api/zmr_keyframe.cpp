// The host's side of key-frame requests: the callback's registration, the interval, and the
// per-channel figures of requests and start-up times.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "api/zmr_rtsp_stats.h"
#include "core/keyframe_request.h"
#include "core/zmr_rtsp_srv_int.h"
#include "zmr_rtsp_srv.h"

namespace {

constexpr unsigned int max_interval_ms = 60000;
// The size and ch fields: the least a record must hold.
constexpr size_t least_record = 8;

// A statistics reader's hold on the channel table.
class table_reader {
public:
    table_reader() : channels_(zmr_stats_enter()) {}
    ~table_reader() { zmr_stats_leave(); }
    table_reader(const table_reader &) = delete;
    table_reader &operator=(const table_reader &) = delete;
    int channels() const { return channels_; }

private:
    int channels_;
};

uint32_t load(const uint32_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

void copy_channel(int ch, const zmr_keyframe_state_t &k, unsigned char *out, size_t record_size) {
    zmr_rtsp_keyframe_stats_t r;
    memset(&r, 0, sizeof r);
    const size_t filled = std::min(record_size, sizeof r);
    r.size = static_cast<uint32_t>(filled);
    r.ch = ch;
    r.keyframe_requests = load(k.requests);
    r.keyframe_honoured = load(k.honoured);
    r.feedback_pli = load(k.feedback_pli);
    r.feedback_fir = load(k.feedback_fir);
    r.feedback_malformed = load(k.feedback_malformed);
    r.starts = load(k.play_to_packet_count);
    r.play_to_packet_last_ms = load(k.play_to_packet_last_ms);
    r.play_to_packet_max_ms = load(k.play_to_packet_max_ms);
    memcpy(out, &r, filled);
    if (record_size > filled) memset(out + filled, 0, record_size - filled);
}

}  // namespace

void zmr_rtsp_keyframe_request_init_ctx(zmr_keyframe_request_cb request, void *ctx) {
    zmr_keyframe_set_callback(request, ctx);
}

int zmr_rtsp_set_keyframe_request_interval(unsigned int ms) {
    if (ms == 0 || ms > max_interval_ms) {
        errno = EINVAL;
        return -1;
    }
    zmr_keyframe_set_interval_ms(ms);
    return 0;
}

int zmr_rtsp_get_keyframe_stats(void *stats, size_t record_size, unsigned int max, unsigned int *count) {
    if (count == nullptr || (stats == nullptr && max > 0) || record_size < least_record) {
        errno = EINVAL;
        return -1;
    }
    // The table as the other statistics see it: published at start-up, withdrawn at
    // termination before it is released.
    const table_reader table;
    const int n = table.channels();
    auto *out = static_cast<unsigned char *>(stats);
    for (int ch = 0; ch < n && static_cast<unsigned int>(ch) < max; ++ch)
        copy_channel(ch, zmr_url_data[ch].keyframe, out + static_cast<size_t>(ch) * record_size, record_size);
    *count = static_cast<unsigned int>(n);
    return 0;
}
