// SDP texts (RFC 4566) of the published streams: session-level templates, the media sections
// of H.264 (RFC 6184), Motion JPEG (RFC 2435), G.711 (RFC 3551), AAC (RFC 3640) and ONVIF
// metadata tracks, and the sections of the audio backchannel.
#include "media/sdp.h"

#include <stdint.h>
#include <stdio.h>

#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"
#include "core/zmr_rtsp_srv_int.h"
#include "runtime/guards.h"

// Note the blank after "s=": clients show it as the session name.
extern "C" const char rtsp_sdp_describe_template[] =
    "v=0\r\no=- %i %i IN IP4 %s\r\ns= RTSP server\r\ni=audio video live media server\r\n"
    "a=type:broadcast\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";

extern "C" const char rtsp_sdp_session_template[] =
    "v=0\r\no=%s %i %i IN IP4 %s\r\ns=RTSP Server\r\ni=audio video live media server\r\n"
    "a=type:broadcast\r\nc=IN IP4 %s\r\nt=0 0\r\n";

namespace {

constexpr int video_media = 0;
constexpr int audio_media = 1;
constexpr int event_media = 2;

// The backchannel receives AAC at a fixed rate.
constexpr uint32_t backchannel_aac_rate = 44100;
// The channel count announced in every AAC rtpmap line and configuration.
constexpr int aac_channels = 2;

// Sampling-frequency index table of the MPEG-4 audio AudioSpecificConfig, index 0 first.
constexpr uint32_t aac_sample_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
constexpr unsigned int aac_object_type_lc = 2;
constexpr unsigned int aac_channel_config = 2;

// The 2-byte AudioSpecificConfig of AAC LC, stereo, printed as one number:
//   | object type (5) | frequency index (4) | channel config (4) | 000 |
// A rate outside the table gets index 13, one past its end.
unsigned short aac_config(uint32_t rate) {
    unsigned int index = 0;
    while (index < sizeof aac_sample_rates / sizeof aac_sample_rates[0] &&
           aac_sample_rates[index] != rate)
        ++index;
    return static_cast<unsigned short>((aac_object_type_lc << 11) | (index << 7) |
                                       (aac_channel_config << 3));
}

// A channel that a builder context names.
struct channel {
    zm_url_data_t *data = nullptr;
    rtsp_url_t *url = nullptr;
};

// Resolves `ctx` (the channel index carried in the pointer); false when it names no channel.
bool find_channel(void *ctx, channel &found) {
    const intptr_t index = reinterpret_cast<intptr_t>(ctx);
    if (index < 0 || index > INT32_MAX) return false;
    return zm_get_url(static_cast<int>(index), &found.data, &found.url) == 0 &&
           found.data != nullptr && found.url != nullptr && found.url->media != nullptr;
}

// Runs `format(channel data, stream)` under the lock `sm` of the channel found before. That
// lock guards the channel's H.264 texts, track names and clock rates against a
// reconfiguration while they are printed. It is taken with no other lock held (callers must
// not hold it) and no host callback runs under it.
template <typename Format>
int under_channel_lock(const channel &c, Format &&format) {
    zmr::sm4_guard lock(&c.data->sm);
    if (!lock.owns()) return -1;
    return format(*c.data, *c.url);
}

// Formats the section of channel `ctx` with `format`; -1 for a null `buf` or a context that
// names no channel (the buffer is then left untouched).
template <typename Format>
int with_channel(char *buf, void *ctx, Format &&format) {
    channel c;
    if (buf == nullptr || !find_channel(ctx, c)) return -1;
    return under_channel_lock(c, format);
}

// A reconfiguration may have removed the track between the caller's look at its builder and
// the builder taking the lock; such a track has no name and gets no section.
const char *track_name(const rtsp_url_t &url, int media) { return url.media[media].track_name; }

// The fixed section templates.
constexpr char h264_section[] =
    "m=video %d RTP/AVP 96\r\ni=Video channel in H264 VBR format\r\na=mpeg4-esid:201\r\n"
    "a=control:%s\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s\r\n";
constexpr char mjpeg_section[] =
    "m=video %d RTP/AVP 26\r\ni=Video channel in MJPEG format\r\na=control:%s\r\n";
constexpr char g711_section[] =
    "m=audio %d RTP/AVP 0\r\ni=Audio channel in standard mu-Low (G711) format\r\n"
    "a=control:%s\r\n";
constexpr char aac_section[] =
    "m=audio %i RTP/AVP 97\r\ni=Audio channel in MPEG4_AAC format\r\na=mpeg4-esid:101\r\n"
    "a=control:%s\r\na=rtpmap:97 MPEG4-GENERIC/%i/%i\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=%hx;Profile=1\r\n";
constexpr char onvif_section[] =
    "m=application %d RTP/AVP 107\r\ni=ONVIF metadata\r\na=control:%s\r\na=sendonly\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";
constexpr char backchannel_aac_section[] =
    "m=audio %i RTP/AVP 97\r\ni=Audio channel in MPEG4_AAC format\r\na=mpeg4-esid:101\r\n"
    "a=control:audiobackAAC\r\na=sendonly\r\na=rtpmap:97 MPEG4-GENERIC/%i/%i\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=%hx;Profile=1\r\n";
constexpr char backchannel_g711_section[] =
    "m=audio %d RTP/AVP 0\r\ni=Audio channel in standard mu-Low (G711) format\r\n"
    "a=control:audiobackG711\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";

// snprintf NUL-terminates within a non-zero size and returns the length of the whole text,
// so a result not below `size` shows that the text was cut.
int format_backchannel_aac(char *buf, size_t size) {
    return snprintf(buf, size, backchannel_aac_section, 0,
                    static_cast<int>(backchannel_aac_rate), aac_channels,
                    aac_config(backchannel_aac_rate));
}

int format_backchannel_g711(char *buf, size_t size) {
    return snprintf(buf, size, backchannel_g711_section, 0);
}

}  // namespace

