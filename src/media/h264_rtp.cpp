// H.264 packetizer (RFC 6184 5.6, 5.7.1, 5.8, non-interleaved mode): start-code search within
// the channel's limits, single NAL unit packets, STAP-A aggregates and FU-A fragments.
#include "media/h264_rtp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "media/annexb.h"
#include "rtp/rtp_batch.h"
#include "rtp/rtsp_send.h"
#include "runtime/rtsp_env.h"

static_assert(sizeof(nal_unit_hdr_t) == 1 && sizeof(fu_header_t) == 1, "header records are single bytes");

namespace {

constexpr uint8_t stap_a_type = 24;
constexpr uint8_t fu_a_type = 28;
constexpr size_t start_code_size = 4;
// The NAL header byte sits right behind the start code.
constexpr size_t nal_header_offset = start_code_size;

// Consecutive units are aggregated while their sizes, each counted with a 4-byte start code,
// add up to at most this: the STAP-A payload (1 + sum of (2 + unit)) then stays below 1420
// bytes. Units behind 3-byte start codes count as if theirs had four bytes, so that the cut
// depends on the units alone.
constexpr size_t stap_a_sum_limit = 1399;
// The RTP layer takes 30 pieces per packet: the STAP-A header and two per unit (its size
// field and its bytes) leave room for 14 units. A longer aggregate would be refused whole.
constexpr unsigned int stap_a_max_units = (RTP_PACKET_MAX_PIECES - 1) / 2;
constexpr unsigned int stap_a_cut_units = 32;
// A unit of at most this many bytes goes as one packet.
constexpr size_t single_nal_limit = 1401;
// FU-A fragment data: at most 1400 bytes, every fragment of a unit but the last of one size
// (the last no longer), so that the unit's packets leave for a UDP session as one segmented
// send; a unit sent as FU-A has at least two fragments.
constexpr size_t fu_a_max_fragment = 1400;
constexpr size_t fu_a_min_fragments = 2;

// ZMR_H264_DUMMY_FUA as start-up read it (runtime/rtsp_env.h): frame threads never call getenv.
bool dummy_fua_mode() { return rtsp_env_h264_dummy_fua() != 0; }

uint8_t nri_of(uint8_t header) { return static_cast<uint8_t>((header >> 5) & 0x3); }
uint8_t type_of(uint8_t header) { return static_cast<uint8_t>(header & 0x1F); }

nal_unit_hdr_t make_nal_header(uint8_t nri, uint8_t type) {
    nal_unit_hdr_t h{};
    h.unittype = type & 0x1F;
    h.nalidc = nri & 0x3;
    h.zero = 0;
    return h;
}

int frame_flags(bool first_of_frame, bool last_of_frame) {
    int flags = 0;
    if (!first_of_frame) flags |= RTP_FRAG_NOT_FIRST;
    if (!last_of_frame) flags |= RTP_FRAG_MORE;
    return flags;
}

}  // namespace

void h264_rtp_reset_dummy_fua(void) { rtsp_env_load(); }

namespace {

void put_byte(rtp_packet_batch_t *batch, const void *byte) {
    uint8_t *head = rtp_batch_head(batch, 1);
    if (head != nullptr) memcpy(head, byte, 1);
}

int add_nal_unit(rtp_packet_batch_t *batch, const h264_pack_info_t *info, const char *buff, size_t size,
                 int frag_type, int frag_count) {
    // Single NAL unit packet (RFC 6184 5.6): the unit itself, header byte first.
    put_byte(batch, &info->startcode[nal_header_offset]);
    rtp_batch_piece(batch, buff, size);
    return rtp_batch_end_packet(batch, frame_flags(frag_type == 0, frag_type + 1 >= frag_count));
}

// `units[i]` points at the header byte of unit i, `sizes[i]` counts its bytes from there on.
int add_stapa(rtp_packet_batch_t *batch, const char *const *units, const size_t *sizes, unsigned int count,
              int frag_type, int frag_count) {
    // STAP-A (RFC 6184 5.7.1):
    //   | STAP-A header | size 1 (16 bit) | NAL unit 1 | size 2 | NAL unit 2 | ...
    uint8_t nri = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const uint8_t n = nri_of(static_cast<uint8_t>(units[i][0]));
        if (n > nri) nri = n;
    }
    const nal_unit_hdr_t header = make_nal_header(nri, stap_a_type);
    put_byte(batch, &header);
    for (unsigned int i = 0; i < count; ++i) {
        uint8_t *size_field = rtp_batch_head(batch, 2);
        if (size_field != nullptr) {
            size_field[0] = static_cast<uint8_t>(sizes[i] >> 8);
            size_field[1] = static_cast<uint8_t>(sizes[i]);
        }
        rtp_batch_piece(batch, units[i], sizes[i]);
    }
    return rtp_batch_end_packet(batch, frame_flags(frag_type == 0, frag_type + static_cast<int>(count) >= frag_count));
}

