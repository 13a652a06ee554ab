// The driver of the packetizer unit tests (see packetizer_fixture.h).
#include "support/packetizer_fixture.h"

#include <string>

namespace zmr_test {

using zmr_rtp_test::rtp_packet;

// Builds the packet lists a test expects and checks them against what arrives over loopback UDP.
// SetUp points the session at the receiver and starts it playing; the test then sends a frame and
// hands its list, put together with cat, join and fragments, to expect_packets. That reads the
// datagrams through received, which also reports surplus ones, so leftovers of one frame are not
// taken for the next.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<expected_packet> join(std::initializer_list<std::vector<expected_packet>> parts) {
    std::vector<expected_packet> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// For a 10-byte unit with offset 2 and sizes {5, 3}, the first packet is header(true, false) plus
// bytes 2 to 6, the second header(false, true) plus bytes 7 to 9, and offset ends at 10, the
// unit's size.
std::vector<expected_packet> fragments(const bytes &u, size_t offset, std::initializer_list<size_t> sizes,
                                       bool marker_on_last, const std::function<bytes(bool first, bool last)> &header) {
    std::vector<expected_packet> out;
    size_t i = 0;
    for (size_t len : sizes) {
        const bool first = i == 0, last = i + 1 == sizes.size();
        bytes p = header(first, last);
        p.insert(p.end(), u.begin() + static_cast<long>(offset), u.begin() + static_cast<long>(offset + len));
        out.push_back({last && marker_on_last, p});
        offset += len;
        ++i;
    }
    EXPECT_EQ(offset, u.size()) << "the fragments do not cover the unit";
    return out;
}

packetizer_fixture::packetizer_fixture(const char *path, uint16_t first_seq, uint32_t ssrc, uint32_t frame_time)
    : path_(path), first_seq_(first_seq), ssrc_(ssrc), frame_time_(frame_time), session(&media[0], ssrc) {}

void packetizer_fixture::SetUp() {
    media[0] = zmr_rtp_test::make_media(96);
    // Must follow the make_media assignment, which replaces the whole track, sequence number
    // included.
    media[0].data.seq = first_seq_;
    url.url = const_cast<char *>(path_);
    url.media = media;
    url.media_count = 3;
    session.use_udp(rx.endpoint);
    session.play();
}

std::vector<rtp_packet> packetizer_fixture::received(size_t n, const zmr_rtp_test::udp_receiver &from) {
    std::vector<rtp_packet> out;
    for (size_t i = 0; i < n; ++i) {
        const bytes b = from.next();
        // An empty read ends the loop early; the short list then fails the size check in
        // expect_packets.
        if (b.empty()) break;
        out.push_back(zmr_rtp_test::parse(b));
    }
    EXPECT_EQ(from.pending(), 0) << "more datagrams than expected";
    return out;
}

void packetizer_fixture::expect_packets(const std::vector<expected_packet> &expected, uint16_t seq0) {
    const std::vector<rtp_packet> got = received(expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(got[i].b0, 0x80);
        EXPECT_EQ(got[i].pt, 96);
        // The cast wraps as 16-bit sequence numbers do: with seq0 65535 the first packet is
        // expected to carry 0.
        EXPECT_EQ(got[i].seq, static_cast<uint16_t>(seq0 + 1 + i));
        EXPECT_EQ(got[i].ts, frame_time_);
        EXPECT_EQ(got[i].ssrc, ssrc_);
        EXPECT_EQ(got[i].marker, expected[i].marker);
        EXPECT_EQ(got[i].payload, expected[i].payload);
    }
}

}  // namespace zmr_test
