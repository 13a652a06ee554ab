// Library entry and exit: start-up with channel validation, the channel table and its
// format-to-track mapping, the URL lookup with the host's URL-parameters hook, and the
// terminate calls that stop the server thread and release the table.
#include "api/zmr_frame_ingest.h"
#include "api/zmr_tls.h"
#include "api/zmr_host_ctx.h"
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

#include "api/zmr_fields.h"
#include "core/rtsp_server_state.h"
#include "core/rtsp_admission.h"
#include "media/aac_rtp.h"
#include "media/h264_rtp.h"
#include "media/h265_rtp.h"
#include "media/mjpeg.h"
#include "media/sdp.h"
#include "net/rtsp_addr.h"
#include "rtsp/rtsp_server.h"
#include "runtime/clock.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/rtsp_env.h"
#include "runtime/rtsp_log_trace.h"
#include "runtime/rtsp_misc.h"
#include "runtime/thread_glue.h"

namespace {

// The interface version of this SONAME major (see the public header).
constexpr int interface_version = ZMR_RTSP_SRV_VERSION;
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
constexpr track_format h265_format = {"trackID=0", 90000, 96, 2097152, video_build_sdp_h265, zm_send_h265};
// The MJPEG sender is chosen from the channel's type and Q (zm_mjpeg_sender).
constexpr track_format mjpeg_format = {"trackID=0", 90000, 26, 1048576, video_build_sdp_mjpeg, nullptr};
constexpr track_format g711_format = {"trackID=1", 8000, 0, 65536, audio_build_sdp_g711, nullptr};
constexpr track_format aac_format = {"trackID=1", 32000, 97, 65536, audio_build_sdp_aac, zm_send_aac};
constexpr track_format onvif_format = {"events", 90000, 107, 16384, event_build_sdp_onvif, nullptr};

enum track_index { video_track = 0, audio_track = 1, event_track = 2 };

void *index_ctx(int ch) { return reinterpret_cast<void *>(static_cast<intptr_t>(ch)); }

// A reconfiguration rewrites track and channel fields while other threads read them without
// the channel lock: frame threads (senders, flags, clock rates), closing connections (track
// names, session-count hooks), DESCRIBE (builders). Each is a single word, written only when
// it changes and then atomically; readers load it once.
using zmr::load_field;
using zmr::put_field;

void install(rtp_media_t &m, const track_format &f) {
    put_field(m.timescale, f.timescale);
    put_field(m.payload, f.payload);
    put_field(m.async_buffer_size, f.async_buffer_size);
    put_field(m.build_sdp, f.build_sdp);
}

void set_present(rtp_media_t &m, const char *name, const zmr_sockaddr_t &dest, unsigned char ttl) {
    put_field(m.track_name, name);
    static_assert(RTP_MEDIA_DESTINATION_WORDS * 4 >= destination_bytes && sizeof(zmr_sockaddr_t) >= RTP_MEDIA_DESTINATION_WORDS * 4,
                  "the destination's words cover the host's address and lie inside it");
    sockaddr_storage current;
    rtp_media_load_destination(&m, &current);
    if (memcmp(&current, &dest, destination_bytes) != 0) rtp_media_store_destination(&m, &dest);
    put_field(m.mcast_ttl, static_cast<uint8_t>(ttl));
}

void set_absent(rtp_media_t &m) {
    put_field(m.track_name, static_cast<const char *>(nullptr));
    put_field(m.build_sdp, static_cast<rtp_build_sdp_t>(nullptr));
}

bool empty(const char *text) { return text == nullptr || text[0] == '\0'; }

// A format field of the host's record as the number the host stored. A C host may store any
// value in an enum field; loading one outside the enumerators' range as the C++ enum type is
// undefined, so the bytes are read as the integer they are.
template <typename Enum>
int format_of(const Enum &field) {
    static_assert(sizeof(Enum) == sizeof(int), "format enums are int-sized");
    int value;
    memcpy(&value, &field, sizeof value);
    return value;
}

bool valid_mjpeg(const zmr_rtsp_ch_params_t &ch) {
    return zm_mjpeg_check(ch.jpeg_width, ch.jpeg_height, ch.jpeg_type, ch.jpeg_quantization) == 0;
}

// The MJPEG values of a channel, checked before anything of the channel changes; logs and sets
// EINVAL when they are refused.
bool check_mjpeg(int ch, const zmr_rtsp_ch_params_t &params) {
    if (format_of(params.video_format) != ZM_VIDEO_MJPEG || valid_mjpeg(params)) return true;
    __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: invalid MJPEG parameters\n", ch);
    errno = EINVAL;
    return false;
}

// A refused description: errno EINVAL, -1.
int invalid() {
    errno = EINVAL;
    return -1;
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
    DeleteCriticalSection(&c.h265_lock);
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
        if (format_of(ch.video_format) == ZM_VIDEO_H264 && (empty(ch.h264_plid) || empty(ch.h264_sprop))) {
            __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: no H.264 parameters\n", i);
            return -1;
        }
        if (format_of(ch.video_format) == ZM_VIDEO_MJPEG && !valid_mjpeg(ch)) {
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
    InitializeCriticalSection(&data.common.h265_lock);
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

int init_ver(const zmr_rtsp_srv_params_t *given, int ver) {
    __log_info(RTSP_LOG_NAME, "zmr_rtsp_srv_init(%d), ver %d\n", ver, interface_version);
    if (given == nullptr || ver != interface_version || given->channel_number < 1 ||
        given->channels == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A second start would leak the running table and server thread.
    if (srv_thread != nullptr || n_channels != 0 || rtsp_urls != nullptr) {
        errno = EBUSY;
        return -1;
    }
    // The callbacks registered with a context stand in for the fields they replace.
    zmr_rtsp_srv_params_t effective = *given;
    zmr_host_ctx_start(&effective);
    const zmr_rtsp_srv_params_t *param = &effective;
    get_audio_sample_rate_callback = param->get_audio_sample_rate;
    // The environment is read here, once: library threads never call getenv.
    rtsp_env_load();
    rtsp_admission_load_env();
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
    zmr_take_start_up_h265_sets(zmr_url_data, param->channel_number);
    n_channels = param->channel_number;
    video_set_bitrate = param->video_set_bitrate;
    video_get_bitrate = param->video_get_bitrate;
    zmr_stats_publish_table(n_channels);

    memset(rtsp_addr_2_listen, 0, sizeof rtsp_addr_2_listen);
    memset(http_addr_2_listen, 0, sizeof http_addr_2_listen);
    rtsp_listen_address(&rtsp_addr_2_listen[0], param->rtsp_port != 0 ? param->rtsp_port : default_rtsp_port);
    if (param->http_port != 0) rtsp_listen_address(&http_addr_2_listen[0], param->http_port);
#if ZMR_TLS
    zmr_tls_prepare_listeners();
#endif

    rtsp_url_lookup = rtsp_server_url_lookup;
    max_connections = param->max_connections != 0 ? param->max_connections : default_max_connections;

    server_cancelled = false;
    rtsp_report_start_failure(0);
    srv_thread = rtsp_create_thread(nullptr, zmr_server_routine, nullptr, RTSP_THR_COMMON);
    int result = -1;
    if (srv_thread != nullptr) {
        result = rtsp_wait_4_server_start(server_start_wait_seconds) > 0 ? 0 : -1;
        // A port in use (EADDRINUSE) or one the process may not bind (EACCES) ends the wait
        // at once; the host learns which from errno, and the log names the port.
        if (result != 0) errno = rtsp_start_failure() != 0 ? rtsp_start_failure() : ETIMEDOUT;
    }
    // The parameter sets given before this start-up are the channels' now; a start-up that
    // failed leaves them for the next attempt.
    if (result == 0) zmr_forget_start_up_h265_sets();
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
        if (!connection_threads_ended(zm_timeout_seconds(timeout) * 1000)) return -1;
        release_table();
        return 0;
    }
    rtsp_stop_server_ex(timeout);
    if (timeout == 0) return -1;
    const int wait_ms = zm_timeout_seconds(timeout) * 1000;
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

int zmr_check_ch_params(const int ch, const zmr_rtsp_ch_params_t *params) {
    if (params == nullptr) return invalid();
    const int video_format = format_of(params->video_format);
    const int audio_format = format_of(params->audio_format);
    const int event_format = format_of(params->event_enabled);
    const char *what = nullptr;
    int value = 0;
    if (video_format != ZM_VIDEO_NONE && video_format != ZM_VIDEO_H264 && video_format != ZM_VIDEO_H265 &&
        video_format != ZM_VIDEO_MJPEG) {
        what = "video";
        value = video_format;
    } else if (audio_format != ZM_AUDIO_NONE && audio_format != ZM_AUDIO_G711 && audio_format != ZM_AUDIO_AAC) {
        what = "audio";
        value = audio_format;
    } else if (event_format != ZM_EVENT_NONE && event_format != ZM_EVENT_ONVIF) {
        what = "event";
        value = event_format;
    }
    if (what != nullptr) {
        __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: invalid %s format %d\n", ch, what, value);
        return invalid();
    }
    return check_mjpeg(ch, *params) ? 0 : -1;
}

int zmr_validate_ch_params(const int ch, const zmr_rtsp_ch_params_t *params) {
    if (zmr_check_ch_params(ch, params) != 0) return -1;
    if (ch < 0) return invalid();
    // An empty text keeps the one stored before; both must be there afterwards.
    const zm_url_data_t &c = zmr_url_data[ch].common;
    if (format_of(params->video_format) == ZM_VIDEO_H264 &&
        ((empty(params->h264_plid) && c.h264_plid == nullptr) || (empty(params->h264_sprop) && c.h264_sprop == nullptr))) {
        __log_error(RTSP_LOG_NAME, "ZMR_RTSP channel %d: no H.264 parameters\n", ch);
        return invalid();
    }
    return 0;
}

int zmr_apply_new_ch_params(const int ch, const zmr_rtsp_ch_params_t *params) {
    // The whole description is checked, and the texts copied, before anything changes: a
    // refused description leaves the channel exactly as it was.
    if (zmr_validate_ch_params(ch, params) != 0) return -1;
    zmr_url_data_t &data = zmr_url_data[ch];
    zm_url_data_t &c = data.common;
    const int video_format = format_of(params->video_format);
    const int audio_format = format_of(params->audio_format);
    const int event_format = format_of(params->event_enabled);
    char *plid = nullptr;
    char *sprop = nullptr;
    if (video_format == ZM_VIDEO_H264) {
        plid = empty(params->h264_plid) ? nullptr : strdup(params->h264_plid);
        sprop = empty(params->h264_sprop) ? nullptr : strdup(params->h264_sprop);
        if ((!empty(params->h264_plid) && plid == nullptr) || (!empty(params->h264_sprop) && sprop == nullptr)) {
            free(plid);
            free(sprop);
            errno = ENOMEM;
            return -1;
        }
    }
    rtp_media_t &video = data.media[video_track];
    rtp_media_t &audio = data.media[audio_track];
    rtp_media_t &event = data.media[event_track];

    switch (video_format) {
    case ZM_VIDEO_H264:
        install(video, h264_format);
        put_field(c.video_send, h264_format.send);
        // The SDP builders read the texts under the channel lock, which a reconfiguration
        // holds here; start-up publishes the table only afterwards.
        if (plid != nullptr) {
            free(c.h264_plid);
            c.h264_plid = plid;
        }
        if (sprop != nullptr) {
            free(c.h264_sprop);
            c.h264_sprop = sprop;
        }
        break;
    case ZM_VIDEO_H265:
        install(video, h265_format);
        put_field(c.video_send, h265_format.send);
        // A new stream: its parameter sets come with its first IRAP picture, or from the host.
        zm_h265_forget_parameter_sets(&c);
        break;
    case ZM_VIDEO_MJPEG:
        install(video, mjpeg_format);
        put_field(c.video_send, zm_mjpeg_sender(params->jpeg_type, params->jpeg_quantization));
        // The sender reads these on the frame thread without the channel lock.
        put_field(c.jpeg_height, params->jpeg_height);
        put_field(c.jpeg_width, params->jpeg_width);
        put_field(c.jpeg_type, params->jpeg_type);
        put_field(c.jpeg_type_specific, params->jpeg_type_specific);
        put_field(c.jpeg_quantization, params->jpeg_quantization);
        break;
    default:
        put_field(c.video_send, static_cast<zm_send_t>(nullptr));
        break;
    }
    put_field(c.video_enabled, video_format);
    if (video_format != ZM_VIDEO_NONE) {
        set_present(video, h264_format.track_name, params->video_dest, params->mcast_ttl);
        put_field(video.min_bit_rate, static_cast<uint32_t>(params->video_min_bitrate));
        put_field(video.max_bit_rate, static_cast<uint32_t>(params->video_max_bitrate));
    } else {
        set_absent(video);
    }

    // A new AAC stream shows its parameters again in its first frame.
    __atomic_store_n(&c.aac_stream, 0u, __ATOMIC_RELAXED);
    switch (audio_format) {
    case ZM_AUDIO_G711:
        install(audio, g711_format);
        put_field(c.audio_send, g711_format.send);
        break;
    case ZM_AUDIO_AAC:
        install(audio, aac_format);
        put_field(c.audio_send, aac_format.send);
        break;
    default:
        put_field(c.audio_send, static_cast<zm_send_t>(nullptr));
        break;
    }
    put_field(c.audio_enabled, audio_format);
    if (audio_format != ZM_AUDIO_NONE)
        set_present(audio, g711_format.track_name, params->audio_dest, params->mcast_ttl);
    else
        set_absent(audio);

    if (event_format == ZM_EVENT_ONVIF) install(event, onvif_format);
    put_field(c.event_enabled, event_format);
    if (event_format != ZM_EVENT_NONE)
        set_present(event, onvif_format.track_name, params->event_dest, params->mcast_ttl);
    else
        set_absent(event);

    // Closing connections read the hook while a reconfiguration runs: it is written once,
    // with its final value, never cleared in between.
    for (rtp_media_t &m : data.media) {
        if (m.session_list_changed_ctx != index_ctx(ch)) m.session_list_changed_ctx = index_ctx(ch);
        put_field(m.session_list_changed, load_field(m.track_name) != nullptr ? zmr_session_list_changed
                                                                  : static_cast<rtp_session_list_changed_t>(nullptr));
    }
    return 0;
}

rtsp_url_t *rtsp_server_url_lookup(char *request) {
    if (request == nullptr) return nullptr;
#if ZMR_TLS
    // rtsps:// names the channels as rtsp:// does.
    const char *scheme = strstr(request, "rtsp://");
    const char *tls_scheme = strstr(request, "rtsps://");
    if (scheme == nullptr && tls_scheme == nullptr) return nullptr;
    const char *after_scheme = (tls_scheme != nullptr && (scheme == nullptr || tls_scheme < scheme)) ? tls_scheme + 8
                                                                                                    : scheme + 7;
#else
    const char *scheme = strstr(request, "rtsp://");
    if (scheme == nullptr) return nullptr;
    const char *after_scheme = scheme + 7;
#endif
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

ZMR_CATCHES_FORCED_UNWIND int zmr_rtsp_srv_init_ver(const zmr_rtsp_srv_params_t *param, int ver) {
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
