// Host-driven RTP sessions: the host makes a channel stream to a destination of its choice
// without any RTSP exchange, stops it again, and asks for an SDP text (RFC 4566) that
// describes exactly these sessions.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include <cxxabi.h>
#include <mutex>
#include <new>

#include "api/zmr_rtsp_adapters.h"
#include "api/zmr_fields.h"
#include "core/rtp_sessions.h"
#include "media/sdp.h"
#include "rtp/rtp_init_session.h"
#include "net/socket.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

namespace {

constexpr int track_count = 3;        // video, audio, metadata
constexpr unsigned int port_step = 2;  // each track takes an RTP/RTCP pair behind the previous one
constexpr unsigned int max_base_port = 65530;  // metadata RTCP on P + 5 must still be a port
constexpr int stop_wait_ms = 2000;

// Serialises the check for a destination in use with the start of the sessions, across
// channels: two hosts threads starting different channels to one destination must not both
// pass the check. Taken inside a channel lock, never the other way round.
std::mutex start_mutex;

using zmr::load_field;
using zmr::put_field;


zmr_url_data_t *channel_data(int ch) {
    zmr_url_data_t *table = load_field(zmr_url_data);
    if (table == nullptr || load_field(rtsp_urls) == nullptr || ch < 0 || ch >= load_field(n_channels)) return nullptr;
    return &table[ch];
}

bool enabled(const zmr_url_data_t &data, int track) {
    const zm_url_data_t &c = data.common;
    const int format = track == 0 ? load_field(c.video_enabled) : track == 1 ? load_field(c.audio_enabled) : load_field(c.event_enabled);
    return format != 0;
}

// Reads the host's destination by its family into the IPv6 form the sessions use (IPv4 in
// mapped form). False for a null pointer, another family, the unspecified address, or a base
// port that is odd, 0 or leaves no room for the metadata pair.
bool read_destination(const sockaddr_in *pdest, sockaddr_in6 &out) {
    if (pdest == nullptr) return false;
    out = sockaddr_in6{};
    if (pdest->sin_family == AF_INET) {
        if (pdest->sin_addr.s_addr == htonl(INADDR_ANY)) return false;
        out.sin6_family = AF_INET6;
        out.sin6_port = pdest->sin_port;
        out.sin6_addr.s6_addr[10] = 0xFF;
        out.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&out.sin6_addr.s6_addr[12], &pdest->sin_addr, sizeof pdest->sin_addr);
    } else if (pdest->sin_family == AF_INET6) {
        // The caller's structure is a sockaddr_in6 behind the IPv4 type: all 28 bytes are its.
        memcpy(&out, pdest, sizeof out);
        static const uint8_t mapped_any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
        if (IN6_IS_ADDR_UNSPECIFIED(&out.sin6_addr) || memcmp(&out.sin6_addr, mapped_any, sizeof mapped_any) == 0)
            return false;
    } else {
        return false;
    }
    const unsigned int port = ntohs(out.sin6_port);
    // An odd port would make the sessions send to P - 1 while the SDP names P.
    return port != 0 && port <= max_base_port && port % 2 == 0;
}

// The channel's session count goes to the host (and its rate state is brought up to date).
// Called with no lock held: the host's callback may call back into the library.
void report_sessions(zmr_url_data_t &data, const bool started[track_count]) {
    for (int t = 0; t < track_count; ++t)
        if (started[t]) rtp_check_sessions_4_media(&data.media[t]);
}

int start_sessions(int channel, const sockaddr_in *pdest) {
    zmr_url_data_t *data = channel_data(channel);
    sockaddr_in6 dest{};
    if (data == nullptr || !read_destination(pdest, dest)) return zmr::fail_with(EINVAL);
    const unsigned int base = ntohs(dest.sin6_port);
    bool started[track_count] = {false, false, false};
    {
        zmr::sm4_guard lock(&data->common.sm);
        if (!lock.owns()) return -1;
        if (load_field(data->rtp_video_id) != 0 || load_field(data->changing) != 0) return zmr::fail_with(EBUSY);
        std::lock_guard<std::mutex> starting(start_mutex);
        for (int t = 0; t < track_count; ++t) {
            const unsigned int port = base + port_step * static_cast<unsigned int>(t);
            if ((t == 0 || enabled(*data, t)) && rtp_find_preconf_destination(&dest, port, port + 1) != 0)
                return zmr::fail_with(EBUSY);
        }
        int ids[track_count] = {0, 0, 0};
        for (int t = 0; t < track_count; ++t) {
            // The video session is always asked for: a channel without video has no video
            // track name, and its start is refused.
            if (t != 0 && !enabled(*data, t)) continue;
            sockaddr_in6 to = dest;
            to.sin6_port = htons(static_cast<uint16_t>(base + port_step * static_cast<unsigned int>(t)));
            const int flags = isMulticast(&to) == 1 ? 0 : RTP_SESSION_ANY_LOCAL_PORTS;
            errno = 0;
            const int rc = rtp_start_session2(&data->media[t], reinterpret_cast<const sockaddr_in *>(&to), flags,
                                              &ids[t]);
            if (rc == 0) continue;
            // The failing step's errno, or the negative errno the session layer returned.
            const int err = rc < -1 ? -rc : errno != 0 ? errno : EIO;
            for (int u = 0; u < t; ++u)
                if (ids[u] != 0) rtp_stop_session(ids[u]);
            rtp_wait_sessions_end(ids, t, stop_wait_ms);
            return zmr::fail_with(err);
        }
        put_field(data->rtp_video_id, ids[0]);
        put_field(data->rtp_audio_id, ids[1]);
        put_field(data->rtp_event_id, ids[2]);
        data->rtp_video_dest = dest;
        for (int t = 0; t < track_count; ++t) started[t] = ids[t] != 0;
    }
    report_sessions(*data, started);
    return 0;
}

