// Library entry and exit: start-up with channel validation, the channel table and its
// format-to-track mapping, the URL lookup with the host's URL-parameters hook, and the
// terminate calls that stop the server thread and release the table.
#include "api/zmr_rtsp_adapters.h"
#include "api/zmr_rtsp_stats.h"
#include "core/zmr_rtsp_srv_int.h"

#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cxxabi.h>
#include <new>
#include <string_view>

#include "core/rtsp_server_state.h"
#include "media/h264_rtp.h"
#include "media/sdp.h"
#include "rtsp/rtsp_server.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/rtsp_env.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime/rtsp_misc.h"
#include "runtime/thread_glue.h"

namespace {

constexpr int interface_version = 5;
constexpr uint16_t default_rtsp_port = 554;
constexpr unsigned int default_max_connections = 2;
constexpr int server_start_wait_seconds = 10;
constexpr size_t destination_bytes = 28;  // enough for an IPv6 socket address

// Set when the server thread had to be cancelled: connection threads may still run, so the
// table is released only once none is left.
bool server_cancelled = false;

// How each configured format maps onto its track, with the builder of its SDP section and
// its packetizer.
struct track_format {
    const char *track_name;
    uint32_t timescale;
    uint8_t payload;
    size_t async_buffer_size;
    rtp_build_sdp_t build_sdp;
    zm_send_t send;  // the packetizer of the format, null when the RTP layer takes it unchanged
};

constexpr track_format h264_format = {"trackID=0", 90000, 96, 2097152, video_build_sdp_h264, zm_send_h264};
constexpr track_format mjpeg_format = {"trackID=0", 90000, 26, 1048576, video_build_sdp_mjpeg, nullptr};
constexpr track_format g711_format = {"trackID=1", 8000, 0, 65536, audio_build_sdp_g711, nullptr};
constexpr track_format aac_format = {"trackID=1", 32000, 97, 65536, audio_build_sdp_aac, nullptr};
constexpr track_format onvif_format = {"events", 90000, 107, 16384, event_build_sdp_onvif, nullptr};

enum track_index { video_track = 0, audio_track = 1, event_track = 2 };

void *index_ctx(int ch) { return reinterpret_cast<void *>(static_cast<intptr_t>(ch)); }

void install(rtp_media_t &m, const track_format &f) {
    m.timescale = f.timescale;
    m.payload = f.payload;
    m.async_buffer_size = f.async_buffer_size;
    m.build_sdp = f.build_sdp;
}

void set_present(rtp_media_t &m, const char *name, const zmr_sockaddr_t &dest, unsigned char ttl) {
    m.track_name = name;
    memcpy(&m.destination_, &dest, destination_bytes);
    m.mcast_ttl = ttl;
}

void set_absent(rtp_media_t &m) {
    m.track_name = nullptr;
    m.build_sdp = nullptr;
}

bool empty(const char *text) { return text == nullptr || text[0] == '\0'; }

bool valid_jpeg_size(unsigned int width, unsigned int height) {
    return width != 0 && height != 0 && width % 8 == 0 && height % 8 == 0;
}

// Replaces an owned copy by a copy of `text` when `text` is non-empty; false when out of
// memory.
bool replace_copy(char *&stored, const char *text) {
    if (empty(text)) return true;
    char *copy = strdup(text);
    if (copy == nullptr) return false;
    free(stored);
    stored = copy;
    return true;
}

void release_channel(int i) {
    free(rtsp_urls[i].url);
    rtsp_urls[i].url = nullptr;
    zm_url_data_t &c = zmr_url_data[i].common;
    free(c.h264_plid);
    free(c.h264_sprop);
    c.h264_plid = c.h264_sprop = nullptr;
    if (c.ev != nullptr) CloseHandle(c.ev);
    c.ev = nullptr;
    sm4_destroy(&c.sm);
}

void release_table() {
    zmr_stats_withdraw_table();
    if (srv_thread != nullptr) CloseHandle(srv_thread);
    srv_thread = nullptr;
    if (rtsp_urls != nullptr && zmr_url_data != nullptr)
        for (int i = 0; rtsp_urls[i].url != nullptr; ++i) release_channel(i);
    free(rtsp_urls);
    free(zmr_url_data);
    rtsp_urls = nullptr;
    zmr_url_data = nullptr;
    n_channels = 0;
    video_set_bitrate = nullptr;
    video_get_bitrate = nullptr;
    server_cancelled = false;
}

int validate_channels(const zmr_rtsp_srv_params_t *param) {
    for (int i = 0; i < param->channel_number; ++i) {
        const zmr_rtsp_ch_params_t &ch = param->channels[i];
        if (empty(ch.name)) {
            __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: no name\n", i);
            return -1;
        }
        if (ch.video_format == ZM_VIDEO_H264 && (empty(ch.h264_plid) || empty(ch.h264_sprop))) {
            __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: no H.264 parameters\n", i);
            return -1;
        }
        if (ch.video_format == ZM_VIDEO_MJPEG && !valid_jpeg_size(ch.jpeg_width, ch.jpeg_height)) {
            __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: invalid MLPEG parameters\n", i);
            return -1;
        }
    }
    return 0;
}

// Builds stream and channel record i; on failure the caller releases channels 0..i.
int build_channel(int i, const zmr_rtsp_srv_params_t *param) {
    const zmr_rtsp_ch_params_t &ch = param->channels[i];
    rtsp_url_t &url = rtsp_urls[i];
    zmr_url_data_t &data = zmr_url_data[i];
    url.url = strdup(ch.name);
    if (url.url == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    url.sdp_sess_desc = rtsp_sdp_describe_template;
    url.id = static_cast<int>(Random());
    url.version = static_cast<int>(time(nullptr));
    url.build_sdp_ctx = index_ctx(i);
    url.media = data.media;
    url.media_count = 3;
    if (sm4_init(&data.common.sm, 1) != 0) return -1;
    data.common.ev = CreateEvent(nullptr, 1, 0, ch.name);
    if (data.common.ev == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    data.session_list_changed = param->session_list_changed;
    data.slc_ctx = param->session_list_changed_ctx;
    const media_type_t types[3] = {Media_Type_Video, Media_Type_Audio, Media_Type_Event};
    for (int t = 0; t < 3; ++t) {
        data.media[t].track_type = types[t];
        data.media[t].build_sdp_ctx = index_ctx(i);
    }
    rtp_media_t &video = data.media[video_track];
    if (param->video_set_bitrate != nullptr) video.change_bit_rate = zmr_change_bit_rate;
    if (param->video_get_bitrate != nullptr) video.current_bit_rate = zmr_current_bit_rate;
    if (param->video_set_bitrate != nullptr || param->video_get_bitrate != nullptr)
        video.bit_rate_ctx = index_ctx(i);
    if (zmr_apply_new_ch_params(i, &ch) != 0) return -1;
    data.rtp_video_id = data.rtp_audio_id = data.rtp_event_id = 0;
    return 0;
}

void fill_listen_address(sockaddr_storage &entry, uint16_t port) {
    memset(&entry, 0, sizeof entry);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&entry);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_any;
    in6->sin6_scope_id = if_nametoindex("eth0");
}

int init_ver(zmr_rtsp_srv_params_t *param, int ver) {
    __log_info(RTSP_LOG_NAME, "zmr_rtsp_srv_init(%d), ver %d\n", ver, interface_version);
    if (param == nullptr || ver != interface_version || param->channel_number < 1 ||
        param->channels == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A second start would leak the running table and server thread.
    if (srv_thread != nullptr || n_channels != 0 || rtsp_urls != nullptr) {
        errno = EBUSY;
        return -1;
    }
    get_audio_sample_rate_callback = param->get_audio_sample_rate;
    // The environment is read here, once: library threads never call getenv.
    rtsp_env_load();
    if (validate_channels(param) != 0) {
        errno = EINVAL;
        return -1;
    }
    const size_t entries = static_cast<size_t>(param->channel_number) + 1;
    rtsp_urls = static_cast<rtsp_url_t *>(calloc(entries, sizeof(rtsp_url_t)));
    if (rtsp_urls == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    zmr_url_data = static_cast<zmr_url_data_t *>(calloc(entries, sizeof(zmr_url_data_t)));
    if (zmr_url_data == nullptr) {
        free(rtsp_urls);
        rtsp_urls = nullptr;
        errno = ENOMEM;
        return -1;
    }
    for (int i = 0; i < param->channel_number; ++i) {
        // The table is not published yet (n_channels is 0), so building it needs no lock.
        if (build_channel(i, param) != 0) {
            const int err = errno;
            for (int j = 0; j <= i; ++j)
                if (rtsp_urls[j].url != nullptr || zmr_url_data[j].common.ev != nullptr)
                    release_channel(j);
            free(rtsp_urls);
            free(zmr_url_data);
            rtsp_urls = nullptr;
            zmr_url_data = nullptr;
            errno = err;
            return -1;
        }
    }
    rtsp_urls[param->channel_number].url = nullptr;
    n_channels = param->channel_number;
    video_set_bitrate = param->video_set_bitrate;
    video_get_bitrate = param->video_get_bitrate;
    zmr_stats_publish_table(n_channels);

    memset(rtsp_addr_2_listen, 0, sizeof rtsp_addr_2_listen);
    memset(http_addr_2_listen, 0, sizeof http_addr_2_listen);
    fill_listen_address(rtsp_addr_2_listen[0], param->rtsp_port != 0 ? param->rtsp_port : default_rtsp_port);
    if (param->http_port != 0) fill_listen_address(http_addr_2_listen[0], param->http_port);

    rtsp_url_lookup = rtsp_server_url_lookup;
    max_connections = param->max_connections != 0 ? param->max_connections : default_max_connections;

    server_cancelled = false;
    srv_thread = rtsp_create_thread(nullptr, zmr_server_routine, nullptr, RTSP_THR_COMMON);
    int result = -1;
    if (srv_thread != nullptr) result = rtsp_wait_4_server_start(server_start_wait_seconds) > 0 ? 0 : -1;
    // Registered afresh after every start (connection threads read it).
    __atomic_store_n(&backchannel_support, 0, __ATOMIC_RELEASE);
    return result;
}

// Waits up to timeout_ms for the connection threads, the threads of preconfigured RTP
// sessions (which end soon after the server) and the backchannels' receiving threads (which
// the closing connections stop) to end; true when none is left. The first two read the
// channel table without a lock; the last call the host, which must not happen after a stop.
bool connection_threads_ended(int timeout_ms) {
    constexpr int step_ms = 20;
    for (int waited = 0; get_thread_counter(RTSP_THR_SRV) > 0 || get_thread_counter(RTSP_THR_COMMON) > 0 ||
                         get_thread_counter(RTSP_THR_CLNT) > 0;
         waited += step_ms) {
        if (waited >= timeout_ms) return false;
        Sleep(step_ms);
    }
    return true;
}

int term2(int timeout) {
    if (srv_thread == nullptr) return 0;
    if (server_cancelled) {
        // A cancelled server left its connection threads behind; release once they ended.
        if (!connection_threads_ended(timeout > 0 ? timeout * 1000 : -timeout * 1000)) return -1;
        release_table();
        return 0;
    }
    rtsp_stop_server_ex(timeout);
    if (timeout == 0) return -1;
    const int wait_ms = (timeout > 0 ? timeout : -timeout) * 1000;
    bool ended = rtsp_thread_wait_exit(srv_thread, wait_ms) == 0;
    if (!ended && timeout < 0) {
        if (TerminateThread(srv_thread, 0) == 1) {
            ended = true;
        } else {
            server_cancelled = true;
            return -1;
        }
    }
    if (!ended) return -1;
    // The server gives up waiting for its connections after a while; the table must outlive
    // every connection thread, which reads it without a lock.
    if (!connection_threads_ended(wait_ms)) return -1;
    release_table();
    return 0;
}

}  // namespace

int zmr_apply_new_ch_params(const int ch, const zmr_rtsp_ch_params_t *params) {
    zmr_url_data_t &data = zmr_url_data[ch];
    zm_url_data_t &c = data.common;
    rtp_media_t &video = data.media[video_track];
    rtp_media_t &audio = data.media[audio_track];
    rtp_media_t &event = data.media[event_track];
    int result = 0;

    c.video_enabled = params->video_format;
    c.video_send = nullptr;
    bool video_on = false;
    switch (params->video_format) {
    case ZM_VIDEO_H264:
        install(video, h264_format);
        c.video_send = h264_format.send;
        if (!replace_copy(c.h264_plid, params->h264_plid) ||
            !replace_copy(c.h264_sprop, params->h264_sprop)) {
            errno = ENOMEM;
            result = -1;
        }
        if (c.h264_plid == nullptr || c.h264_sprop == nullptr) {
            __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: no H.264 parameters\n", ch);
            result = -1;
        } else {
            video_on = true;
        }
        break;
    case ZM_VIDEO_MJPEG:
        install(video, mjpeg_format);
        c.jpeg_height = params->jpeg_height;
        c.jpeg_width = params->jpeg_width;
        c.jpeg_type = params->jpeg_type;
        c.jpeg_type_specific = params->jpeg_type_specific;
        c.jpeg_quantization = params->jpeg_quantization;
        if (!valid_jpeg_size(params->jpeg_width, params->jpeg_height)) {
            __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: invalid MJPEG parameters\n", ch);
            errno = EINVAL;
            return -1;
        }
        video_on = true;
        break;
    case ZM_VIDEO_NONE:
        break;
    default:
        __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: invalid video format %d\n", ch,
                    static_cast<int>(params->video_format));
        result = -1;
        break;
    }
    if (!video_on) c.video_enabled = 0;
    if (video_on) {
        set_present(video, h264_format.track_name, params->video_dest, params->mcast_ttl);
        video.min_bit_rate = static_cast<uint32_t>(params->video_min_bitrate);
        video.max_bit_rate = static_cast<uint32_t>(params->video_max_bitrate);
    } else {
        set_absent(video);
    }

    c.audio_enabled = params->audio_format;
    c.audio_send = nullptr;
    bool audio_on = true;
    switch (params->audio_format) {
    case ZM_AUDIO_G711: install(audio, g711_format); break;
    case ZM_AUDIO_AAC: install(audio, aac_format); break;
    case ZM_AUDIO_NONE: audio_on = false; break;
    default:
        __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: invalid audio format %d\n", ch,
                    static_cast<int>(params->audio_format));
        result = -1;
        audio_on = false;
        break;
    }
    if (audio_on) {
        set_present(audio, g711_format.track_name, params->audio_dest, params->mcast_ttl);
    } else {
        c.audio_enabled = 0;
        set_absent(audio);
    }

    c.event_enabled = params->event_enabled;
    bool event_on = true;
    switch (params->event_enabled) {
    case ZM_EVENT_ONVIF: install(event, onvif_format); break;
    case ZM_EVENT_NONE: event_on = false; break;
    default:
        __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: invalid event format %d\n", ch,
                    static_cast<int>(params->event_enabled));
        result = -1;
        event_on = false;
        break;
    }
    if (event_on) {
        set_present(event, onvif_format.track_name, params->event_dest, params->mcast_ttl);
    } else {
        c.event_enabled = 0;
        set_absent(event);
    }

