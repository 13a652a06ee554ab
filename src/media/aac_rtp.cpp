// AAC packetizer (RFC 3640 3.2.1, 3.3.6, AAC-hbr: sizelength 13, indexlength 3) and the ADTS
// header check (ISO/IEC 13818-7 6.2.1).
#include "media/aac_rtp.h"

#include <errno.h>

#include "rtp/rtp_batch.h"
#include "rtp/rtsp_send.h"
#include "runtime/errlog.h"

namespace {

// Checks an ADTS frame, cuts off its header and sends the rest through an RTP batch, or packs the
// header's parameters into one word for the channel. Both paths first go through
// zm_aac_parse_adts, whose checks make the later size subtraction and field packing valid. The
// sender keeps its batch on the stack and must begin, fill, end and flush it in that order. The
// channel's aac_stream word is written with a single atomic exchange.
constexpr size_t adts_size = 7;
constexpr size_t adts_crc_size = 9;
// AU-headers-length: one AU header of 16 bits.
constexpr uint16_t au_headers_bits = 16;
constexpr unsigned int au_index_bits = 3;

// The position is the frequency index: 3 is 48000 and 4 is 44100. Reordering would change the
// rates reported.
constexpr uint32_t sample_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
constexpr unsigned int sample_rate_count = sizeof sample_rates / sizeof sample_rates[0];

// Marks a stored word, so that 0 can mean that no frame has been kept yet.
constexpr uint32_t info_present = 0x80000000u;

}  // namespace

// The order of the checks matters: the first one ensures that bytes 0 to 6 exist before they are
// read. *out is written only on success and *why only on failure.
int zm_aac_parse_adts(const uint8_t *b, size_t size, zm_adts_header_t *out, const char **why) {
    const char *reason = nullptr;
    // | syncword 12 | ID 1 | layer 2 | protection_absent 1 | profile 2 | sf index 4 | private 1 |
    // | channel config 3 | 4 bits | aac_frame_length 13 | buffer fullness 11 | raw blocks - 1 2 |
    if (b == nullptr || size < adts_size) {
        reason = "shorter than an ADTS header";
    } else if (b[0] != 0xFF || (b[1] & 0xF0) != 0xF0) {
        reason = "no ADTS sync word";
    } else if ((b[1] & 0x06) != 0) {
        reason = "ADTS layer is not 0";
    } else {
        const unsigned int header = (b[1] & 0x01) != 0 ? adts_size : adts_crc_size;
        // The 13 bits are spread over three bytes as 2 + 8 + 3. For a length of 207, b[4] is 25
        // and the top of b[5] is 7: 25 * 8 + 7 = 207.
        const unsigned int length = static_cast<unsigned int>((b[3] & 0x03) << 11 | b[4] << 3 | b[5] >> 5);
        const unsigned int sf_index = (b[2] >> 2) & 0x0F;
        if (size < header) {
            reason = "shorter than its ADTS header with CRC";
        } else if (sf_index >= sample_rate_count) {
            // The field has four bits, so 13 to 15 can occur and would index past the table.
            reason = "reserved sampling frequency index";
        } else if ((b[6] & 0x03) != 0) {
            reason = "more than one raw data block";
        } else if (length < header || length != size) {
            // A length below the header size would make the sender's unsigned subtraction wrap
            // around. A length equal to it passes as an empty access unit.
            reason = "ADTS frame length is not the frame's size";
        } else {
            out->header_size = header;
            out->frame_size = length;
            out->object_type = ((b[2] >> 6) & 0x03) + 1u;
            out->sf_index = sf_index;
            // The field crosses a byte border: its top bit is the lowest of b[2], its other two
            // are the highest of b[3].
            out->channel_config = static_cast<unsigned int>((b[2] & 0x01) << 2 | b[3] >> 6);
            return 0;
        }
    }
    if (why != nullptr) *why = reason;
    return -1;
}

uint32_t zm_aac_sample_rate(unsigned int sf_index) {
    return sf_index < sample_rate_count ? sample_rates[sf_index] : 0;
}

// AAC LC at 48 kHz in stereo gives 0x80020302. The masks keep each field from spilling into its
// neighbour.
uint32_t zm_aac_stream_info(const zm_adts_header_t *adts) {
    return info_present | (adts->object_type & 0x1F) << 16 | (adts->sf_index & 0x0F) << 8 |
           (adts->channel_config & 0x07);
}

void zm_aac_note_stream(zm_url_data_t *zm_url_data, const char *buff, unsigned int size) {
    if (zm_url_data == nullptr || buff == nullptr) return;
    zm_adts_header_t adts{};
    // An invalid frame is skipped without a log entry, and the word stays free for a later valid
    // one.
    if (zm_aac_parse_adts(reinterpret_cast<const uint8_t *>(buff), size, &adts, nullptr) != 0) return;
    uint32_t none = 0;
    // Only the first frame counts: a frame thread racing a mapping that resets the word loses.
    __atomic_compare_exchange_n(&zm_url_data->aac_stream, &none, zm_aac_stream_info(&adts), false,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

int zm_send_aac(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                uint32_t time, unsigned int bit_rate, int key_frame) {
    // These failures leave errno alone. A null buff is not caught here but by the parser, which
    // refuses it as too short.
    if (rtsp_url == nullptr || zm_url_data == nullptr || rtsp_url->media == nullptr) return -1;
    const auto *frame = reinterpret_cast<const uint8_t *>(buff);
    zm_adts_header_t adts{};
    const char *why = nullptr;
    if (zm_aac_parse_adts(frame, size, &adts, &why) != 0) {
        __log_warning(RTSP_LOG_NAME, "zm_send_aac: frame of %u bytes refused: %s\n", size, why);
        errno = EINVAL;
        return -1;
    }
    const unsigned int au_size = adts.frame_size - adts.header_size;
    rtp_packet_batch_t batch;
    rtp_batch_begin(&batch, &rtsp_url->media[1], time, bit_rate, key_frame != 0, false);
    // | AU-headers-length (16) | AU-size (13) | AU-Index (3) | access unit |
    uint8_t *h = rtp_batch_head(&batch, 4);
    if (h != nullptr) {
        // 200 bytes give 200 << 3 = 1600, sent as 0x06 0x40. The 13-bit frame length limits the
        // unit to 8184 bytes, so its size fits the field.
        const uint16_t au_header = static_cast<uint16_t>((au_size << au_index_bits) & 0xFFFF);
        h[0] = 0;
        h[1] = au_headers_bits;
        h[2] = static_cast<uint8_t>(au_header >> 8);
        h[3] = static_cast<uint8_t>(au_header);
    }
    rtp_batch_piece(&batch, frame + adts.header_size, au_size);
    if (rtp_batch_end_packet(&batch, 0) != 0) {
        // The flush may change errno, and the caller needs the value of the refusal, such as
        // EMSGSIZE for a unit that is too long.
        const int err = errno;
        rtp_batch_flush(&batch);
        errno = err;
        return -1;
    }
    return rtp_batch_flush(&batch);
}
