// H.265 packetizer (RFC 7798 4.4.1 to 4.4.3, no DONL): single NAL unit packets, aggregation
// packets and fragmentation units, built as pieces of the packet batch that point into the
// host's frame.
#include "media/h265_rtp.h"

#include <errno.h>
#include <string.h>

#include "media/annexb.h"
#include "rtp/rtp_batch.h"
#include "rtp/rtsp_send.h"

namespace {

constexpr uint8_t ap_type = 48;
constexpr uint8_t fu_type = 49;
constexpr uint8_t paci_type = 50;
constexpr size_t nal_header_size = 2;
constexpr size_t size_field = 2;
constexpr size_t fu_header_size = 1;
constexpr size_t max_payload = ZM_H265_MAX_PAYLOAD;
// An aggregation packet takes one piece for its header and two per unit (size field, unit):
// the RTP layer's 30 pieces leave room for 14 units.
constexpr unsigned int ap_max_units = (RTP_PACKET_MAX_PIECES - 1) / 2;
constexpr size_t fu_max_fragment = max_payload - nal_header_size - fu_header_size;

// The NAL unit header (H.265 7.3.1.2), also the payload header of the packet types:
//   | F (1) | Type (6) | LayerId (6) | TID (3) |
unsigned type_of(const uint8_t *h) { return (h[0] >> 1) & 0x3Fu; }
unsigned layer_of(const uint8_t *h) { return ((h[0] & 0x1u) << 5) | (h[1] >> 3); }
unsigned tid_of(const uint8_t *h) { return h[1] & 0x7u; }

int frame_flags(bool first_of_frame, bool last_of_frame) {
    int flags = 0;
    if (!first_of_frame) flags |= RTP_FRAG_NOT_FIRST;
    if (!last_of_frame) flags |= RTP_FRAG_MORE;
    return flags;
}

void put_header(rtp_packet_batch_t *batch, unsigned type, unsigned layer, unsigned tid) {
    uint8_t *h = rtp_batch_head(batch, nal_header_size);
    if (h == nullptr) return;
    h[0] = static_cast<uint8_t>((type << 1) | (layer >> 5));
    h[1] = static_cast<uint8_t>(((layer & 0x1Fu) << 3) | tid);
}

// Aggregation packet (4.4.2) of `count` units, without DONL:
//   | PayloadHdr (type 48) | size 1 (16 bit) | NAL unit 1 | size 2 | NAL unit 2 | ...
// Its LayerId and TID are the lowest of the units' (F is 0: units with F set are refused).
void add_ap(rtp_packet_batch_t *batch, const uint8_t *frame, const zm_nal_unit_t *units, unsigned count, int flags) {
    unsigned layer = 63, tid = 7;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t *h = frame + units[i].offset;
        if (layer_of(h) < layer) layer = layer_of(h);
        if (tid_of(h) < tid) tid = tid_of(h);
    }
    put_header(batch, ap_type, layer, tid);
    for (unsigned i = 0; i < count; ++i) {
        uint8_t *f = rtp_batch_head(batch, size_field);
        if (f != nullptr) {
            f[0] = static_cast<uint8_t>(units[i].size >> 8);
            f[1] = static_cast<uint8_t>(units[i].size);
        }
        rtp_batch_piece(batch, frame + units[i].offset, units[i].size);
    }
    rtp_batch_end_packet(batch, flags);
}

// Fragmentation units (4.4.3) of one unit, without DONL:
//   | PayloadHdr (type 49, the unit's LayerId and TID) | FU header (S, E, FuType) | fragment |
// The unit's own header is not sent: a receiver rebuilds it from the payload header and
// FuType. Every fragment but the last has one size and the last is no longer, so that the
// unit's packets leave for a UDP session as one segmented send.
void add_fu(rtp_packet_batch_t *batch, const uint8_t *unit, size_t size, bool first_unit, bool last_unit) {
    const size_t data = size - nal_header_size;
    const size_t fragment = rtp_even_fragment_size(data, fu_max_fragment, 1);
    const uint8_t *p = unit + nal_header_size;
    for (size_t sent = 0; sent < data;) {
        const size_t len = data - sent < fragment ? data - sent : fragment;
        const bool start = sent == 0, end = sent + len == data;
        // Payload header and FU header as one piece: a packet of four vector entries.
        uint8_t *h = rtp_batch_head(batch, nal_header_size + fu_header_size);
        if (h != nullptr) {
            h[0] = static_cast<uint8_t>((fu_type << 1) | (layer_of(unit) >> 5));
            h[1] = static_cast<uint8_t>(((layer_of(unit) & 0x1Fu) << 3) | tid_of(unit));
            h[2] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type_of(unit));
        }
        rtp_batch_piece(batch, p + sent, len);
        rtp_batch_end_packet(batch, frame_flags(first_unit && start, last_unit && end));
        sent += len;
    }
}

// A unit the packets can carry: a whole header, F clear, a temporal id, and not one of the
// types the payload format itself uses.
bool valid_unit(const uint8_t *frame, const zm_nal_unit_t &u) {
    if (u.size < nal_header_size) return false;
    const uint8_t *h = frame + u.offset;
    const unsigned type = type_of(h);
    return (h[0] & 0x80) == 0 && tid_of(h) != 0 && type != ap_type && type != fu_type && type != paci_type;
}

}  // namespace

int zm_send_h265(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                 uint32_t time, unsigned int bit_rate, int) {
    if (rtsp_url == nullptr || zm_url_data == nullptr || rtsp_url->media == nullptr || buff == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto *frame = reinterpret_cast<const uint8_t *>(buff);
    const size_t max_size = __atomic_load_n(&zm_url_data->search_max_size, __ATOMIC_RELAXED);
    const unsigned int max_frames = __atomic_load_n(&zm_url_data->search_max_frames, __ATOMIC_RELAXED);
    zm_nal_unit_t units[ZM_ANNEXB_MAX_UNITS];
    const unsigned n = zm_annexb_split(frame, size, max_size, max_frames, units);
    if (n == 0) {
        errno = EINVAL;
        return -1;
    }
    bool key = false;
    for (unsigned i = 0; i < n; ++i) {
        if (!valid_unit(frame, units[i])) {
            errno = EBADMSG;
            return -1;
        }
        const unsigned type = type_of(frame + units[i].offset);
        key = key || (type >= ZM_H265_IRAP_FIRST && type <= ZM_H265_IRAP_LAST);
    }

    rtp_packet_batch_t batch;
    rtp_batch_begin(&batch, &rtsp_url->media[0], time, bit_rate, key, false);
    for (unsigned i = 0; i < n;) {
        // Consecutive units that fit one aggregation packet together.
        unsigned count = 1;
        size_t payload = nal_header_size + size_field + units[i].size;
        while (i + count < n && count < ap_max_units &&
               payload + size_field + units[i + count].size <= max_payload) {
            payload += size_field + units[i + count].size;
            ++count;
        }
        const bool last = i + count == n;
        if (count >= 2) {
            add_ap(&batch, frame, units + i, count, frame_flags(i == 0, last));
        } else if (units[i].size <= max_payload) {
            // Single NAL unit packet (4.4.1): the unit as it is, header included.
            rtp_batch_piece(&batch, frame + units[i].offset, units[i].size);
            rtp_batch_end_packet(&batch, frame_flags(i == 0, last));
        } else {
            add_fu(&batch, frame + units[i].offset, units[i].size, i == 0, last);
        }
        i += count;
    }
    rtp_batch_flush(&batch);
    return 0;
}