    for (rtp_media_t &m : data.media) {
        m.session_list_changed = nullptr;
        m.session_list_changed_ctx = index_ctx(ch);
        if (m.track_name != nullptr) m.session_list_changed = zmr_session_list_changed;
    }
    return result;
}

rtsp_url_t *rtsp_server_url_lookup(char *request) {
    if (request == nullptr) return nullptr;
    const char *scheme = strstr(request, "rtsp://");
    if (scheme == nullptr) return nullptr;
    const char *after_scheme = scheme + 7;
    // The path starts at the first "/" behind the scheme and ends at a blank, "?", tab, CR
    // or LF; host and port are skipped.
    const size_t host_len = strcspn(after_scheme, "/ ?\t\r\n");
    std::string_view path;
    if (after_scheme[host_len] == '/') {
        const char *p = after_scheme + host_len;
        path = std::string_view(p, strcspn(p, " ?\t\r\n"));
    }
    // "rtsp://host/video/" names the channel "/video": one trailing slash is not part of it.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    int ch = 0;
    for (int i = 0; rtsp_urls != nullptr && rtsp_urls[i].url != nullptr; ++i) {
        if (path == rtsp_urls[i].url) {
            ch = i;
            break;
        }
    }
    const zmr_url_params_cb hook = __atomic_load_n(&zmr_url_params, __ATOMIC_ACQUIRE);
    if (hook == nullptr) return &rtsp_urls[ch];
    const char *query = strchr(request, '?');
    const int rc = hook(&ch, query != nullptr ? query + 1 : nullptr);
    if ((rc != 0 && rc != 200) || ch < 0 || ch >= n_channels) return nullptr;
    return &rtsp_urls[ch];
}

int zmr_server_routine(void *) {
    rtsp_trace("zm_server_routine()\n");
    rtsp_server(rtsp_addr_2_listen, http_addr_2_listen, static_cast<int>(max_connections));
    return 0;
}

ZMR_CATCHES_FORCED_UNWIND int zmr_rtsp_srv_init_ver(zmr_rtsp_srv_params_t *param, int ver) {
    try {
        return init_ver(param, ver);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        errno = EFAULT;
        return -1;
    }
}

ZMR_CATCHES_FORCED_UNWIND int zmr_rtsp_srv_term2(int timeout) {
    try {
        return term2(timeout);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return -1;
    }
}

int zmr_rtsp_srv_term(int timeout) { return zmr_rtsp_srv_term2(timeout == 0 ? -1 : timeout); }

void zmr_rtsp_url_params_init(zmr_url_params_cb url_params) {
    __atomic_store_n(&zmr_url_params, url_params, __ATOMIC_RELEASE);
}
