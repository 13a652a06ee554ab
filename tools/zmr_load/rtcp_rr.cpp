// Receiver reports with SDES CNAME (RFC 3550 sections 6.4.2 and 6.5.1) and reading of a
// server's compound packets (section 6.1).
#include "rtcp_rr.h"

#include <cstring>

namespace zmr::load {
namespace {

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

int build_receiver_report(uint32_t own_ssrc, const rr_block *blocks, size_t count, std::string_view cname,
                          uint8_t *out, size_t size) {
    if (count > 31 || cname.size() > 255 || (count > 0 && blocks == nullptr)) return -1;
    const size_t rr_len = 8 + 24 * count;
    // SDES: header, SSRC, CNAME item (type, length, text), the END item (a zero byte), then
    // zero bytes up to the next 32-bit boundary.
    const size_t sdes_len = (8 + 2 + cname.size() + 1 + 3) & ~static_cast<size_t>(3);
    if (out == nullptr || size < rr_len + sdes_len) return -1;

    //  0                   1                   2                   3
    // |V=2|P|    RC   |   PT=RR=201   |             length            |
    // |                     SSRC of packet sender                     |
    // |                 SSRC_1 (SSRC of first source)                 |
    // | fraction lost |       cumulative number of packets lost       |
    // |           extended highest sequence number received           |
    // |                      interarrival jitter                      |
    // |                         last SR (LSR)                         |
    // |                   delay since last SR (DLSR)                  |
    uint8_t *p = out;
    p[0] = static_cast<uint8_t>(0x80 | count);
    p[1] = rtcp_rr;
    put16(p + 2, static_cast<uint32_t>(rr_len / 4 - 1));
    put32(p + 4, own_ssrc);
    p += 8;
    for (size_t i = 0; i < count; ++i, p += 24) {
        const rr_block &b = blocks[i];
        int32_t lost = b.cumulative_lost;
        if (lost > 0x7FFFFF) lost = 0x7FFFFF;
        if (lost < -0x800000) lost = -0x800000;
        put32(p, b.ssrc);
        put32(p + 4, static_cast<uint32_t>(b.fraction_lost) << 24 | (static_cast<uint32_t>(lost) & 0xFFFFFF));
        put32(p + 8, b.extended_max_seq);
        put32(p + 12, b.jitter);
        put32(p + 16, b.lsr);
        put32(p + 20, b.dlsr);
    }
    // |V=2|P|    SC   |  PT=SDES=202  |             length            |
    // |                          SSRC/CSRC_1                          |
    // |    CNAME=1    |     length    | user and domain name        ...
    memset(p, 0, sdes_len);
    p[0] = 0x81;
    p[1] = rtcp_sdes;
    put16(p + 2, static_cast<uint32_t>(sdes_len / 4 - 1));
    put32(p + 4, own_ssrc);
    p[8] = sdes_cname;
    p[9] = static_cast<uint8_t>(cname.size());
    if (!cname.empty()) memcpy(p + 10, cname.data(), cname.size());
    return static_cast<int>(rr_len + sdes_len);
}

bool parse_rtcp(const uint8_t *data, size_t size, rtcp_summary &out) {
    out = rtcp_summary{};
    if (data == nullptr || size < 4) return false;
    while (size > 0) {
        if (size < 4 || (data[0] >> 6) != 2) return false;
        const size_t len = (static_cast<size_t>(data[2]) << 8 | data[3]) * 4 + 4;
        if (len > size) return false;
        const uint8_t pt = data[1];
        if (pt == rtcp_sr) {
            // SSRC, NTP seconds and fraction, RTP time, packet and octet counts.
            if (len < 28) return false;
            out.has_sr = true;
            out.sr_ssrc = get32(data + 4);
            out.sr_ntp_middle = get32(data + 8) << 16 | get32(data + 12) >> 16;
            out.sr_rtp_time = get32(data + 16);
        } else if (pt == rtcp_bye) {
            out.has_bye = true;
        }
        data += len;
        size -= len;
    }
    return true;
}

}  // namespace zmr::load