int add_fu(rtp_packet_batch_t *batch, h264_pack_info_t *info, const char *begin, int lData, int frag_type,
           int frag_count) {
    // FU-A (RFC 6184 5.8):
    //   | FU indicator (F, NRI, 28) | FU header (S, E, R, type) | fragment of the unit |
    const uint8_t unit_header = info->startcode[nal_header_offset];
    const bool first_unit = frag_type == 0;
    const bool last_unit = frag_type + 1 >= frag_count;
    const size_t total = lData > 0 ? static_cast<size_t>(lData) : 0;
    int result = 0;
    size_t sent = 0;
    const size_t fragment = rtp_even_fragment_size(total, fu_a_max_fragment, fu_a_min_fragments);
    info->start_bit = 1;
    while (sent < total) {
        const size_t rest = total - sent;
        size_t len = rest < fragment ? rest : fragment;
        // The start fragment never ends the unit: of a single byte it carries none.
        if (info->start_bit == 1 && len == rest) len = rest / 2;
        if (info->start_bit == 0 && len == rest) info->end_bit = 1;
        info->paket_type = make_nal_header(nri_of(unit_header), fu_a_type);
        info->fuhdr.start = info->start_bit & 1;
        info->fuhdr.end = info->end_bit & 1;
        info->fuhdr.reserved = 0;
        info->fuhdr.unittype = type_of(unit_header);
        // Indicator and header as one piece: a packet of four vector entries.
        uint8_t *head = rtp_batch_head(batch, 2);
        if (head != nullptr) {
            memcpy(head, &info->paket_type, 1);
            memcpy(head + 1, &info->fuhdr, 1);
        }
        rtp_batch_piece(batch, begin + sent, len);
        const int flags = frame_flags(first_unit && info->start_bit == 1, last_unit && info->end_bit == 1);
        if (rtp_batch_end_packet(batch, flags) != 0) result = -1;
        info->start_bit = 0;
        info->end_bit = 0;
        sent += len;
    }
    return result;
}

// The packets of one call, sent before it returns: the result of the first refused packet, or
// else that of the sends.
int send_now(rtp_packet_batch_t *batch, int added) {
    const int sent = rtp_batch_flush(batch);
    return added != 0 ? added : sent;
}

}  // namespace

int send_nal_unit(rtp_media_t *media, h264_pack_info_t *info, const char *buff, size_t size, uint32_t time,
                  uint32_t bit_rate, int key_frame, int frag_type, int frag_count) {
    rtp_packet_batch_t batch;
    rtp_batch_begin(&batch, media, time, bit_rate, key_frame != 0, false);
    return send_now(&batch, add_nal_unit(&batch, info, buff, size, frag_type, frag_count));
}

int send_stapa_paket(rtp_media_t *media, const char **buffers, size_t *sizes, unsigned int count, uint32_t time,
                     uint32_t bit_rate, int key_frame, int frag_type, int frag_count) {
    if (count > stap_a_cut_units - 1) count = stap_a_cut_units;
    // The units behind their 4-byte start codes.
    const char *units[stap_a_cut_units];
    size_t unit_sizes[stap_a_cut_units];
    for (unsigned int i = 0; i < count; ++i) {
        units[i] = buffers[i] + start_code_size;
        unit_sizes[i] = sizes[i] - start_code_size;
    }
    rtp_packet_batch_t batch;
    rtp_batch_begin(&batch, media, time, bit_rate, key_frame != 0, false);
    return send_now(&batch, add_stapa(&batch, units, unit_sizes, count, frag_type, frag_count));
}

