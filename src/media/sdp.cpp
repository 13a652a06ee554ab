// SDP texts (RFC 4566) of the published streams: session-level templates, the media sections
// of H.264 (RFC 6184), H.265 (RFC 7798 7.1), Motion JPEG (RFC 2435), G.711 (RFC 3551), AAC (RFC 3640) and ONVIF
// metadata tracks, and the sections of the audio backchannel.
#include "media/sdp.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"
#include "core/zmr_rtsp_srv_int.h"
#include "media/aac_rtp.h"
#include "media/h265_rtp.h"
#include "runtime/guards.h"

// Note the blank after "s=": clients show it as the session name. The placeholders behind the
// id and version: the address type (IP4 or IP6) and the server's address for the origin line,
// then the address type and the unspecified address of that family for the connection line.
extern "C" const char rtsp_sdp_describe_template[] =
    "v=0\r\no=- %i %i IN %s %s\r\ns= RTSP server\r\ni=audio video live media server\r\n"
    "a=type:broadcast\r\nc=IN %s %s\r\nt=0 0\r\n";

// The address types (IP4 or IP6) of the origin and connection lines are placeholders too.
extern "C" const char rtsp_sdp_session_template[] =
    "v=0\r\no=%s %i %i IN %s %s\r\ns=RTSP Server\r\ni=audio video live media server\r\n"
    "a=type:broadcast\r\nc=IN %s %s\r\nt=0 0\r\n";

