// RTCP as a receiving client speaks it (RFC 3550 sections 6.4.2, 6.5 and 6.6): receiver
// reports with an SDES CNAME item, and reading the sender reports and BYE of the server.
#ifndef ZMR_TOOLS_LOAD_RTCP_RR_H
#define ZMR_TOOLS_LOAD_RTCP_RR_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace zmr::load {

constexpr uint8_t rtcp_sr = 200;
constexpr uint8_t rtcp_rr = 201;
constexpr uint8_t rtcp_sdes = 202;
constexpr uint8_t rtcp_bye = 203;
constexpr uint8_t sdes_cname = 1;

// One reception report block, in host order.
struct rr_block {
    uint32_t ssrc = 0;            // the source reported on
    uint8_t fraction_lost = 0;    // since the previous report, in 1/256
    int32_t cumulative_lost = 0;  // clamped to the 24-bit signed range when written
    uint32_t extended_max_seq = 0;
    uint32_t jitter = 0;          // in timestamp units
    uint32_t lsr = 0;             // middle 32 bits of the last SR's NTP time, 0 without SR
    uint32_t dlsr = 0;            // delay since that SR in 1/65536 s
};

// Writes a compound packet: an RR from `own_ssrc` with `count` blocks (at most 31), then an
// SDES chunk with the CNAME (at most 255 bytes) padded to a 32-bit boundary. Returns its
// length, or -1 when it does not fit into `size` bytes or the arguments are out of range.
int build_receiver_report(uint32_t own_ssrc, const rr_block *blocks, size_t count, std::string_view cname,
                          uint8_t *out, size_t size);

// What a compound packet of the server holds.
struct rtcp_summary {
    bool has_sr = false;
    uint32_t sr_ssrc = 0;
    uint32_t sr_ntp_middle = 0;  // becomes the LSR of the next receiver report
    uint32_t sr_rtp_time = 0;
    bool has_bye = false;
};

// Walks the packets of a compound. False when it is malformed: shorter than a header, a
// version other than 2, a length running past the end, or a sender report too short for
// its sender info.
bool parse_rtcp(const uint8_t *data, size_t size, rtcp_summary &out);

}  // namespace zmr::load

#endif