int stop_sessions(int channel) {
    zmr_url_data_t *data = channel_data(channel);
    if (data == nullptr) return zmr::fail_with(EINVAL);
    int ids[track_count] = {0, 0, 0};
    bool refused = false;
    {
        zmr::sm4_guard lock(&data->common.sm);
        if (!lock.owns()) return -1;
        int *fields[track_count] = {&data->rtp_video_id, &data->rtp_audio_id, &data->rtp_event_id};
        for (int t = 0; t < track_count; ++t) {
            ids[t] = load_field(*fields[t]);
            if (ids[t] != 0 && rtp_stop_session(ids[t]) != 0) refused = true;
            put_field(*fields[t], 0);
        }
    }
    // Waited for outside the channel lock: a DESCRIBE of the channel goes on meanwhile.
    const int waited = rtp_wait_sessions_end(ids, track_count, stop_wait_ms);
    if (refused) return zmr::fail_with(EINVAL);
    if (waited != 0) return zmr::fail_with(ETIMEDOUT);
    return 0;
}

// A user name or address fits an SDP field when it has no blank or control character, which
// would end the field or the line (RFC 4566 5.2).
bool sdp_token(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p <= 0x20 || *p == 0x7F) return false;
    return true;
}

const char *or_default(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// "address" of the connection line: dotted IPv4 (with "/ttl" for a multicast group, RFC 4566
// 5.7, where the TTL is required) or the IPv6 text.
void connection_address(const sockaddr_in6 &dest, unsigned int ttl, char *out, size_t size) {
    char text[INET6_ADDRSTRLEN] = "0.0.0.0";
    if (IN6_IS_ADDR_V4MAPPED(&dest.sin6_addr)) {
        inet_ntop(AF_INET, &dest.sin6_addr.s6_addr[12], text, sizeof text);
        if (isMulticast(&dest) == 1) {
            snprintf(out, size, "%s/%u", text, ttl);
            return;
        }
    } else {
        inet_ntop(AF_INET6, &dest.sin6_addr, text, sizeof text);
    }
    snprintf(out, size, "%s", text);
}

int session_sdp(int channel, char *buffer, size_t buff_size, const char *username, const char *src_addr) {
    zmr_url_data_t *data = channel_data(channel);
    if (data == nullptr || buffer == nullptr || buff_size == 0) return zmr::fail_with(EINVAL);
    if ((username != nullptr && !sdp_token(username)) || (src_addr != nullptr && !sdp_token(src_addr)))
        return zmr::fail_with(EINVAL);
    const rtsp_url_t &url = rtsp_urls[channel];
    buffer[0] = '\0';
    int n;
    unsigned int video_port = 0;
    bool tracks[track_count];
    {
        zmr::sm4_guard lock(&data->common.sm);
        if (!lock.owns()) return -1;
        char dest[INET6_ADDRSTRLEN + 8] = "0.0.0.0";
        if (load_field(data->rtp_video_id) != 0) {
            connection_address(data->rtp_video_dest, load_field(data->media[0].mcast_ttl), dest, sizeof dest);
            video_port = ntohs(data->rtp_video_dest.sin6_port);
        }
        n = build_sdp_session(buffer, buff_size, or_default(username, "-"), url.id, url.version,
                              or_default(src_addr, "0.0.0.0"), dest);
        for (int t = 0; t < track_count; ++t) tracks[t] = enabled(*data, t);
    }
    if (n < 0) return zmr::fail_with(EINVAL);
    if (static_cast<size_t>(n) >= buff_size) return zmr::fail_with(ENOSPC);
    char *pos = buffer + n;
    size_t room = buff_size - static_cast<size_t>(n);
    // The track builders take the channel lock themselves.
    for (int t = 0; t < track_count; ++t) {
        if (!tracks[t]) continue;
        const rtp_media_t &m = data->media[t];
        const rtp_build_sdp_t build = load_field(m.build_sdp);
        // A change of the channel between the two steps removed the track.
        if (build == nullptr) return zmr::fail_with(EAGAIN);
        const int port = video_port == 0 ? 0 : static_cast<int>(video_port + port_step * static_cast<unsigned int>(t));
        const int written = build(pos, room, m.build_sdp_ctx, port);
        if (written < 0) return zmr::fail_with(EAGAIN);
        if (static_cast<size_t>(written) >= room) return zmr::fail_with(ENOSPC);
        pos += written;
        room -= static_cast<size_t>(written);
    }
    return 0;
}

// Exported calls never let an exception out; thread cancellation passes through.
template <typename Call>
int guarded(Call &&call) {
    try {
        return call();
    } catch (const std::bad_alloc &) {
        return zmr::fail_with(ENOMEM);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return zmr::fail_with(EFAULT);
    }
}

}  // namespace

ZMR_CATCHES_FORCED_UNWIND int zmr_start_rtp_session(int channel, const struct sockaddr_in *pdest) {
    return guarded([&] { return start_sessions(channel, pdest); });
}

ZMR_CATCHES_FORCED_UNWIND int zmr_stop_rtp_session(int channel) {
    return guarded([&] { return stop_sessions(channel); });
}

ZMR_CATCHES_FORCED_UNWIND int zmr_get_session_sdp(int channel, char *buffer, size_t buff_size, const char *username,
                                                  const char *src_addr) {
    return guarded([&] { return session_sdp(channel, buffer, buff_size, username, src_addr); });
}
