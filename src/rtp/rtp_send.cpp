// RTP packet assembly and fan-out: the fixed header (RFC 3550 5.1), the cutting of a payload
// into packets, and the delivery of each packet to every playing session of its track.
#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>

#include "rtcp/rtcp_send_stat.h"
#include "rtp/rtsp_send.h"
#include "rtsp/rtp_sessions.h"
#include "rtsp/rtsp.h"
#include "runtime/guards.h"

static_assert(offsetof(rtp_hdr_t, seq) == 2 && offsetof(rtp_hdr_t, ts) == 4 && offsetof(rtp_hdr_t, ssrc) == 8,
              "the RTP header record is the wire layout");

namespace {

// Byte 0 of every header: version 2, no padding, no extension, no CSRC.
constexpr uint8_t rtp_version_byte = 0x80;
constexpr uint8_t marker_bit = 0x80;
constexpr uint8_t payload_type_mask = 0x7F;

// Two packets of a frame are balanced when the rest of the frame is more than one packet and
// less than two full ones.
constexpr size_t balanced_split_limit = 2 * RTP_SEND_MAX_PAYLOAD;

// The registry lock; created on first use so that a frame pushed before the server listens
// does not wait on an uninitialised semaphore.
sm4_t *registry_lock() {
    rtp_sessions_registry_init();
    return &rtp_sessions_sm4;
}

// Advances the track's sequence counter (65535 wraps to 0). Called with rtp_sessions_sm4 held,
// which serialises the writers; the connection threads read the counter without the lock to
// see whether media flows, hence the atomic store.
uint16_t next_seq(rtp_media_t *media) {
    const uint16_t seq = static_cast<uint16_t>(media->data.seq + 1u);
    __atomic_store_n(&media->data.seq, seq, __ATOMIC_RELAXED);
    return seq;
}

bool interleaved_owner(const rtp_session_list_item_t *item) {
    return item->rtsp_owner != nullptr &&
           (item->rtsp_owner->session.connection_mode & RTSP_CONN_MODE_INTERLEAVED) != 0;
}

// Sends one packet to every session of the track that plays and is not waiting for a key
// frame (or this is a key-frame packet). rtp_sessions_sm4 is held. iov[0] is the shared header
// record: each send has finished with it before the next session rewrites SSRC and sequence.
int fan_out(rtp_media_t *media, rtp_hdr_t *hdr, struct iovec *iov, unsigned int count, u_int32 payload_bytes,
            u_int32 time, unsigned long bit_rate, bool key_packet) {
    int result = 0;
    for (rtp_session_list_item_t *cur = rtp_sessions; cur != nullptr; cur = cur->next) {
        if (cur->acount == 0 || cur->media != media) continue;
        rtp_session_t &session = cur->session;
        if (session.need_key_frame != 0 && !key_packet) continue;
        hdr->ssrc = session.ssrc;  // already in wire order
        session.seq = media->data.seq;
        hdr->seq = htons(session.seq);
        const int rc = interleaved_owner(cur)
                           ? rtp_send_tcp(cur, &cur->rtsp_owner->session, iov, static_cast<int>(count), key_packet)
                           : rtp_session_send(cur, iov, count, key_packet);
        if (rc == 0)
            rtcp_update_stat_after_send(&session, bit_rate, payload_bytes, key_packet ? time : 0);
        else
            result = rc;
    }
    return result;
}

void init_header(rtp_hdr_t *hdr, const rtp_media_t *media, u_int32 time) {
    hdr->vpxcc = rtp_version_byte;
    hdr->mpt = static_cast<uint8_t>(media->payload & payload_type_mask);
    hdr->seq = 0;
    hdr->ts = htonl(time);
    hdr->ssrc = 0;
}

}  // namespace

bool rtp_check_active_sessions(rtp_media_t *media) {
    zmr::sm4_guard lock(registry_lock());
    for (const rtp_session_list_item_t *cur = rtp_sessions; cur != nullptr; cur = cur->next)
        if (cur->media == media && cur->acount > 0) return true;
    return false;
}

