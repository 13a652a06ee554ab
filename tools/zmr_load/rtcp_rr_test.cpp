// Receiver reports on the wire, byte for byte, and reading the server's compound packets.
#include "rtcp_rr.h"

#include <gtest/gtest.h>

#include <vector>

namespace zmr::load {
namespace {

using bytes = std::vector<uint8_t>;

bytes build(uint32_t ssrc, const std::vector<rr_block> &blocks, std::string_view cname, size_t room = 1500) {
    bytes out(room);
    const int n = build_receiver_report(ssrc, blocks.data(), blocks.size(), cname, out.data(), out.size());
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(RtcpReceiverReport, OneBlockAndCnameAsOnTheWire) {
    rr_block b;
    b.ssrc = 0x0A0B0C0D;
    b.fraction_lost = 64;
    b.cumulative_lost = 1;
    b.extended_max_seq = 0x00010005;
    b.jitter = 5;
    b.lsr = 0x11223344;
    b.dlsr = 0x00010000;
    const bytes expected = {
        0x81, 0xC9, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04,  // RR, RC 1, 8 words; sender SSRC
        0x0A, 0x0B, 0x0C, 0x0D, 0x40, 0x00, 0x00, 0x01,  // source, fraction 64/256, 1 lost
        0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x05,  // extended highest sequence, jitter
        0x11, 0x22, 0x33, 0x44, 0x00, 0x01, 0x00, 0x00,  // LSR, DLSR
        0x81, 0xCA, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04,  // SDES, one chunk, 4 words
        0x01, 0x02, 'a',  'b',  0x00, 0x00, 0x00, 0x00,  // CNAME "ab", END, padding
    };
    EXPECT_EQ(build(0x01020304, {b}, "ab"), expected);
}

TEST(RtcpReceiverReport, EmptyReportAndPaddingEdges) {
    // Before any packet arrived: an RR without blocks.
    const bytes empty = build(0xDEADBEEF, {}, "abcdef");
    const bytes expected = {
        0x80, 0xC9, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0x81, 0xCA, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF,
        0x01, 0x06, 'a',  'b',  'c',  'd',  'e',  'f',  0x00, 0x00, 0x00, 0x00,
    };
    // A CNAME that ends on a word boundary still needs its END byte: one more word.
    EXPECT_EQ(empty, expected);
    const bytes odd = build(1, {}, "a");
    ASSERT_EQ(odd.size(), 8u + 12u);
    EXPECT_EQ(odd[8 + 3], 0x02);
}

TEST(RtcpReceiverReport, LossIsClampedToTwentyFourBitsAndBoundsAreKept) {
    rr_block b;
    b.cumulative_lost = -1;
    bytes out = build(1, {b}, "x");
    ASSERT_GE(out.size(), 20u);
    EXPECT_EQ(out[13], 0xFF);
    EXPECT_EQ(out[14], 0xFF);
    EXPECT_EQ(out[15], 0xFF);
    b.cumulative_lost = 0x7FFFFFFF;
    out = build(1, {b}, "x");
    EXPECT_EQ(out[13], 0x7F);
    EXPECT_EQ(out[15], 0xFF);
    b.cumulative_lost = -0x7FFFFFFF;
    out = build(1, {b}, "x");
    EXPECT_EQ(out[13], 0x80);
    EXPECT_EQ(out[15], 0x00);

    uint8_t small[47];
    EXPECT_EQ(build_receiver_report(1, &b, 1, "ab", small, sizeof small), -1);
    uint8_t fits[48];
    EXPECT_EQ(build_receiver_report(1, &b, 1, "ab", fits, sizeof fits), 48);
    EXPECT_EQ(build_receiver_report(1, nullptr, 1, "ab", fits, sizeof fits), -1);
    EXPECT_EQ(build_receiver_report(1, &b, 1, std::string(256, 'c'), fits, sizeof fits), -1);
}

TEST(RtcpParse, SenderReportGivesTheLastSrTime) {
    // SR with NTP 0x83AA7E80.12345678, RTP time 0x00001000, then SDES and BYE.
    const bytes compound = {
        0x80, 0xC8, 0x00, 0x06, 0xAA, 0xBB, 0xCC, 0xDD, 0x83, 0xAA, 0x7E, 0x80, 0x12, 0x34, 0x56, 0x78,
        0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x00, 0x81, 0xCA, 0x00, 0x02,
        0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x01, 'x',  0x00, 0x81, 0xCB, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD,
    };
    rtcp_summary s;
    ASSERT_TRUE(parse_rtcp(compound.data(), compound.size(), s));
    EXPECT_TRUE(s.has_sr);
    EXPECT_EQ(s.sr_ssrc, 0xAABBCCDDu);
    EXPECT_EQ(s.sr_ntp_middle, 0x7E801234u);
    EXPECT_EQ(s.sr_rtp_time, 0x1000u);
    EXPECT_TRUE(s.has_bye);

    struct bad_case {
        const char *what;
        bytes data;
    };
    const bad_case bad[] = {
        {"short", {0x80, 0xC8}},
        {"version 1", {0x40, 0xC9, 0x00, 0x01, 0, 0, 0, 1}},
        {"length past the end", {0x80, 0xC9, 0x00, 0x02, 0, 0, 0, 1}},
        {"sender report without sender info", {0x80, 0xC8, 0x00, 0x01, 0, 0, 0, 1}},
        {"second packet truncated", {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 1, 0x81}},
    };
    for (const bad_case &b : bad) EXPECT_FALSE(parse_rtcp(b.data.data(), b.data.size(), s)) << b.what;
    // What the client builds, it can read.
    const bytes rr = build(7, {rr_block{}}, "me");
    EXPECT_TRUE(parse_rtcp(rr.data(), rr.size(), s));
    EXPECT_FALSE(s.has_sr);
}

}  // namespace
}  // namespace zmr::load