int send_fu_paket(rtp_media_t *media, h264_pack_info_t *info, const char *begin, int lData, uint32_t time,
                  unsigned long bit_rate, int key_frame, int frag_type, int frag_count) {
    rtp_packet_batch_t batch;
    rtp_batch_begin(&batch, media, time, bit_rate, key_frame != 0, false);
    return send_now(&batch, add_fu(&batch, info, begin, lData, frag_type, frag_count));
}

int zm_send_h264(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                 uint32_t time, unsigned int bit_rate, int key_frame) {
    if (rtsp_url == nullptr || zm_url_data == nullptr || rtsp_url->media == nullptr || buff == nullptr ||
        size <= start_code_size) {
        errno = EINVAL;
        return -1;
    }
    rtp_media_t *media = &rtsp_url->media[0];
    h264_pack_info_t info;
    memset(&info, 0, sizeof info);
    // The packets of the frame go to the fan-out together, a batch at a time; failed packets
    // are not reported.
    rtp_packet_batch_t batch;

    if (dummy_fua_mode()) {
        rtp_batch_begin(&batch, media, time, bit_rate, key_frame != 0, false);
        // The whole frame but its first byte as the fragments of one unit with header 0x00:
        // an FU-A reassembly that puts the header in front gives the frame back unchanged
        // when it starts with 0x00, as an Annex B frame does.
        add_fu(&batch, &info, buff + 1, static_cast<int>(size - 1), 0, 1);
        rtp_batch_flush(&batch);
        return 0;
    }

    // The limits are single words that the host may change at any time.
    const size_t max_size = __atomic_load_n(&zm_url_data->search_max_size, __ATOMIC_RELAXED);
    const unsigned int max_frames = __atomic_load_n(&zm_url_data->search_max_frames, __ATOMIC_RELAXED);
    zm_nal_unit_t found[ZM_ANNEXB_MAX_UNITS];
    const unsigned int units =
        zm_annexb_split(reinterpret_cast<const uint8_t *>(buff), size, max_size, max_frames, found);
    if (units == 0) {
        errno = EINVAL;
        return -1;
    }
    rtp_batch_begin(&batch, media, time, bit_rate, key_frame != 0, false);

    const int unit_count = static_cast<int>(units);
    unsigned int group_first = 0;
    unsigned int group_count = 0;
    size_t group_sum = 0;
    for (unsigned int i = 0; i < units; ++i) {
        if (group_count == 0) group_first = i;
        ++group_count;
        group_sum += start_code_size + found[i].size;
        if (i + 1 < units && group_sum + start_code_size + found[i + 1].size <= stap_a_sum_limit &&
            group_count < stap_a_max_units)
            continue;
        if (group_count >= 2) {
            const char *pointers[stap_a_max_units];
            size_t sizes[stap_a_max_units];
            for (unsigned int k = 0; k < group_count; ++k) {
                pointers[k] = buff + found[group_first + k].offset;
                sizes[k] = found[group_first + k].size;
            }
            add_stapa(&batch, pointers, sizes, group_count, static_cast<int>(group_first), unit_count);
        } else {
            // The unit's header byte behind a 4-byte start code, as send_nal_unit and
            // send_fu_paket take it.
            info.startcode[3] = 1;
            info.startcode[nal_header_offset] = static_cast<unsigned char>(buff[found[i].offset]);
            const char *data = buff + found[i].offset + 1;
            const size_t data_size = found[i].size - 1;
            if (found[i].size <= single_nal_limit)
                add_nal_unit(&batch, &info, data, data_size, static_cast<int>(i), unit_count);
            else
                add_fu(&batch, &info, data, static_cast<int>(data_size), static_cast<int>(i), unit_count);
        }
        group_count = 0;
        group_sum = 0;
    }
    rtp_batch_flush(&batch);
    return 0;
}
