// RTP packets of a frame or of a packetizer, handed to the batched fan-out (rtp/rtp_batch.h):
// the cutting of a payload into packets and the single-packet entry point.
#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "rtp/rtp_batch.h"
#include "rtp/rtsp_send.h"
#include "runtime/guards.h"

static_assert(offsetof(rtp_hdr_t, seq) == 2 && offsetof(rtp_hdr_t, ts) == 4 && offsetof(rtp_hdr_t, ssrc) == 8,
              "the RTP header record is the wire layout");

namespace {

// Two packets of a frame are balanced when the rest of the frame is more than one packet and
// less than two full ones.
constexpr size_t balanced_split_limit = 2 * RTP_SEND_MAX_PAYLOAD;

}  // namespace

bool rtp_check_active_sessions(rtp_media_t *media) {
    zmr::sm4_guard lock(rtp_sessions_lock());
    for (const rtp_session_list_item_t *cur = rtp_sessions_of_media(media); cur != nullptr; cur = cur->track_next)
        if (cur->acount > 0) return true;
    return false;
}

namespace {

// Cuts the payload into packets of at most 1400 bytes, the last two balanced. With
// ticks_per_byte 0 every packet carries `time`; else each packet's timestamp advances from it
// by its byte offset times ticks_per_byte (audio whose bytes are samples).
int send_cut(rtp_media_t *media, const char *buff, int size, u_int32 time, const unsigned long bit_rate, int key_frame,
             u_int32 ticks_per_byte) {
    // Nothing reads rtp_time under a lock; several frame threads may feed one track.
    __atomic_store_n(&media->rtp_time, time, __ATOMIC_RELAXED);
    if (size <= 0) return 0;
    if (!rtp_check_active_sessions(media)) return 0;

    // The lock is held for the whole frame: its packets are numbered back to back and every
    // session sees the frame from the same first packet, also when it takes several batches.
    zmr::sm4_guard lock(rtp_sessions_lock());
    rtp_packet_batch_t batch;
    rtp_batch_begin(&batch, media, time, bit_rate, key_frame != 0, true);
    const size_t total = static_cast<size_t>(size);
    size_t sent = 0;
    while (sent < total) {
        const size_t remaining = total - sent;
        size_t len = remaining;
        if (remaining > RTP_SEND_MAX_PAYLOAD) len = remaining < balanced_split_limit ? remaining / 2 : RTP_SEND_MAX_PAYLOAD;
        int flags = sent + len == total ? 0 : RTP_FRAG_MORE;
        if (sent != 0) flags |= RTP_FRAG_NOT_FIRST;
        // Wraps modulo 2^32 like every RTP timestamp.
        rtp_batch_set_time(&batch, time + static_cast<u_int32>(sent) * ticks_per_byte);
        rtp_batch_piece(&batch, buff + sent, len);
        rtp_batch_end_packet(&batch, flags);
        sent += len;
    }
    return rtp_batch_flush(&batch);
}

}  // namespace

int rtp_send(rtp_media_t *media, const char *buff, int size, u_int32 time, const unsigned long bit_rate, int key_frame) {
    return send_cut(media, buff, size, time, bit_rate, key_frame, 0);
}

int rtp_send_samples(rtp_media_t *media, const char *buff, int size, u_int32 time, const unsigned long bit_rate,
                     int key_frame) {
    return send_cut(media, buff, size, time, bit_rate, key_frame, 1);
}

int rtp_send_packet(rtp_media_t *media, struct iovec *data_iovec, size_t n_data_iovec, u_int32 time,
                    const unsigned long bit_rate, bool key_frame, int frag_type) {
    rtp_packet_batch_t batch;
    rtp_batch_begin(&batch, media, time, bit_rate, key_frame, false);
    for (size_t i = 0; i < n_data_iovec && i <= RTP_PACKET_MAX_PIECES; ++i)
        rtp_batch_piece(&batch, data_iovec[i].iov_base, data_iovec[i].iov_len);
    if (rtp_batch_end_packet(&batch, frag_type) != 0) return -1;
    return rtp_batch_flush(&batch);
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

size_t rtp_even_fragment_size(size_t data_size, size_t max_fragment, size_t min_fragments) {
    if (data_size == 0 || max_fragment == 0) return 0;
    size_t count = data_size / max_fragment + (data_size % max_fragment != 0 ? 1 : 0);
    if (count < min_fragments) count = min_fragments;
    return data_size / count + (data_size % count != 0 ? 1 : 0);
}

size_t rtp_calc_even_packet_size(size_t data_size, size_t data_sent, size_t header_size, int *frag_type) {
    if (header_size >= RTP_PACKET_MAX_PAYLOAD || data_sent >= data_size) return 0;
    const size_t remaining = data_size - data_sent;
    const size_t size = rtp_even_fragment_size(data_size, RTP_PACKET_MAX_PAYLOAD - header_size, 1);
    const size_t fragment = remaining < size ? remaining : size;
    int flags = fragment == remaining ? 0 : RTP_FRAG_MORE;
    if (data_sent != 0) flags |= RTP_FRAG_NOT_FIRST;
    if (frag_type != nullptr) *frag_type = flags;
    return fragment;
}
