// Pure parts of the client layer: the SDP description parser, the RTP header parser and the
// bounded packet queue.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/sdp.h"
#include "rtsp_client/rtsp_client.h"

namespace {

// Returns the SDP text that the project's own builder makes for `flags`. A result of 0 or less
// becomes an empty string, which parses to zero streams and so fails the row or check that uses
// it.
std::string section(int flags) {
    char buf[1024];
    const int n = build_sdp_backchannel(buf, sizeof buf, flags);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The parser clears `d` only after its size check, so this helper is for texts of at most
// SDP_MAX_TEXT bytes.
sdp_desc_t parse(const std::string &text, int *count = nullptr) {
    sdp_desc_t d;
    const int n = sdp_desc_parse_text(text.data(), text.size(), &d);
    if (count != nullptr) *count = n;
    return d;
}

TEST(SdpDescParse, BackchannelSectionsGiveTheirFormat) {
    // `streams` is compared with both the return value and `stream_count`; the fields after it
    // describe the first stream only. A 0 or "" there means that no line of the text set that
    // field.
    struct Case {
        const char *name;
        std::string text;
        int streams;
        int payload_type;
        const char *encoding;
        unsigned int rate, channels, config;
        const char *control;
        int sub_type;
    } const cases[] = {
        {"AAC", section(0x01), 1, 97, "MPEG4-GENERIC", 44100, 2, 0x1210, "audiobackAAC", RTSP_SUBTYPE_AAC},
        {"G.711", section(0x10), 1, 0, "PCMU", 8000, 1, 0, "audiobackG711", RTSP_SUBTYPE_G711},
        {"both: the first is AAC", section(0x11), 2, 97, "MPEG4-GENERIC", 44100, 2, 0x1210, "audiobackAAC",
         RTSP_SUBTYPE_AAC},
        {"static type 0 without rtpmap", "m=audio 0 RTP/AVP 0\na=control:x\n", 1, 0, "PCMU", 8000, 1, 0, "x",
         RTSP_SUBTYPE_G711},
        {"rtpmap of another type is ignored", "m=audio 0 RTP/AVP 96\r\na=rtpmap:97 PCMU/8000\r\n", 1, 96, "", 0, 0, 0,
         "", RTSP_SUBTYPE_UNKNOWN},
        {"unknown encoding", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n", 1, 96, "opus", 48000, 2, 0, "",
         RTSP_SUBTYPE_UNKNOWN},
        // Found by fuzzing: an rtpmap without an encoding copied from a null pointer.
        {"rtpmap without encoding", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96\r\n", 1, 96, "", 0, 1, 0, "",
         RTSP_SUBTYPE_UNKNOWN},
        {"no media section", "v=0\r\ns=x\r\na=control:*\r\n", 0, 0, "", 0, 0, 0, "", 0},
        {"empty", "", 0, 0, "", 0, 0, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The parser returns -1 or a count, so -2 cannot be mistaken for one of its results.
        int n = -2;
        const sdp_desc_t d = parse(c.text, &n);
        ASSERT_EQ(n, c.streams);
        ASSERT_EQ(d.stream_count, c.streams);
        // Without a section, stream[0] holds no parsed data to compare.
        if (c.streams == 0) continue;
        const sdp_stream_t &s = d.stream[0];
        EXPECT_STREQ(s.media, "audio");
        EXPECT_EQ(s.payload_type, c.payload_type);
        EXPECT_STREQ(s.encoding, c.encoding);
        EXPECT_EQ(s.clock_rate, c.rate);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_EQ(s.config, c.config);
        EXPECT_STREQ(s.control, c.control);
        EXPECT_EQ(s.sub_type, c.sub_type);
    }
    // The table looks only at the first stream, so the second one of the combined text and the
    // direction attribute are checked here.
    const sdp_desc_t both = parse(section(0x11));
    EXPECT_EQ(both.stream[1].sub_type, RTSP_SUBTYPE_G711);
    EXPECT_EQ(both.stream[0].sendonly, 1);
}

TEST(SdpDescParse, LineEndingsPrefixesAndLimits) {
    const std::string crlf = section(0x10);
    std::string lf = crlf;
    // Erases just the '\r' of each pair, so the '\n' stays and the text keeps its lines. The
    // parser has to accept both endings.
    for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
    EXPECT_EQ(parse(lf).stream[0].sub_type, RTSP_SUBTYPE_G711);
    // Every prefix parses (a cut text is what a broken peer sends) without reading past it.
    const std::string aac = section(0x01);
    // Runs from the empty text up to and including the whole one.
    for (size_t n = 0; n <= aac.size(); ++n) {
        std::unique_ptr<char[]> exact(new char[n + 1]);
        // No terminator is copied, so the parser has only `n` to tell it where the text ends.
        memcpy(exact.get(), aac.data(), n);
        sdp_desc_t d;
        const int count = sdp_desc_parse_text(exact.get(), n, &d);
        // The section opens with "m=". One character is too short to be a line, while the two of
        // "m=" already open a stream, even with its port and payload type still absent.
        EXPECT_EQ(count, n >= 2 ? 1 : 0) << n;
    }
    std::string many;
    // Two sections more than the table holds: the extra ones are skipped and the parse still
    // succeeds.
    for (int i = 0; i < SDP_MAX_STREAMS + 2; ++i) many += "m=audio 0 RTP/AVP 0\r\n";
    EXPECT_EQ(parse(many).stream_count, SDP_MAX_STREAMS);
    // One byte over the limit is refused by both entry points, by the given size in one and by the
    // measured length in the other.
    const std::string huge(SDP_MAX_TEXT + 1, 'a');
    sdp_desc_t d;
    EXPECT_EQ(sdp_desc_parse_text(huge.data(), huge.size(), &d), -1);
    EXPECT_EQ(sdp_desc_parse(huge.c_str()), nullptr);
    EXPECT_EQ(sdp_desc_parse(nullptr), nullptr);
    // This variant allocates its result, so the caller has to give it back with sdp_desc_free.
    psdp_desc_t owned = sdp_desc_parse(crlf.c_str());
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned->stream_count, 1);
    sdp_desc_free(owned);
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

TEST(RtpHeaderParse, FieldsOffsetsAndBrokenPackets) {
    // The offset is 12 fixed bytes plus 4 for each CSRC, plus 4 and the extension words if there
    // is an extension. Two CSRCs give 12 + 8 = 20, and an extension of one word gives 12 + 4 + 4 =
    // 20. The last byte of a padded packet counts the padding including itself: 17 bytes with a
    // count of 3 leave 17 - 12 - 3 = 2 of payload.
    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
        int result;
        size_t offset, size;
    } const cases[] = {
        {"plain", bytes({0x80, 0x80, 0x12, 0x34, 0, 0, 0x01, 0x40, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3}), 0, 12, 3},
        {"two CSRCs", bytes({0x82, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 8, 9}), 0, 20, 1},
        {"extension of one word",
         bytes({0x90, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 1, 1, 2, 3, 4, 0xaa, 0xbb}), 0, 20, 2},
        {"padding of 3", bytes({0xa0, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 6, 0, 0, 3}), 0, 12, 2},
        {"version 1", bytes({0x40, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5}), -1, 0, 0},
        {"short", bytes({0x80, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0}), -1, 0, 0},
        {"CSRC list past the end", bytes({0x83, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7}), -1, 0, 0},
        {"extension past the end", bytes({0x90, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 2, 1, 2, 3, 4}),
         -1, 0, 0},
        {"padding count 0", bytes({0xa0, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0}), -1, 0, 0},
        {"padding longer than the payload", bytes({0xa0, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 9}), -1, 0, 0},
        {"header only", bytes({0x80, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 12, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rtp_header_info_t h{};
        ASSERT_EQ(rtp_parse_header(c.packet.data(), c.packet.size(), &h), c.result);
        // Refused packets have no layout to compare; the zeros in their rows are fillers.
        if (c.result != 0) continue;
        EXPECT_EQ(h.payload_offset, c.offset);
        EXPECT_EQ(h.payload_size, c.size);
    }
    rtp_header_info_t h{};
    // The checks below pick rows by index, so the first three rows of the table must keep their
    // places.
    const auto plain = cases[0].packet;
    ASSERT_EQ(rtp_parse_header(plain.data(), plain.size(), &h), 0);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.marker, 1);
    EXPECT_EQ(h.payload_type, 0);
    // Fields of several bytes arrive with the highest byte first: 0x12, 0x34 is 0x1234, and 0, 0,
    // 0x01, 0x40 is 0x140.
    EXPECT_EQ(h.sequence, 0x1234);
    EXPECT_EQ(h.timestamp, 0x140u);
    EXPECT_EQ(h.ssrc, 0xdeadbeefu);
    const auto csrc = cases[1].packet;
    ASSERT_EQ(rtp_parse_header(csrc.data(), csrc.size(), &h), 0);
    EXPECT_EQ(h.csrc_count, 2);
    EXPECT_EQ(h.csrc[0], 7u);
    EXPECT_EQ(h.csrc[1], 8u);
    const auto ext = cases[2].packet;
    ASSERT_EQ(rtp_parse_header(ext.data(), ext.size(), &h), 0);
    EXPECT_EQ(h.extension_profile, 0xbede);
    EXPECT_EQ(h.extension_words, 1);
    // Every strict prefix of a packet with extension is refused until its header is complete.
    for (size_t n = 0; n < 20; ++n) EXPECT_EQ(rtp_parse_header(ext.data(), n, &h), -1) << n;
    EXPECT_EQ(rtp_parse_header(nullptr, 12, &h), -1);
}

TEST(RtspPacketQueue, KeepsOrderAndDropsTheOldestWhenFull) {
    rtsp_packet_queue_t q;
    ASSERT_EQ(rtsp_packet_queue_init(&q), 0);
    char buf[RTSP_MAX_PACKET];
    // These texts are at most 9 bytes long, so the slots run out long before the storage does.
    for (int i = 0; i < RTSP_QUEUE_PACKETS; ++i) {
        const std::string p = "packet " + std::to_string(i);
        EXPECT_EQ(rtsp_packet_queue_push(&q, p.data(), p.size()), 0);
    }
    EXPECT_EQ(rtsp_packet_queue_push(&q, "packet 32", 9), 1);  // the 33rd pushes out packet 0
    EXPECT_EQ(q.dropped, 1u);
    // The oldest left is packet 1, and the last one popped is the packet that caused the drop.
    for (int i = 1; i <= RTSP_QUEUE_PACKETS; ++i) {
        const int n = rtsp_packet_queue_pop(&q, buf, sizeof buf);
        // Stops the test before a negative result could be turned into a huge string length.
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "packet " + std::to_string(i));
    }
    EXPECT_EQ(rtsp_packet_queue_pop(&q, buf, sizeof buf), 0);

    // Bytes run out before slots do: eight packets of the largest size fill the storage.
    const std::string big(RTSP_MAX_PACKET, 'b');
    // The queue was just emptied, so the first packet goes to offset 0 and the eight lie end to
    // end.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rtsp_packet_queue_push(&q, big.data(), big.size()), 0);
    // There is no room behind the newest packet, so the oldest is dropped and the new one takes
    // its place at the start of the storage.
    EXPECT_EQ(rtsp_packet_queue_push(&q, big.data(), big.size()), 1);
    EXPECT_EQ(q.count, 8u);

    // Refused sizes change nothing in the queue and do not count as drops, so `before` can be read
    // after them.
    EXPECT_EQ(rtsp_packet_queue_push(&q, big.data(), 0), -1);
    EXPECT_EQ(rtsp_packet_queue_push(&q, big.data(), RTSP_MAX_PACKET + 1), -1);
    const uint32_t before = q.dropped;
    // Removing the packet lets the next pop go on with the following one instead of failing on the
    // same packet again.
    EXPECT_EQ(rtsp_packet_queue_pop(&q, buf, 100), -1);  // too small: that packet is dropped
    EXPECT_EQ(q.dropped, before + 1);
    rtsp_packet_queue_free(&q);
}

TEST(RtspPacketQueue, WrappingKeepsEveryPacketIntactAgainstAModel) {
    rtsp_packet_queue_t q;
    ASSERT_EQ(rtsp_packet_queue_init(&q), 0);
    // A fixed seed repeats the same steps on each run, so a failing step number can be reproduced.
    std::mt19937 rng(5);
    std::deque<std::string> model;
    std::vector<char> buf(RTSP_MAX_PACKET);
    for (int step = 0; step < 20000; ++step) {
        // About two pushes for each pop keep the queue under pressure, so that drops and wraps
        // occur.
        if (rng() % 3 != 0) {
            // Sizes start at 1 because push refuses 0. Small packets use up the slots first (32 of
            // 600 bytes are only 19200), while the large ones use up the bytes.
            const size_t size = 1 + rng() % (rng() % 4 == 0 ? RTSP_MAX_PACKET : 600);
            std::string p(size, '\0');
            for (char &ch : p) ch = static_cast<char>(rng());
            const int dropped = rtsp_packet_queue_push(&q, p.data(), p.size());
            ASSERT_GE(dropped, 0);
            // One large packet can push out several small ones. The model loses them before it
            // gains the new packet, in the same order as the queue.
            for (int i = 0; i < dropped; ++i) model.pop_front();
            model.push_back(p);
        } else {
            // The buffer holds the largest packet, so a pop cannot fail for lack of room.
            const int n = rtsp_packet_queue_pop(&q, buf.data(), buf.size());
            if (model.empty()) {
                ASSERT_EQ(n, 0);
                continue;
            }
            ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(n)), model.front()) << step;
            model.pop_front();
        }
        // Checked after each push and each successful pop, so a lost or doubled packet shows at
        // the step that caused it.
        ASSERT_EQ(q.count, model.size());
        ASSERT_LE(q.count, static_cast<unsigned int>(RTSP_QUEUE_PACKETS));
    }
    rtsp_packet_queue_free(&q);
}

}  // namespace
