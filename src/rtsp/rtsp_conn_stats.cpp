// The part of a connection's statistics that its request handling decides.
#include "rtsp/rtsp_conn_stats.h"

#include "core/zmr_rtsp_srv_int.h"

namespace {

// The transport of the connection's RTP sessions; none until a SETUP made one. The mode bits
// and the slots belong to the connection's thread, which calls this.
int transport_of(const rtsp_srv_session_t *s) {
    bool any = false;
    for (unsigned int i = 0; s->rtp_si != nullptr && i < s->rtp_si_size; ++i) any = any || s->rtp_si[i] != nullptr;
    if (!any) return ZMR_RTSP_TRANSPORT_NONE;
    const int mode = s->connection_mode;
    if ((mode & RTSP_CONN_MODE_INTERLEAVED) != 0)
        return (mode & RTSP_CONN_MODE_TUNNEL) != 0 ? ZMR_RTSP_TRANSPORT_TUNNELLED : ZMR_RTSP_TRANSPORT_INTERLEAVED;
    if ((mode & RTSP_CONN_MODE_MULTICAST) != 0) return ZMR_RTSP_TRANSPORT_MULTICAST;
    return ZMR_RTSP_TRANSPORT_UDP;
}

}  // namespace

void rtsp_stats_publish_connection(const rtsp_connection_t *c) {
    rtsp_conn_stats_t &st = c->session->stats;
    // The connection states are numbered as ZMR_RTSP_CONN_* are.
    __atomic_store_n(&st.state, static_cast<int>(c->state), __ATOMIC_RELAXED);
    const int ch = c->current_url != nullptr && rtsp_urls != nullptr ? static_cast<int>(c->current_url - rtsp_urls) : -1;
    __atomic_store_n(&st.ch, ch + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&st.transport, transport_of(c->session), __ATOMIC_RELAXED);
}

void rtsp_stats_publish_closing(rtsp_srv_session_t *s) {
    __atomic_store_n(&s->stats.state, static_cast<int>(ZMR_RTSP_CONN_CLOSING), __ATOMIC_RELAXED);
}
