// Motion JPEG packetizer (RFC 2435 3.1): main JPEG header, restart marker header (3.1.7) and
// quantization table header (3.1.8), fragment sizing, and the header parses of the two chip
// variants' JPEG files.
#include "media/mjpeg.h"

#include <errno.h>
#include <string.h>

#include "rtp/rtp_batch.h"
#include "rtp/rtsp_send.h"
#include "runtime/errlog.h"

namespace {

// RFC 2435 header sizes.
constexpr size_t main_header_size = 8;
constexpr size_t restart_header_size = 4;
constexpr size_t table_header_size = 4;
constexpr size_t table_size = 64;
constexpr size_t tables_size = 2 * table_size;

// JPEG markers (ITU T.81 B.1.1.3), the byte behind 0xFF.
constexpr uint8_t marker_prefix = 0xFF;
constexpr uint8_t marker_sof0 = 0xC0;
constexpr uint8_t marker_dqt = 0xDB;
constexpr uint8_t marker_dri = 0xDD;
constexpr uint8_t marker_sos = 0xDA;
constexpr uint8_t marker_soi = 0xD8;
constexpr uint8_t marker_tem = 0x01;
constexpr uint8_t marker_rst0 = 0xD0;
constexpr uint8_t marker_rst7 = 0xD7;

// Fixed positions of the DM36x encoder's header.
constexpr size_t dm36x_dqt_at = 20;
constexpr size_t dm36x_sof0_at = 574;
constexpr size_t dm36x_more_dqt_from = 583;
constexpr size_t dm36x_dri_from = 593;
constexpr size_t dm36x_search_to = 604;  // last position a searched marker may start at
constexpr uint16_t dri_length = 4;

// RTP/JPEG types 64 to 127 are types 0 to 63 with restart markers (RFC 2435 3.1.3).
constexpr unsigned int restart_type_flag = 64;
constexpr unsigned int restart_types_end = 128;
// Q 1 to 99 scale the standard tables; 128 to 255 announce in-band tables (RFC 2435 3.1.4).
constexpr unsigned int q_scaled_max = 99;
constexpr unsigned int q_in_band_min = 128;
constexpr unsigned int byte_max = 255;

// Names in the log lines of each sender.
constexpr char generic_name[] = "zm_send_mjpeg";
constexpr char dm36x_name[] = "zm_send_mjpeg_dm36x";
constexpr char asc885x_name[] = "zm_send_mjpeg_asc885x";

template <typename T>
T load(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool is_marker(const uint8_t *frame, size_t at, size_t limit, uint8_t code) {
    return at + 2 <= limit && frame[at] == marker_prefix && frame[at + 1] == code;
}

// Takes the tables of the DQT segment whose marker is at `at` and which must end within `limit`.
// The segment holds one or two tables of 65 bytes (precision and id, then 64 entries); only
// 8-bit tables (precision 0) with id 0 (luminance) or 1 (chrominance) are taken, each id once.
bool take_dqt(const uint8_t *frame, size_t at, size_t limit, mjpeg_chip_header_t &h, const char *&why) {
    if (at + 4 > limit) {
        why = "quantization table segment cut off by the end of the header";
        return false;
    }
    const size_t length = be16(frame + at + 2);
    const size_t end = at + 2 + length;
    if (length < 2 || end > limit) {
        why = "quantization table segment cut off by the end of the header";
        return false;
    }
    const size_t body = length - 2;
    if (body == 0 || body % (table_size + 1) != 0 || body / (table_size + 1) > 2) {
        why = "quantization table segment length is not one or two 8-bit tables";
        return false;
    }
    for (size_t p = at + 4; p < end; p += table_size + 1) {
        const uint8_t precision = frame[p] >> 4;
        const uint8_t id = frame[p] & 0x0F;
        if (precision != 0) {
            why = "quantization table of 16-bit precision";
            return false;
        }
        const uint8_t **slot = id == 0 ? &h.luma : id == 1 ? &h.chroma : nullptr;
        if (slot == nullptr) {
            why = "quantization table id other than 0 (luminance) or 1 (chrominance)";
            return false;
        }
        if (*slot != nullptr) {
            why = "quantization table id given twice";
            return false;
        }
        *slot = frame + p + 1;
    }
    return true;
}

// The tables are complete: a frame with only the luminance table uses it for both.
bool finish_tables(mjpeg_chip_header_t &h, const char *&why) {
    if (h.luma == nullptr) {
        why = "no luminance quantization table";
        return false;
    }
    if (h.chroma == nullptr) h.chroma = h.luma;
    return true;
}

int refuse(const char *sender, unsigned int size, const char *why) {
    __log_warning(RTSP_LOG_NAME, "%s: frame of %u bytes refused: %s\n", sender, size, why);
    errno = EINVAL;
    return -1;
}

struct chip_packets {
    const mjpeg_chip_header_t *header;  // null for the generic sender
    bool restart;                       // restart marker header in every packet
};

// The packet loop common to the three senders: scan data in fragments, each behind its payload
// header; the chip variants' first packet also carries the quantization tables.
int send_scan(rtsp_url_t *rtsp_url, zm_url_data_t *data, const uint8_t *scan, size_t scan_size, uint32_t time,
              unsigned int bit_rate, bool key_frame, const chip_packets &chip, const char *sender) {
    rtp_media_t *media = &rtsp_url->media[0];
    unsigned int type = load(data->jpeg_type) & 0xFF;
    if (chip.header != nullptr && !chip.restart && type >= restart_type_flag && type < restart_types_end)
        type -= restart_type_flag;  // the type that promises no restart markers
    // Main JPEG header (RFC 2435 3.1):
    //   | type-specific | fragment offset (24 bits) | type | Q | width / 8 | height / 8 |
    uint8_t main_header[main_header_size] = {
        static_cast<uint8_t>(load(data->jpeg_type_specific) & 0xFF), 0, 0, 0, static_cast<uint8_t>(type),
        static_cast<uint8_t>(load(data->jpeg_quantization) & 0xFF),
        static_cast<uint8_t>((load(data->jpeg_width) / 8) & 0xFF),
        static_cast<uint8_t>((load(data->jpeg_height) / 8) & 0xFF)};
    // Restart marker header (3.1.7): | restart interval | F = 1 | L = 1 | count 0x3FFF |: the
    // fragments do not follow restart intervals.
    const uint16_t interval = chip.header != nullptr ? chip.header->restart_interval : 0;
    const uint8_t restart_header[restart_header_size] = {static_cast<uint8_t>(interval >> 8),
                                                         static_cast<uint8_t>(interval), 0xFF, 0xFF};
    // Quantization table header (3.1.8): | MBZ | precision 0 (8-bit tables) | length 128 |
    const uint8_t table_header[table_header_size] = {0, 0, 0, static_cast<uint8_t>(tables_size)};

    const size_t later_size = main_header_size + (chip.restart ? restart_header_size : 0);
    const size_t first_size = later_size + (chip.header != nullptr ? table_header_size + tables_size : 0);
    rtp_packet_batch_t batch;
    rtp_batch_begin(&batch, media, time, bit_rate, key_frame, false);
    // Every packet but the last has one size, so that a picture leaves for a UDP session as
    // one segmented send: the first packet's extra header (the tables) counts as scan data
    // in front of the scan, and its fragment of the scan is shorter by as much.
    const size_t extra = first_size - later_size;
    size_t sent = 0;
    while (sent < scan_size) {
        const bool first = sent == 0;
        int flags = 0;
        size_t len = rtp_calc_even_packet_size(scan_size + extra, first ? 0 : sent + extra, later_size, &flags);
        if (first) len = len > extra ? len - extra : 0;
        if (len == 0) {
            rtp_batch_flush(&batch);
            return -1;
        }
        const size_t head = later_size + (first && chip.header != nullptr ? table_header_size : 0);
        uint8_t *h = rtp_batch_head(&batch, head);
        if (h != nullptr) {
            main_header[1] = static_cast<uint8_t>(sent >> 16);
            main_header[2] = static_cast<uint8_t>(sent >> 8);
            main_header[3] = static_cast<uint8_t>(sent);
            memcpy(h, main_header, main_header_size);
            size_t at = main_header_size;
            if (chip.restart) {
                memcpy(h + at, restart_header, restart_header_size);
                at += restart_header_size;
            }
            if (first && chip.header != nullptr) memcpy(h + at, table_header, table_header_size);
        }
        if (first && chip.header != nullptr) {
            // The tables stay where they are in the frame.
            rtp_batch_piece(&batch, chip.header->luma, table_size);
            rtp_batch_piece(&batch, chip.header->chroma, table_size);
        }
        rtp_batch_piece(&batch, scan + sent, len);
        if (rtp_batch_end_packet(&batch, flags) != 0) {
            rtp_batch_flush(&batch);
            return -1;
        }
        sent += len;
    }
    const int rc = rtp_batch_flush(&batch);
    if (rc < 0) __log_error(RTSP_LOG_NAME, "%s error %d\n", sender, rc);
    return rc;
}

bool usable(const rtsp_url_t *url, const zm_url_data_t *data, const char *buff) {
    return url != nullptr && data != nullptr && url->media != nullptr && buff != nullptr;
}

}  // namespace

int mjpeg_parse_dm36x(const uint8_t *frame, size_t size, mjpeg_chip_header_t *out, const char **why) {
    const char *reason = nullptr;
    mjpeg_chip_header_t h{};
    constexpr size_t limit = MJPEG_DM36X_HEADER;
    bool ok = false;
    if (size <= limit) {
        reason = "not longer than its fixed header";
    } else if (!is_marker(frame, dm36x_dqt_at, limit, marker_dqt)) {
        reason = "no quantization table segment at offset 20";
    } else if (take_dqt(frame, dm36x_dqt_at, limit, h, reason)) {
        if (!is_marker(frame, dm36x_sof0_at, limit, marker_sof0)) {
            reason = "no SOF0 segment at offset 574";
        } else {
            ok = true;
            // A second table may sit in a DQT segment of its own behind the frame header.
            for (size_t at = dm36x_more_dqt_from;
                 ok && (h.luma == nullptr || h.chroma == nullptr) && at <= dm36x_search_to; ++at) {
                if (!is_marker(frame, at, limit, marker_dqt)) continue;
                ok = take_dqt(frame, at, limit, h, reason);
                at += 1 + be16(frame + at + 2);  // behind the segment (take_dqt checked its bounds)
            }
            for (size_t at = dm36x_dri_from; ok && at <= dm36x_search_to; ++at) {
                if (!is_marker(frame, at, limit, marker_dri)) continue;
                if (be16(frame + at + 2) != dri_length) {
                    reason = "restart interval segment of a wrong length";
                    ok = false;
                } else {
                    h.restart_interval = be16(frame + at + 4);
                }
                break;
            }
            ok = ok && finish_tables(h, reason);
        }
    }
    if (!ok) {
        if (why != nullptr) *why = reason;
        return -1;
    }
    *out = h;
    return 0;
}

int mjpeg_parse_asc885x(const uint8_t *frame, size_t size, mjpeg_chip_header_t *out, const char **why) {
    const char *reason = nullptr;
    mjpeg_chip_header_t h{};
    constexpr size_t limit = MJPEG_ASC885X_HEADER;
    bool ok = true;
    bool sof0 = false;
    if (size <= limit) {
        reason = "not longer than its fixed header";
        ok = false;
    }
    // Walks the header's segments by their lengths: a table byte that looks like a marker is
    // never taken for one. Bytes between segments are skipped one at a time.
    size_t at = 0;
    while (ok && at + 2 <= limit && !(sof0 && h.luma != nullptr && h.chroma != nullptr)) {
        if (frame[at] != marker_prefix) {
            ++at;
            continue;
        }
        const uint8_t code = frame[at + 1];
        if (code == marker_prefix) {
            ++at;  // fill byte
            continue;
        }
        if (code == marker_soi || code == marker_tem || (code >= marker_rst0 && code <= marker_rst7)) {
            at += 2;  // markers without a segment
            continue;
        }
        if (code == marker_dqt) {
            if (!take_dqt(frame, at, limit, h, reason)) ok = false;
        } else if (code == marker_sof0) {
            sof0 = true;
        } else if (code == marker_sos) {
            break;  // the scan follows: the header ends here
        }
        if (at + 4 > limit) break;
        at += 2 + be16(frame + at + 2);
    }
    if (ok && !sof0) {
        reason = "no SOF0 segment in the header";
        ok = false;
    }
    ok = ok && finish_tables(h, reason);
    if (!ok) {
        if (why != nullptr) *why = reason;
        return -1;
    }
    *out = h;
    return 0;
}

int zm_send_mjpeg(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                  uint32_t time, unsigned int bit_rate, int key_frame) {
    if (!usable(rtsp_url, zm_url_data, buff) || size == 0 || size > MJPEG_MAX_FRAME) return -1;
    return send_scan(rtsp_url, zm_url_data, reinterpret_cast<const uint8_t *>(buff), size, time, bit_rate,
                     key_frame != 0, chip_packets{nullptr, false}, generic_name);
}

int zm_send_mjpeg_dm36x(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                        uint32_t time, unsigned int bit_rate, int) {
    if (!usable(rtsp_url, zm_url_data, buff) || size > MJPEG_MAX_FRAME) return -1;
    const auto *frame = reinterpret_cast<const uint8_t *>(buff);
    mjpeg_chip_header_t h{};
    const char *why = nullptr;
    if (mjpeg_parse_dm36x(frame, size, &h, &why) != 0) return refuse(dm36x_name, size, why);
    return send_scan(rtsp_url, zm_url_data, frame + MJPEG_DM36X_HEADER, size - MJPEG_DM36X_HEADER, time, bit_rate,
                     true, chip_packets{&h, h.restart_interval != 0}, dm36x_name);
}

int zm_send_mjpeg_asc885x(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                          uint32_t time, unsigned int bit_rate, int) {
    if (!usable(rtsp_url, zm_url_data, buff) || size > MJPEG_MAX_FRAME) return -1;
    const auto *frame = reinterpret_cast<const uint8_t *>(buff);
    mjpeg_chip_header_t h{};
    const char *why = nullptr;
    if (mjpeg_parse_asc885x(frame, size, &h, &why) != 0) return refuse(asc885x_name, size, why);
    return send_scan(rtsp_url, zm_url_data, frame + MJPEG_ASC885X_HEADER, size - MJPEG_ASC885X_HEADER, time,
                     bit_rate, true, chip_packets{&h, false}, asc885x_name);
}

zm_send_t zm_mjpeg_sender(unsigned int jpeg_type, unsigned int jpeg_quantization) {
    if (jpeg_type == MJPEG_DM36X_TYPE) return zm_send_mjpeg_dm36x;
    if (jpeg_quantization == MJPEG_ASC885X_Q) return zm_send_mjpeg_asc885x;
    return zm_send_mjpeg;
}

int zm_mjpeg_check(unsigned int width, unsigned int height, unsigned int jpeg_type, unsigned int jpeg_quantization) {
    const auto dimension = [](unsigned int v) { return v != 0 && v % 8 == 0 && v <= MJPEG_MAX_DIMENSION; };
    bool ok = dimension(width) && dimension(height) && jpeg_type <= byte_max && jpeg_quantization <= byte_max;
    if (ok) {
        const zm_send_t sender = zm_mjpeg_sender(jpeg_type, jpeg_quantization);
        const bool restart_type = jpeg_type >= restart_type_flag && jpeg_type < restart_types_end;
        if (sender == zm_send_mjpeg)
            ok = jpeg_quantization >= 1 && jpeg_quantization <= q_scaled_max && !restart_type;
        else if (sender == zm_send_mjpeg_asc885x)
            ok = !restart_type;
        else
            ok = jpeg_quantization >= q_in_band_min;
    }
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}
