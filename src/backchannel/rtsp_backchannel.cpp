// Audio backchannel: the server side of the client layer's objects (configure, bind, play,
// interleaved hand-over, release) and the hand-over of every payload to the host.
#include "backchannel/rtsp_backchannel.h"

#include <stdio.h>
#include <string.h>

#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/rtsp_misc.h"

// Joins the RTSP server to the client layer that receives a client's talk.
// rtsp_configure_backchannel first creates the client object from the SDP section and then binds a
// stream session to it, which starts the receiving threads. Interleaved frames enter through
// rstp_backchannel_process and the client's queue, while UDP packets reach those threads from
// their own sockets; both come out in BCHPacketReceived, which calls the host. The connection's
// rtsp_backchannel_t holds both objects between SETUP and release, and the host callback is one
// pointer shared by all connections.
zmr_recv_back_cb rtsp_recv_back_cb = nullptr;

namespace {

constexpr const char *log_name = RTSP_LOG_NAME;
constexpr int connection_timeout_seconds = 5;
constexpr int default_connection_timeout_seconds = 10;
constexpr int res_no_memory = -4;

rtsp_client_t *client_of(void *inst) { return static_cast<rtsp_client_t *>(inst); }

}  // namespace

extern "C" {

void *rtsp_create_backchannel(rtsp_param_t *param, int *res, char *sdp) {
    // Preset to the failure, so both early returns below report -4 without setting it again.
    if (res != nullptr) *res = res_no_memory;
    if (param == nullptr) return nullptr;
    if (param->connection_timeout <= 0) param->connection_timeout = default_connection_timeout_seconds;
    rtsp_client_t *c = rtsp_client_new(param, sdp);
    if (c == nullptr) return nullptr;
    // An object can come back together with a non-zero status, so the caller has to check both and
    // release the object itself, as rtsp_configure_backchannel does.
    if (res != nullptr) *res = c->status;
    return c;
}

HANDLE rtsp_bind_backchannel(void *inst, prtsp_stream_param_t psparam, PSTM *session, u_int32 ssrc) {
    if (session != nullptr) *session = nullptr;
    rtsp_client_t *c = client_of(inst);
    if (c == nullptr || session == nullptr) return nullptr;
    *session = rtsp_client_bind(c, psparam, ssrc);
    // A null return does not mean failure by itself, since a UDP stream has no event either;
    // callers must look at *session.
    return *session != nullptr ? c->hEventRecv : nullptr;
}

int rtsp_configure_backchannel(void *inst, char *url, int mode) {
    auto *bc = static_cast<rtsp_backchannel_t *>(inst);
    if (bc == nullptr || url == nullptr || (mode != 0 && mode != 1)) return -1;
    rtsp_param_t param{};
    snprintf(param.url, sizeof param.url, "%s", url);
    param.trans_mode = 0;
    param.connection_mode = mode;
    param.connection_timeout = connection_timeout_seconds;
    int res = res_no_memory;
    bc->client_session = rtsp_create_backchannel(&param, &res, bc->sdp);
    // A client object that reports an error still has to be released before its pointer is
    // dropped.
    if (bc->client_session == nullptr || res != 0) {
        if (bc->client_session != nullptr) rtsp_client_unbind(client_of(bc->client_session));
        bc->client_session = nullptr;
        return -1;
    }

    rtsp_stream_param_t sp{};
    sp.data_recv = BCHPacketReceived;
    sp.mode = mode == 1 ? mode_RTP_TCP : mode_RTP_AVP;
    sp.ttl = 0;
    sp.session = nullptr;
    sp.i_multicast = 0;
    // Interleaved: the channel the client sends on. UDP: 0, a random even port pair like
    // those of the media sessions.
    sp.interleaved = mode == 1 ? bc->tcp_chnl_num : 1;
    sp.client_port = 0;
    // UDP: the talk comes from the ports the client negotiated, never from a port another
    // process of its host picks by sending first.
    if (mode == 0) {
        // The fields are int, but rtsp_setup_backchannel admits ports up to 65535 only, so the
        // casts keep their values.
        sp.peer_rtp_port = static_cast<uint16_t>(bc->client_rtp_port);
        sp.peer_rtcp_port = static_cast<uint16_t>(bc->client_rtcp_port);
    }

    bc->backchannel_stream = nullptr;
    PSTM stream = nullptr;
    bc->hEventRecv = rtsp_bind_backchannel(bc->client_session, &sp, &stream, bc->ssrc);
    // The stream is tested rather than hEventRecv, which is null for a working UDP bind too.
    if (stream == nullptr) {
        rtsp_client_unbind(client_of(bc->client_session));
        bc->client_session = nullptr;
        bc->hEventRecv = nullptr;
        return -1;
    }
    bc->backchannel_stream = stream;
    // The bind replaces the 0 in sp.client_port with the port it opened; SETUP announces it and
    // the next one as server_port.
    if (mode == 0) bc->port_udp = sp.client_port;
    bc->id = static_cast<int>(Random());
    return 0;
}

int rtsp_play_backchannel(void *inst, void *pstr, prtsp_time_t ptime) {
    (void)ptime;
    if (inst == nullptr || pstr == nullptr) return -1;
    auto *s = static_cast<rtsp_session_t *>(pstr);
    // The receiving threads have been running since the bind, so the fields they share are stored
    // atomically. Relaxed order means that a thread may see one of the three stores before the
    // others.
    __atomic_store_n(&s->status, RTSP_STREAM_PLAYED, __ATOMIC_RELAXED);
    __atomic_store_n(&s->translator.LastNtpTime, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->translator.LastSRRtpTs, 0u, __ATOMIC_RELAXED);
    return 0;
}

int rstp_backchannel_process(void *session, char *buff, int size, HANDLE event) {
    (void)event;  // the client object's own event, signalled by the queue
    auto *s = static_cast<rtsp_session_t *>(session);
    if (s == nullptr || buff == nullptr || size <= 0) return -1;
    // Results of 0 and above all count as accepted, so a frame that pushed the oldest one out of a
    // full queue still returns 0.
    return rtsp_client_queue_packet(s->owner, buff, static_cast<size_t>(size)) >= 0 ? 0 : -1;
}

int BCHPacketReceived(void *inst, void *user_data, psdp_stream_t media, char *pbdata, int sdata,
                      unsigned int timestamp, unsigned long long ntp, int deltats, BOOL bHaveRTCP,
                      unsigned long dwFlags, int pack_number) {
    (void)user_data;
    (void)ntp;
    (void)deltats;
    (void)bHaveRTCP;
    (void)dwFlags;
    (void)pack_number;
    // Loaded once into a local, so the null check and the call use the same pointer even if the
    // host changes the callback in between.
    const zmr_recv_back_cb cb = __atomic_load_n(&rtsp_recv_back_cb, __ATOMIC_ACQUIRE);
    rtsp_client_t *c = client_of(inst);
    // Without a host callback the payload is dropped.
    if (cb == nullptr || c == nullptr || media == nullptr) return 0;
    return cb(0, c->server_name, pbdata, sdata, timestamp, media->sub_type);
}

int rtsp_unbind_backchannel(void *inst, void *session) {
    if (inst == nullptr || session == nullptr) return -2;
    rtsp_client_t *c = client_of(inst);
    const auto *s = static_cast<const rtsp_session_t *>(session);
    uint32_t dropped;
    {
        // The queue is shared with the receiving thread, hence the lock. The block ends before
        // rtsp_client_unbind, so the lock is not held while that waits for the threads.
        zmr::cs_guard lock(&c->cs_recv);
        dropped = c->recv_queue.dropped;
    }
    // Logged before the unbind, because the stream and the client name must not be read once the
    // objects are released.
    __log_info(log_name,
               "backchannel of %s released: %u payloads delivered, %u dropped from a full queue, %u from other "
               "senders, %u malformed",
               c->server_name, __atomic_load_n(&s->counters.delivered, __ATOMIC_RELAXED), dropped,
               __atomic_load_n(&s->counters.foreign, __ATOMIC_RELAXED),
               __atomic_load_n(&s->counters.malformed, __ATOMIC_RELAXED));
    rtsp_client_unbind(c);
    return 0;
}

void rtsp_backchannel_release(rtsp_srv_session_t *s) {
    if (s == nullptr) return;
    rtsp_backchannel_t &bc = s->backchannel_params;
    // A second call finds client_session null and only resets the fields again.
    if (bc.client_session != nullptr) rtsp_unbind_backchannel(bc.client_session, bc.backchannel_stream);
    bc.client_session = nullptr;
    bc.backchannel_stream = nullptr;
    bc.hEventRecv = nullptr;  // the client object's; released with it
    bc.port_udp = 0;
    s->backchannel_init = 0;
    s->recv_backchannel_started = 0;
}

int rtsp_backchannel_play(rtsp_srv_session_t *s) {
    if (s == nullptr) return 0;
    __log_debug(log_name, 0, "start backchannel session");
    rtsp_backchannel_t &bc = s->backchannel_params;
    // Only a backchannel that really started keeps the connection alive without media.
    if (rtsp_play_backchannel(bc.client_session, bc.backchannel_stream, nullptr) != 0) return 0;
    s->recv_backchannel_started = 1;
    return 1;
}

void rtsp_backchannel_frame_skipped(rtsp_srv_session_t *s) {
    if (s == nullptr) return;
    rtsp_client_count_malformed(static_cast<rtsp_session_t *>(s->backchannel_params.backchannel_stream));
}

int rtsp_backchannel_channel(const rtsp_backchannel_t *bc, unsigned int channel) {
    // A release leaves the channel numbers as they were, so the null stream is what keeps an old
    // number from matching.
    if (bc == nullptr || bc->backchannel_stream == nullptr) return 0;
    // UDP sets the numbers to -1, which the cast would turn into a huge unsigned value, so
    // negatives are excluded first. With interleaved=6-7, channel 6 gives 1, channel 7 gives 2 and
    // channel 1 gives 0.
    if (bc->tcp_chnl_num >= 0 && channel == static_cast<unsigned int>(bc->tcp_chnl_num))
        return RTSP_BACKCHANNEL_CHANNEL_RTP;
    if (bc->client_session != nullptr && bc->tcp_rtcp_chnl_num >= 0 &&
        channel == static_cast<unsigned int>(bc->tcp_rtcp_chnl_num))
        return RTSP_BACKCHANNEL_CHANNEL_RTCP;
    return 0;
}

}  // extern "C"