int video_build_sdp_h264(char *buf, size_t buf_size, void *ctx, int port) {
    return with_channel(buf, ctx, [&](const zm_url_data_t &data, const rtsp_url_t &url) {
        const char *name = track_name(url, video_media);
        if (name == nullptr || data.h264_plid == nullptr || data.h264_sprop == nullptr) return -1;
        // The host's texts go in verbatim: they are arguments, never part of the format.
        return snprintf(buf, buf_size, h264_section, port, name, data.h264_plid,
                        data.h264_sprop);
    });
}

int video_build_sdp_mjpeg(char *buf, size_t buf_size, void *ctx, int port) {
    return with_channel(buf, ctx, [&](const zm_url_data_t &, const rtsp_url_t &url) {
        const char *name = track_name(url, video_media);
        if (name == nullptr) return -1;
        return snprintf(buf, buf_size, mjpeg_section, port, name);
    });
}

int audio_build_sdp_g711(char *buf, size_t buf_size, void *ctx, int port) {
    return with_channel(buf, ctx, [&](const zm_url_data_t &, const rtsp_url_t &url) {
        const char *name = track_name(url, audio_media);
        if (name == nullptr) return -1;
        return snprintf(buf, buf_size, g711_section, port, name);
    });
}

int audio_build_sdp_aac(char *buf, size_t buf_size, void *ctx, int port) {
    channel c;
    if (buf == nullptr || !find_channel(ctx, c)) return -1;
    // The host's sample rate is asked for before the channel lock is taken, so that no host
    // callback ever runs under it.
    const zmr_get_audio_sample_rate_cb sample_rate = get_audio_sample_rate_callback;
    const int host_rate = sample_rate != nullptr ? sample_rate() : 0;
    return under_channel_lock(c, [&](const zm_url_data_t &, const rtsp_url_t &url) {
        rtp_media_t &audio = url.media[audio_media];
        if (audio.track_name == nullptr) return -1;
        // The rate stays: frame ingest reads it outside the channel lock to scale audio
        // timestamps, so it is written atomically.
        if (sample_rate != nullptr)
            __atomic_store_n(&audio.timescale, static_cast<uint32_t>(host_rate), __ATOMIC_RELAXED);
        const uint32_t rate = __atomic_load_n(&audio.timescale, __ATOMIC_RELAXED);
        return snprintf(buf, buf_size, aac_section, port, audio.track_name,
                        static_cast<int>(rate), aac_channels, aac_config(rate));
    });
}

int event_build_sdp_onvif(char *buf, size_t buf_size, void *ctx, int port) {
    return with_channel(buf, ctx, [&](const zm_url_data_t &, const rtsp_url_t &url) {
        const char *name = track_name(url, event_media);
        if (name == nullptr) return -1;
        return snprintf(buf, buf_size, onvif_section, port, name);
    });
}

int build_sdp_backchannel_aac(char *buf, size_t buf_size) {
    if (buf == nullptr) return -1;
    return format_backchannel_aac(buf, buf_size);
}

int build_sdp_backchannel_g711(char *buf, size_t buf_size) {
    if (buf == nullptr) return -1;
    return format_backchannel_g711(buf, buf_size);
}

int build_sdp_backchannel(char *buf, size_t buf_size, int backchnl_support) {
    if (buf == nullptr) return -1;
    int total = 0;
    if (backchnl_support & RTSP_BACKCHANNEL_AAC) {
        const int n = format_backchannel_aac(buf, buf_size);
        if (n < 0) return n;
        total = n;
    }
    if (backchnl_support & RTSP_BACKCHANNEL_G711) {
        // Behind the AAC section, in the space that remains; none when that section already
        // filled the buffer (its length is then still counted, so the sum shows the cut).
        const size_t used = static_cast<size_t>(total) < buf_size ? static_cast<size_t>(total)
                                                                  : buf_size;
        const size_t room = buf_size - used;
        const int n = format_backchannel_g711(room != 0 ? buf + used : nullptr, room);
        if (n < 0) return n;
        total += n;
    }
    return total;
}