int rtp_send(rtp_media_t *media, char *buff, int size, u_int32 time, const unsigned long bit_rate, int key_frame) {
    // Nothing reads rtp_time under a lock; several frame threads may feed one track.
    __atomic_store_n(&media->rtp_time, time, __ATOMIC_RELAXED);
    if (size <= 0) return 0;
    if (!rtp_check_active_sessions(media)) return 0;

    rtp_hdr_t hdr;
    init_header(&hdr, media, time);
    const uint8_t mpt = hdr.mpt;
    struct iovec iov[3];
    iov[0].iov_base = &hdr;
    iov[0].iov_len = RTP_HEADER_SIZE;
    iov[2].iov_base = nullptr;
    iov[2].iov_len = 0;

    // The lock is held for the whole frame: its packets are numbered back to back and every
    // session sees the frame from the same first packet.
    zmr::sm4_guard lock(registry_lock());
    int result = 0;
    const size_t total = static_cast<size_t>(size);
    size_t sent = 0;
    while (sent < total) {
        const size_t remaining = total - sent;
        size_t len = remaining;
        if (remaining > RTP_SEND_MAX_PAYLOAD) len = remaining < balanced_split_limit ? remaining / 2 : RTP_SEND_MAX_PAYLOAD;
        const bool last = sent + len == total;
        hdr.mpt = last ? static_cast<uint8_t>(mpt | marker_bit) : mpt;
        next_seq(media);
        iov[1].iov_base = buff + sent;
        iov[1].iov_len = len;
        const bool key_packet = key_frame != 0 && sent == 0;
        const int rc = fan_out(media, &hdr, iov, 2, static_cast<u_int32>(len), time, bit_rate, key_packet);
        if (rc != 0) result = rc;
        sent += len;
    }
    return result;
}

int rtp_send_packet(rtp_media_t *media, struct iovec *data_iovec, size_t n_data_iovec, u_int32 time,
                    const unsigned long bit_rate, bool key_frame, int frag_type) {
    __atomic_store_n(&media->rtp_time, time, __ATOMIC_RELAXED);
    if (n_data_iovec > RTP_PACKET_MAX_PIECES) {
        errno = E2BIG;
        return -1;
    }
    size_t payload = 0;
    for (size_t i = 0; i < n_data_iovec; ++i) {
        // Checked piece by piece, so that huge lengths cannot wrap the sum.
        if (data_iovec[i].iov_len > RTP_PACKET_MAX_PAYLOAD - payload) {
            errno = EMSGSIZE;
            return -1;
        }
        payload += data_iovec[i].iov_len;
    }

    rtp_hdr_t hdr;
    init_header(&hdr, media, time);
    if ((frag_type & RTP_FRAG_MORE) == 0) hdr.mpt = static_cast<uint8_t>(hdr.mpt | marker_bit);
    struct iovec iov[RTP_PACKET_MAX_IOV];
    iov[0].iov_base = &hdr;
    iov[0].iov_len = RTP_HEADER_SIZE;
    for (size_t i = 0; i < n_data_iovec; ++i) iov[i + 1] = data_iovec[i];
    iov[n_data_iovec + 1].iov_base = nullptr;
    iov[n_data_iovec + 1].iov_len = 0;

    zmr::sm4_guard lock(registry_lock());
    next_seq(media);
    const bool key_packet = key_frame && (frag_type & RTP_FRAG_NOT_FIRST) == 0;
    return fan_out(media, &hdr, iov, static_cast<unsigned int>(n_data_iovec + 1), static_cast<u_int32>(payload), time,
                   bit_rate, key_packet);
}

size_t rtp_calc_packet_size(size_t data_size, size_t data_sent, size_t header_size, int *frag_type) {
    if (header_size >= RTP_PACKET_MAX_PAYLOAD || data_sent >= data_size) return 0;
    const size_t room = RTP_PACKET_MAX_PAYLOAD - header_size;
    const size_t remaining = data_size - data_sent;
    size_t fragment;
    int flags;
    if (remaining <= room) {
        fragment = remaining;
        flags = 0;
    } else if (remaining < 2 * room) {
        fragment = remaining / 2;  // the last two fragments of the frame are balanced
        flags = RTP_FRAG_MORE;
    } else {
        fragment = room;
        flags = RTP_FRAG_MORE;
    }
    if (data_sent != 0) flags |= RTP_FRAG_NOT_FIRST;
    if (frag_type != nullptr) *frag_type = flags;
    return fragment;
}
