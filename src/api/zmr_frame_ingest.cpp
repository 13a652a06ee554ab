// Frame ingest: the host's frames routed to their track, timestamps converted to the track's
// RTP clock, handed to the channel's packetizer or straight to the RTP fan-out; the frame
// search limits of the H.264 packetizer and the interleaved delivery mode.
#include "api/zmr_frame_ingest.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <cxxabi.h>

#include "core/keyframe_request.h"
#include "core/zmr_rtsp_srv_int.h"
#include "media/aac_rtp.h"
#include "media/h265_rtp.h"
#include "rtp/rtp_clock.h"
#include "rtp/rtsp_send.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

namespace {

// Media type numbers of the ingest call (not those of media_type_t).
constexpr int ingest_audio = 0;
constexpr int ingest_video = 1;
constexpr int ingest_metadata = 2;

constexpr int video_track = 0;
constexpr int audio_track = 1;
constexpr int event_track = 2;

// Host timestamps are on a 90 kHz clock for every media type.
constexpr uint64_t host_clock = 90000;

// The channel's flags, senders and counters are single words that reconfiguration rewrites
// under the channel lock and the session-count adapter rewrites from connection threads. The
// frame thread reads each once, without the lock: a frame never waits for a reconfiguration
// (which holds the lock while its clients leave) or for a DESCRIBE.
template <typename T>
T load(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <typename T>
void store(T &field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

bool valid_channel(int ch) { return ch >= 0 && ch < load(n_channels); }

// Parameter sets a host gave before start-up, per channel index, for the next start-up to
// take (zmr_take_start_up_h265_sets). pending_lock guards pending_sets; a leaf lock, held only
// to copy the sets.
constexpr int pending_channels = ZMR_H265_START_UP_CHANNELS;
pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;
zm_parameter_set_t pending_sets[pending_channels][ZM_H265_PARAMETER_SETS];

// Checks and walks `sets` as on a running channel, into a record of its own: all or nothing.
// Returns 0 with the sets in *out (a set of a type the bytes do not hold stays empty), or -1
// with errno.
int read_parameter_sets(int ch, const uint8_t *sets, size_t size, zm_parameter_set_t out[ZM_H265_PARAMETER_SETS],
                        zm_url_data_t *data) {
    const char *why = nullptr;
    const int found = zm_h265_note_parameter_sets(data, sets, size, 1, &why);
    if (found < 0) {
        const int err = errno;
        __log_warning(RTSP_LOG_NAME, "ZMR_RTSP channel %d: H.265 parameter sets refused: %s", ch,
                      why != nullptr ? why : "invalid");
        errno = err;
        return -1;
    }
    if (found == 0) {
        errno = EINVAL;
        return -1;
    }
    zm_h265_note_parameter_sets(data, sets, size, 0, nullptr);
    if (out != nullptr) memcpy(out, data->h265_sets, sizeof data->h265_sets);
    return 0;
}

int keep_for_start_up(int ch, const uint8_t *sets, size_t size) {
    if (ch < 0 || ch >= pending_channels) {
        errno = EINVAL;
        return -1;
    }
    zm_url_data_t scratch{};
    InitializeCriticalSection(&scratch.h265_lock);
    zm_parameter_set_t read[ZM_H265_PARAMETER_SETS];
    const int rc = read_parameter_sets(ch, sets, size, read, &scratch);
    const int err = errno;
    DeleteCriticalSection(&scratch.h265_lock);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    pthread_mutex_lock(&pending_lock);
    for (int i = 0; i < ZM_H265_PARAMETER_SETS; ++i)
        if (read[i].size != 0) pending_sets[ch][i] = read[i];
    pthread_mutex_unlock(&pending_lock);
    return 0;
}

// A host whose encoder sends broken frames would otherwise fill the log at the frame rate:
// a channel's first refused frame is logged, later ones at most once in this time, with the
// number refused since the line before.
constexpr uint32_t refused_log_interval_ms = 10000;

// Why a video frame, or the parameter sets in front of it, was refused, for the log line.
const char *refusal_text(int err) {
    switch (err) {
    case EINVAL: return "no NAL unit behind a start code";
    case EBADMSG: return "a NAL unit header the RTP payload format cannot carry";
    default: return "refused by the packetizer";
    }
}

// Counts a refused frame of channel `ch` and logs it when its time has come; errno is kept
// for the host.
void note_refused(int ch, zm_url_data_t &data, const char *why) {
    const int saved = errno;
    __atomic_add_fetch(&data.refused_frames, 1u, __ATOMIC_RELAXED);
    const uint32_t now = rtp_clock_ms();
    bool due = __atomic_exchange_n(&data.refused_logged, 1, __ATOMIC_RELAXED) == 0;
    if (due) {
        store(data.refused_log_ms, now);
    } else {
        uint32_t last = load(data.refused_log_ms);
        // Of several frame threads whose frames are refused at once, one writes the line.
        due = now - last >= refused_log_interval_ms &&
              __atomic_compare_exchange_n(&data.refused_log_ms, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    }
    if (due) {
        const uint32_t n = __atomic_exchange_n(&data.refused_frames, 0u, __ATOMIC_RELAXED);
        __log_warning(RTSP_LOG_NAME, "ZMR_RTSP channel %d: video frame refused: %s (%u refused since the last report)",
                      ch, why, n);
    }
    errno = saved;
}

// Half the range of the host's 32-bit clock: a time that falls back by more than this has
// wrapped at 2^32 (about 13.3 hours of 90 kHz ticks); one that jumps ahead by more is a
// late frame from before the last wrap.
constexpr uint32_t half_range = 0x80000000u;

// The host's 90 kHz time of an audio frame with the wraps of its clock counted, so that the
// rescaled timestamp runs on across a wrap instead of starting again from a small value (the
// audio clock's 2^32 is reached at another moment than the host's). The same time asked for
// twice gives the same result and leaves the state as it was.
uint64_t unwrapped_audio_time(zm_url_data_t *data, uint32_t time) {
    uint32_t wraps = load(data->audio_host_wraps);
    if (load(data->audio_host_seen) == 0) {
        store(data->audio_host_seen, 1);
        store(data->audio_host_time, time);
        return time;
    }
    const uint32_t last = load(data->audio_host_time);
    if (time < last && last - time > half_range) {
        store(data->audio_host_wraps, ++wraps);
    } else if (time > last && time - last > half_range) {
        // Older than the wrap already seen: it belongs before it, and does not move the state.
        return wraps != 0 ? (static_cast<uint64_t>(wraps - 1) << 32 | time) : time;
    }
    store(data->audio_host_time, time);
    return static_cast<uint64_t>(wraps) << 32 | time;
}

// The host's 90 kHz time of an audio frame in the audio track's clock.
uint32_t audio_time_of(zm_url_data_t *data, const rtp_media_t *media, uint32_t time) {
    // The AAC SDP builder may replace the clock rate with the host's sample rate. The product
    // stays within 64 bits for decades of host time at rates up to 96 kHz; the quotient is
    // taken modulo 2^32 like every RTP timestamp.
    const uint64_t timescale = load(media[audio_track].timescale);
    return static_cast<uint32_t>(unwrapped_audio_time(data, time) * timescale / host_clock);
}

// Keeps the clock reference of the frame's track, also while nobody plays the channel: a
// client's PLAY tells each track's RTP time at that moment (RTP-Info) from it, which lets
// players align the tracks from their first packets.
void note_frame_time(rtsp_url_t *rtsp_url, zm_url_data_t *data, const int media_type, uint32_t time) {
    rtp_media_t *media = rtsp_url->media;
    if (media == nullptr) return;
    switch (media_type) {
    case ingest_video: rtp_clock_note(&media[video_track], time, rtp_clock_ms()); break;
    case ingest_audio:
        rtp_clock_note(&media[audio_track], audio_time_of(data, media, time), rtp_clock_ms());
        break;
    case ingest_metadata: rtp_clock_note(&media[event_track], time, rtp_clock_ms()); break;
    default: break;
    }
}

int route(rtsp_url_t *rtsp_url, zm_url_data_t *data, const int media_type, const char *buff, int size, uint32_t time,
          const unsigned long bit_rate, const int key_frame) {
    if (rtsp_url == nullptr || data == nullptr) return 0;
    if (buff == nullptr || size < 1 || bit_rate == 0) return 0;
    rtp_media_t *media = rtsp_url->media;
    if (media == nullptr) return 0;
    // While a reconfiguration has the channel's tracks marked, their formats and senders are
    // being replaced: the frame is dropped rather than cut by a sender that is going away.
    if (media_type >= ingest_audio && media_type <= ingest_metadata && load(media[video_track].disabled) != 0)
        return 0;
    const unsigned int usize = static_cast<unsigned int>(size);
    const unsigned int rate = static_cast<unsigned int>(bit_rate);
    switch (media_type) {
    case ingest_metadata:
        if (load(data->event_enabled) != 0) rtp_send(&media[event_track], buff, size, time, bit_rate, 1);
        return 0;
    case ingest_audio: {
        if (load(data->audio_enabled) == 0) return 0;
        const uint32_t audio_time = audio_time_of(data, media, time);
        const zm_send_t send = load(data->audio_send);
        if (send != nullptr) return send(rtsp_url, data, buff, usize, audio_time, rate, 1);
        // G.711 has one sample per byte: a frame cut into several packets gives each the
        // timestamp of its first sample.
        if (load(data->audio_enabled) == ZM_AUDIO_G711)
            rtp_send_samples(&media[audio_track], buff, size, audio_time, bit_rate, 1);
        else
            rtp_send(&media[audio_track], buff, size, audio_time, bit_rate, 1);
        return 0;
    }
    case ingest_video: {
        if (load(data->video_enabled) == 0) return 0;
        // The statistics show the encoder's rate of the last frame (host threads read it).
        __atomic_store_n(&media[video_track].stats.bit_rate, rate, __ATOMIC_RELAXED);
        // The key-frame request that the frame's sessions asked for, when one is due, is made
        // after the frame, with no lock held.
        const int ch = zmr_keyframe_channel_of(media[video_track].build_sdp_ctx);
        const zm_send_t send = load(data->video_send);
        int rc = 0;
        if (send != nullptr)
            rc = send(rtsp_url, data, buff, usize, time, rate, key_frame);
        else
            rtp_send(&media[video_track], buff, size, time, bit_rate, key_frame);
        zmr_keyframe_poll(ch);
        return rc;
    }
    default:
        return -1;
    }
}

}  // namespace

int zm_rtsp_rtp_send2(rtsp_url_t *rtsp_url, zm_url_data_t *data, const int media_type, const char *buff, int size,
                      uint32_t time, const unsigned long bit_rate, const int key_frame) {
    return route(rtsp_url, data, media_type, buff, size, time, bit_rate, key_frame);
}

// The sends may reach select and send on a blocking socket (direct interleaved mode), which
// are cancellation points of the host's thread: the forced unwind passes through.
ZMR_CATCHES_FORCED_UNWIND int zmr_rtsp_rtp_send(const int ch, const int media_type, const char *buff, int size,
                                                uint32_t time, const unsigned long bit_rate, const int key_frame) {
    rtsp_url_t *urls = load(rtsp_urls);
    zmr_url_data_t *table = load(zmr_url_data);
    if (urls == nullptr || table == nullptr || !valid_channel(ch)) return 0;
    zmr_url_data_t &data = table[ch];
    if (buff != nullptr && size > 0) {
        note_frame_time(&urls[ch], &data.common, media_type, time);
        // An AAC stream shows its parameters in its first frame, before anybody watches, so
        // that the first DESCRIBE already announces its channels and configuration.
        if (media_type == ingest_audio && load(data.common.aac_stream) == 0 &&
            load(data.common.audio_enabled) == ZM_AUDIO_AAC)
            zm_aac_note_stream(&data.common, buff, static_cast<unsigned int>(size));
        // Likewise the latest H.265 parameter sets, which the encoder puts in front of every
        // IRAP picture: a frame without them costs one look at its first unit. Not while a
        // reconfiguration replaces the channel's format.
        if (media_type == ingest_video && load(data.common.video_enabled) == ZM_VIDEO_H265 &&
            load(urls[ch].media[video_track].disabled) == 0) {
            const char *why = nullptr;
            if (zm_h265_note_parameter_sets(&data.common, reinterpret_cast<const uint8_t *>(buff),
                                            static_cast<size_t>(size), 0, &why) < 0)
                note_refused(ch, data.common, why != nullptr ? why : "parameter set refused");
        }
    }
    // A channel nobody watches costs these two loads, the clock note (and for an audio frame
    // the look above).
    if (load(data.common.n_session) == 0 && load(data.rtp_video_id) == 0) return 0;
    try {
        const int rc = route(&urls[ch], &data.common, media_type, buff, size, time, bit_rate, key_frame);
        if (rc != 0 && media_type == ingest_video) note_refused(ch, data.common, refusal_text(errno));
        return rc;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return -1;
    }
}

int zmr_set_frame_search_limit(int ch, size_t max_size, unsigned int max_frames) {
    zmr_url_data_t *table = load(zmr_url_data);
    if (table == nullptr || !valid_channel(ch)) {
        errno = EINVAL;
        return -1;
    }
    __atomic_store_n(&table[ch].common.search_max_size, max_size, __ATOMIC_RELAXED);
    __atomic_store_n(&table[ch].common.search_max_frames, max_frames, __ATOMIC_RELAXED);
    return 0;
}

int zmr_get_frame_search_limit(int ch, size_t *max_size, unsigned int *max_frames) {
    zmr_url_data_t *table = load(zmr_url_data);
    if (table == nullptr || !valid_channel(ch)) {
        errno = EINVAL;
        return -1;
    }
    if (max_size != nullptr) *max_size = load(table[ch].common.search_max_size);
    if (max_frames != nullptr) *max_frames = load(table[ch].common.search_max_frames);
    return 0;
}

void zmr_set_rtsp_tcp_mode(int copy) { rtsp_send_set_tcp_mode(copy); }

int zmr_set_h265_parameter_sets(int ch, const void *sets, size_t size) {
    const auto *p = static_cast<const uint8_t *>(sets);
    if (sets == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    zmr_url_data_t *table = load(zmr_url_data);
    if (table == nullptr) return keep_for_start_up(ch, p, size);
    if (!valid_channel(ch) || load(table[ch].common.video_enabled) != ZM_VIDEO_H265) {
        errno = EINVAL;
        return -1;
    }
    return read_parameter_sets(ch, p, size, nullptr, &table[ch].common);
}

void zmr_take_start_up_h265_sets(zmr_url_data_t *table, int n) {
    pthread_mutex_lock(&pending_lock);
    for (int ch = 0; ch < pending_channels; ++ch) {
        if (ch < n && table[ch].common.video_enabled == ZM_VIDEO_H265) {
            zm_url_data_t &data = table[ch].common;
            const zmr::cs_guard lock(&data.h265_lock);
            for (int i = 0; i < ZM_H265_PARAMETER_SETS; ++i)
                if (pending_sets[ch][i].size != 0) data.h265_sets[i] = pending_sets[ch][i];
        }
    }
    pthread_mutex_unlock(&pending_lock);
}

void zmr_forget_start_up_h265_sets(void) {
    pthread_mutex_lock(&pending_lock);
    for (auto &sets : pending_sets)
        for (zm_parameter_set_t &set : sets) set.size = 0;
    pthread_mutex_unlock(&pending_lock);
}
