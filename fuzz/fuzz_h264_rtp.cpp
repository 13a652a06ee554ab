// Fuzz target of the H.264 packetizer: the input is one frame pushed on a channel's video track,
// sent through the real RTP fan-out to one UDP session on loopback. The datagrams are read back
// and reassembled (single NAL unit, STAP-A, FU-A; RFC 6184 5.6 to 5.8), and the units must be
// exactly those a plain byte-by-byte search of the frame for 3- and 4-byte start codes gives
// under the same limits; sequence
// numbers run on by one, every packet carries the frame's timestamp, only the last the marker.
//
// Input: three bytes of settings, then the frame.
//   byte 0  bit 0 key frame; bit 1 dummy FU-A mode (ZMR_H264_DUMMY_FUA); bits 2-6
//           search_max_frames (0 to 31); bit 7 the session waits for a key frame
//   byte 1  bit 7 set: search_max_size = (bits 0-6) * 256 + byte 2; clear: no size limit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"
#include "fuzz_support.h"
#include "media/h264_rtp.h"
#include "net/socket.h"
#include "runtime/guards.h"

namespace {

using zmr_fuzz::check;
using bytes = std::string;

constexpr size_t max_frame = 64 * 1024;
constexpr uint32_t frame_time = 0x01020304;
constexpr uint32_t test_ssrc = 0x0BADCAFE;

using zmr_fuzz::packet_channel;
using packet = zmr_fuzz::rtp_packet;

packet_channel *ch = nullptr;

// The units of the frame (each from its header byte on); false when the frame is refused.
bool expected_units(const bytes &frame, size_t max_size, unsigned int max_frames, std::vector<bytes> *units) {
    return frame.size() > 4 && zmr_fuzz::annexb_units(frame, max_size, max_frames, units);
}

// Reassembles the payloads against the expected units, in order.
void check_reassembly(const std::vector<packet> &packets, const std::vector<bytes> &units) {
    size_t u = 0;
    bytes fu;  // the FU-A unit being reassembled
    bool in_fu = false;
    for (const packet &p : packets) {
        const bytes &pl = p.payload;
        check(!pl.empty(), "empty RTP payload");
        const uint8_t type = static_cast<uint8_t>(pl[0]) & 0x1F;
        if (!in_fu && u < units.size() && pl == units[u]) {
            ++u;  // single NAL unit packet
            continue;
        }
        if (type == 28) {
            check(pl.size() >= 2, "FU-A without its header");
            const uint8_t ind = static_cast<uint8_t>(pl[0]);
            const uint8_t hdr = static_cast<uint8_t>(pl[1]);
            const bool start = (hdr & 0x80) != 0;
            const bool end = (hdr & 0x40) != 0;
            check((hdr & 0x20) == 0, "FU-A reserved bit set");
            check(!(start && end), "FU-A fragment both first and last");
            check(start != in_fu, "FU-A start bit out of place");
            if (start) fu.assign(1, static_cast<char>((ind & 0x60) | (hdr & 0x1F)));
            fu.append(pl, 2, bytes::npos);
            in_fu = !end;
            if (end) {
                check(u < units.size(), "more units than the frame holds");
                // The FU indicator carries no F bit of the unit.
                bytes want = units[u];
                want[0] = static_cast<char>(want[0] & 0x7F);
                check(fu == want, "FU-A reassembly differs from the unit");
                ++u;
            }
            continue;
        }
        check(!in_fu, "FU-A unit interrupted");
        check(type == 24, "payload is no unit, STAP-A or FU-A of the frame");
        uint8_t nri = 0;
        size_t at = 1;
        int count = 0;
        while (at < pl.size()) {
            check(at + 2 <= pl.size(), "STAP-A size field cut");
            const size_t n = static_cast<uint8_t>(pl[at]) << 8 | static_cast<uint8_t>(pl[at + 1]);
            at += 2;
            check(n > 0 && at + n <= pl.size(), "STAP-A unit size past the packet");
            check(u < units.size() && pl.compare(at, n, units[u]) == 0, "STAP-A unit differs from the frame's");
            nri = std::max<uint8_t>(nri, static_cast<uint8_t>(units[u][0]) & 0x60);
            ++u;
            ++count;
            at += n;
        }
        check(count >= 2, "STAP-A of fewer than two units");
        check((static_cast<uint8_t>(pl[0]) & 0xE0) == nri, "STAP-A header without the highest NRI");
    }
    check(!in_fu, "FU-A unit without its last fragment");
    check(u == units.size(), "units of the frame not sent");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::quiet_logs();
    rtp_sessions_registry_init();
    ch = new packet_channel(0, 96, 90000, test_ssrc);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const bool key = (data[0] & 1) != 0;
    const bool dummy = (data[0] & 2) != 0;
    const unsigned int max_frames = (data[0] >> 2) & 31;
    const bool waiting = (data[0] & 0x80) != 0;
    const size_t max_size = (data[1] & 0x80) != 0 ? (static_cast<size_t>(data[1] & 0x7F) << 8 | data[2]) : 0;
    const bytes frame(reinterpret_cast<const char *>(data + 3), std::min(size - 3, max_frame));

    if (dummy)
        setenv("ZMR_H264_DUMMY_FUA", "1", 1);
    else
        unsetenv("ZMR_H264_DUMMY_FUA");
    h264_rtp_reset_dummy_fua();
    ch->data.search_max_size = max_size;
    ch->data.search_max_frames = max_frames;
    ch->set_waiting(waiting);
    const zmr_fuzz::packet_channel::sent_frame sent = ch->send(zm_send_h264, frame, frame_time, 512, key ? 1 : 0);
    const std::vector<packet> &packets = sent.packets;

    std::vector<bytes> units;
    bool accepted;
    if (dummy) {
        accepted = frame.size() > 4;
        units.push_back(bytes(1, '\0') + frame.substr(std::min<size_t>(1, frame.size())));
    } else {
        accepted = expected_units(frame, max_size, max_frames, &units);
    }
    check(sent.rc == (accepted ? 0 : -1), "frame accepted or refused against the search rules");
    if (!accepted) {
        check(packets.empty() && sent.numbered == 0, "a refused frame sent packets");
        return 0;
    }
    check(sent.numbered > 0, "an accepted frame sent nothing");
    if (waiting && !key) {
        check(packets.empty(), "a waiting session got a frame that is no key frame");
        return 0;
    }
    zmr_fuzz::check_frame_packets(sent, frame_time, 96, test_ssrc, 1420);
    if (dummy) {
        for (const packet &p : packets)
            check(p.payload.size() >= 2 && p.payload[0] == 28 && (p.payload[1] & 0x1F) == 0,
                  "dummy FU-A headers carry type 0 and NRI 0");
    }
    check_reassembly(packets, units);
    return 0;
}