namespace {

constexpr int video_media = 0;
constexpr int audio_media = 1;
constexpr int event_media = 2;

// The backchannel receives AAC at a fixed rate.
constexpr uint32_t backchannel_aac_rate = 44100;
// What an AAC section announces while the stream has not shown its own parameters: AAC LC,
// stereo.
constexpr int aac_default_channels = 2;
constexpr unsigned int aac_object_type_lc = 2;
constexpr unsigned int aac_default_channel_config = 2;
// A frequency outside the table gets index 13, one past its end.
constexpr unsigned int aac_rate_count = 13;

unsigned int aac_rate_index(uint32_t rate) {
    unsigned int index = 0;
    while (index < aac_rate_count && zm_aac_sample_rate(index) != rate) ++index;
    return index;
}

// The 2-byte AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1), printed as one number:
//   | object type (5) | frequency index (4) | channel config (4) | 000 |
unsigned short aac_config(unsigned int object_type, unsigned int rate_index, unsigned int channel_config) {
    return static_cast<unsigned short>((object_type << 11) | (rate_index << 7) | (channel_config << 3));
}

// Channels of an MPEG-4 channel configuration (1.6.3.5): 1 to 6 as given, 7 is 7.1; 0 (the
// layout given in the stream) counts as the default.
int aac_channel_count(unsigned int channel_config) {
    if (channel_config == 7) return 8;
    return channel_config != 0 ? static_cast<int>(channel_config) : aac_default_channels;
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
// profile-space is left out when 0, its default; no DONL is sent (sprop-max-don-diff 0).
constexpr char h265_section[] =
    "m=video %d RTP/AVP 96\r\ni=Video channel in H265 VBR format\r\n"
    "a=control:%s\r\na=rtpmap:96 H265/90000\r\n"
    "a=fmtp:96 %sprofile-id=%u;tier-flag=%u;level-id=%u;sprop-max-don-diff=0;"
    "sprop-vps=%s;sprop-sps=%s;sprop-pps=%s\r\n";
constexpr char mjpeg_section[] =
    "m=video %d RTP/AVP 26\r\ni=Video channel in MJPEG format\r\na=control:%s\r\n";
// The G.711 and AAC sections serve the camera's own tracks and the backchannel alike: the
// backchannel's name goes in as the control, and the lines it adds as the last text argument.
constexpr char g711_section[] =
    "m=audio %d RTP/AVP 0\r\ni=Audio channel in standard mu-law (G711) format\r\n"
    "a=control:%s\r\n%s";
// The backchannel's configuration (AAC LC) is never below 0x1000, so its four digits read the
// same with and without the zero padding.
constexpr char aac_section[] =
    "m=audio %i RTP/AVP 97\r\ni=Audio channel in MPEG4_AAC format\r\na=mpeg4-esid:101\r\n"
    "a=control:%s\r\n%sa=rtpmap:97 MPEG4-GENERIC/%i/%i\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=%04hx;Profile=1\r\n";
constexpr char onvif_section[] =
    "m=application %d RTP/AVP 107\r\ni=ONVIF metadata\r\na=control:%s\r\na=sendonly\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";
constexpr char sendonly_line[] = "a=sendonly\r\n";
constexpr char backchannel_g711_lines[] = "a=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";

// snprintf NUL-terminates within a non-zero size and returns the length of the whole text,
// so a result not below `size` shows that the text was cut.
int format_backchannel_aac(char *buf, size_t size) {
    return snprintf(buf, size, aac_section, 0, "audiobackAAC", sendonly_line,
                    static_cast<int>(backchannel_aac_rate),
                    aac_default_channels,
                    aac_config(aac_object_type_lc, aac_rate_index(backchannel_aac_rate),
                               aac_default_channel_config));
}

int format_backchannel_g711(char *buf, size_t size) {
    return snprintf(buf, size, g711_section, 0, "audiobackG711", backchannel_g711_lines);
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

int video_build_sdp_h265(char *buf, size_t buf_size, void *ctx, int port) {
    return with_channel(buf, ctx, [&](zm_url_data_t &data, const rtsp_url_t &url) {
        const char *name = track_name(url, video_media);
        if (name == nullptr) return -1;
        zm_parameter_set_t sets[ZM_H265_PARAMETER_SETS];
        zm_h265_sps_t sps;
        // The sets were checked when they were taken; an SPS that reads differently now would
        // be a fault of the store, and is not described.
        if (zm_h265_parameter_sets(&data, sets) == 0 ||
            zm_h265_read_sps(sets[ZM_H265_SPS].bytes, sets[ZM_H265_SPS].size, &sps, nullptr) != 0)
            return RTSP_SDP_NOT_READY;
        constexpr size_t encoded_max = (ZM_H265_PARAMETER_SET_MAX + 2) / 3 * 4 + 1;
        char text[ZM_H265_PARAMETER_SETS][encoded_max];
        for (int i = 0; i < ZM_H265_PARAMETER_SETS; ++i) {
            const int n = Encode64_2(text[i], static_cast<int>(encoded_max), reinterpret_cast<char *>(sets[i].bytes),
                                     sets[i].size);
            if (n <= 0 || static_cast<size_t>(n) >= encoded_max) return RTSP_SDP_NOT_READY;
        }
        char space[32] = "";
        if (sps.profile_space != 0) snprintf(space, sizeof space, "profile-space=%u;", sps.profile_space);
        return snprintf(buf, buf_size, h265_section, port, name, space, sps.profile_idc, sps.tier, sps.level_idc,
                        text[ZM_H265_VPS], text[ZM_H265_SPS], text[ZM_H265_PPS]);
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
        return snprintf(buf, buf_size, g711_section, port, name, "");
    });
}

int audio_build_sdp_aac(char *buf, size_t buf_size, void *ctx, int port) {
    channel c;
    if (buf == nullptr || !find_channel(ctx, c)) return -1;
    // The host's sample rate is asked for before the channel lock is taken, so that no host
    // callback ever runs under it.
    const zmr_get_audio_sample_rate_cb sample_rate = get_audio_sample_rate_callback;
    const int host_rate = sample_rate != nullptr ? sample_rate() : 0;
    return under_channel_lock(c, [&](const zm_url_data_t &data, const rtsp_url_t &url) {
        rtp_media_t &audio = url.media[audio_media];
        if (audio.track_name == nullptr) return -1;
        // The stream's own parameters, once its first ADTS frame has shown them.
        const uint32_t stream = __atomic_load_n(&data.aac_stream, __ATOMIC_RELAXED);
        const bool known = stream != 0;
        const unsigned int object_type = known ? (stream >> 16) & 0x1F : aac_object_type_lc;
        const unsigned int stream_index = (stream >> 8) & 0x0F;
        const unsigned int channel_config = known ? stream & 0x07 : aac_default_channel_config;
        // The clock rate: the host's (a rate of 0 or less is no rate), else the stream's. It
        // stays: frame ingest reads it outside the channel lock to scale audio timestamps, so
        // it is written atomically.
        if (host_rate > 0)
            __atomic_store_n(&audio.timescale, static_cast<uint32_t>(host_rate), __ATOMIC_RELAXED);
        else if (known)
            __atomic_store_n(&audio.timescale, zm_aac_sample_rate(stream_index), __ATOMIC_RELAXED);
        const uint32_t rate = __atomic_load_n(&audio.timescale, __ATOMIC_RELAXED);
        // The configuration describes the stream as it is coded; the clock follows the host.
        const unsigned int rate_index = known ? stream_index : aac_rate_index(rate);
        return snprintf(buf, buf_size, aac_section, port, audio.track_name, "", static_cast<int>(rate),
                        aac_channel_count(channel_config), aac_config(object_type, rate_index, channel_config));
    });
}

int event_build_sdp_onvif(char *buf, size_t buf_size, void *ctx, int port) {
    return with_channel(buf, ctx, [&](const zm_url_data_t &, const rtsp_url_t &url) {
        const char *name = track_name(url, event_media);
        if (name == nullptr) return -1;
        return snprintf(buf, buf_size, onvif_section, port, name);
    });
}

int build_sdp_session(char *buf, size_t buf_size, const char *username, int id, int version, const char *src_addr,
                      const char *dest_addr) {
    if (buf == nullptr || username == nullptr || src_addr == nullptr || dest_addr == nullptr) return -1;
    // IPv6 addresses are the only ones with a colon (RFC 4566 5.2, 5.7).
    auto type = [](const char *address) { return strchr(address, ':') != nullptr ? "IP6" : "IP4"; };
    return snprintf(buf, buf_size, rtsp_sdp_session_template, username, id, version, type(src_addr), src_addr,
                    type(dest_addr), dest_addr);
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
