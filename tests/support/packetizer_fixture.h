// The driver of the packetizer unit tests: a channel's three tracks with one playing UDP
// session on the video track, the datagrams read back from a loopback receiver and compared
// one by one with the packets a test expects.
#ifndef ZMR_TESTS_SUPPORT_PACKETIZER_FIXTURE_H
#define ZMR_TESTS_SUPPORT_PACKETIZER_FIXTURE_H

#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"
#include "rtp/rtp_test_util.h"

namespace zmr_test {

using zmr_rtp_test::bytes;

// The byte strings one after the other.
bytes cat(std::initializer_list<bytes> parts);

// One packet a frame should give: its marker and its payload.
struct expected_packet {
    bool marker;
    bytes payload;
};

// The packet lists one after the other.
std::vector<expected_packet> join(std::initializer_list<std::vector<expected_packet>> parts);

// The fragmentation packets of unit `u`: its bytes from `offset` on cut into fragments of the
// given sizes, each payload header(first, last) and then the fragment; the marker on the last
// packet when marker_on_last. The fragments must cover the unit.
std::vector<expected_packet> fragments(const bytes &u, size_t offset, std::initializer_list<size_t> sizes,
                                       bool marker_on_last, const std::function<bytes(bool first, bool last)> &header);

// A channel whose video track (payload type 96) has one playing UDP session, SSRC `ssrc`, sending
// to `rx`; the track's first packet is numbered first_seq + 1. The session waits for a key frame
// as SETUP leaves it.
class packetizer_fixture : public ::testing::Test {
protected:
    packetizer_fixture(const char *path, uint16_t first_seq, uint32_t ssrc, uint32_t frame_time);
    void SetUp() override;

    // The next n datagrams from `from`. Loopback delivers a datagram before its send returns,
    // so once they are read nothing else may be pending.
    std::vector<zmr_rtp_test::rtp_packet> received(size_t n, const zmr_rtp_test::udp_receiver &from);
    std::vector<zmr_rtp_test::rtp_packet> received(size_t n) { return received(n, rx); }

    // The next datagrams at `rx` are the expected packets of one frame: version 2 without
    // padding, extension or CSRC, payload type 96, sequence numbers from seq0 + 1 on, the
    // frame's timestamp and the session's SSRC, with the expected markers and payloads.
    void expect_packets(const std::vector<expected_packet> &expected, uint16_t seq0);

    const char *const path_;
    const uint16_t first_seq_;
    const uint32_t ssrc_;
    const uint32_t frame_time_;
    rtp_media_t media[3] = {};
    rtsp_url_t url{};
    zm_url_data_t data{};
    zmr_rtp_test::udp_receiver rx;
    zmr_rtp_test::rtp_session_fixture session;
};

}  // namespace zmr_test

#endif
