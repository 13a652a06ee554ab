// RTP header parsing (RFC 3550 5.1 fixed header, 5.3.1 header extension, padding).
#include <string.h>

#include "rtsp_client/rtsp_client.h"

namespace {

// Fixed header:
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// |                           timestamp                           |
// |           synchronization source (SSRC) identifier            |
// |            contributing source (CSRC) identifiers             | (CC times)
// | extension profile             | extension length (words)      | (when X)
constexpr size_t fixed_header_size = 12;
constexpr uint8_t rtp_version = 2;

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

int rtp_parse_header(const uint8_t *p, size_t size, rtp_header_info_t *h) {
    if (p == nullptr || h == nullptr || size < fixed_header_size) return -1;
    rtp_header_info_t r{};
    r.version = static_cast<uint8_t>(p[0] >> 6);
    r.padding = static_cast<uint8_t>((p[0] >> 5) & 1);
    r.extension = static_cast<uint8_t>((p[0] >> 4) & 1);
    r.csrc_count = static_cast<uint8_t>(p[0] & 0x0f);
    r.marker = static_cast<uint8_t>(p[1] >> 7);
    r.payload_type = static_cast<uint8_t>(p[1] & 0x7f);
    r.sequence = be16(p + 2);
    r.timestamp = be32(p + 4);
    r.ssrc = be32(p + 8);
    if (r.version != rtp_version) return -1;

    size_t offset = fixed_header_size;
    if (size - offset < 4u * r.csrc_count) return -1;
    for (unsigned int i = 0; i < r.csrc_count; ++i, offset += 4) r.csrc[i] = be32(p + offset);

    if (r.extension) {
        if (size - offset < 4) return -1;
        r.extension_profile = be16(p + offset);
        r.extension_words = be16(p + offset + 2);
        offset += 4;
        if (size - offset < 4u * r.extension_words) return -1;
        offset += 4u * r.extension_words;
    }

    size_t end = size;
    if (r.padding) {
        // The last octet counts the padding octets, itself included (RFC 3550 5.1).
        const uint8_t pad = p[size - 1];
        if (pad == 0 || pad > size - offset) return -1;
        end -= pad;
    }
    r.payload_offset = offset;
    r.payload_size = end - offset;
    *h = r;
    return 0;
}
