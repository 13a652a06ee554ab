// Fuzz target of the H.265 packetizer: the input is one frame pushed on a channel's video track,
// sent through the real RTP fan-out to one UDP session on loopback. The datagrams are read back
// and reassembled (single NAL unit packets, aggregation packets, fragmentation units; RFC 7798
// 4.4.1 to 4.4.3 without DONL), and the units must be exactly those a byte-by-byte search of the
// frame gives under the same limits; a frame with a unit the payload format cannot carry is
// refused whole; sequence numbers run on by one, every packet carries the frame's timestamp,
// only the last the marker; a waiting session gets the frame only when it holds an IRAP picture.
//
// Input: two bytes of settings, then the frame.
//   byte 0  bits 0-4 search_max_frames (0 to 31); bit 7 the session waits for a key frame
//   byte 1  search_max_size = byte * 64 (0: no size limit)
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/rtp_sessions.h"
#include "fuzz_support.h"
#include "media/h265_rtp.h"

namespace {

using zmr_fuzz::check;
using bytes = std::string;
using packet = zmr_fuzz::rtp_packet;

constexpr size_t max_frame = 64 * 1024;
constexpr uint32_t frame_time = 0x01020304;
constexpr uint32_t test_ssrc = 0x0BADCAFE;

zmr_fuzz::packet_channel *ch = nullptr;

unsigned type_of(const bytes &u) { return (static_cast<uint8_t>(u[0]) >> 1) & 0x3F; }
unsigned layer_of(const bytes &u) { return (static_cast<uint8_t>(u[0]) & 1u) << 5 | static_cast<uint8_t>(u[1]) >> 3; }
unsigned tid_of(const bytes &u) { return static_cast<uint8_t>(u[1]) & 7u; }

bool carried(const bytes &u) {
    if (u.size() < 2) return false;
    const unsigned t = type_of(u);
    return (static_cast<uint8_t>(u[0]) & 0x80) == 0 && tid_of(u) != 0 && t != 48 && t != 49 && t != 50;
}

void check_reassembly(const std::vector<packet> &packets, const std::vector<bytes> &units) {
    size_t u = 0;
    bytes fu;
    bool in_fu = false;
    for (const packet &p : packets) {
        const bytes &pl = p.payload;
        check(pl.size() >= 2, "payload shorter than its header");
        check((static_cast<uint8_t>(pl[0]) & 0x80) == 0, "payload header with F set");
        const unsigned type = type_of(pl);
        if (type == 49) {
            check(pl.size() >= 4, "fragmentation unit without data");
            const uint8_t h = static_cast<uint8_t>(pl[2]);
            const bool start = (h & 0x80) != 0, end = (h & 0x40) != 0;
            check(!(start && end), "fragment both first and last");
            check(start != in_fu, "start bit out of place");
            if (start) {
                check(u < units.size(), "more units than the frame holds");
                const bytes &want = units[u];
                check(layer_of(pl) == layer_of(want) && tid_of(pl) == tid_of(want), "layer or temporal id changed");
                fu = want.substr(0, 2);
                check(static_cast<unsigned>(h & 0x3F) == type_of(want), "FuType is not the unit's type");
            }
            fu.append(pl, 3, bytes::npos);
            in_fu = !end;
            if (end) {
                check(fu == units[u], "fragmentation reassembly differs from the unit");
                ++u;
            }
            continue;
        }
        check(!in_fu, "fragmented unit interrupted");
        if (type == 48) {
            size_t at = 2;
            unsigned count = 0, layer = 63, tid = 7;
            while (at < pl.size()) {
                check(at + 2 <= pl.size(), "aggregate size field cut");
                const size_t n = static_cast<uint8_t>(pl[at]) << 8 | static_cast<uint8_t>(pl[at + 1]);
                at += 2;
                check(n >= 2 && at + n <= pl.size(), "aggregated unit past the packet");
                check(u < units.size() && pl.compare(at, n, units[u]) == 0, "aggregated unit differs");
                layer = std::min(layer, layer_of(units[u]));
                tid = std::min(tid, tid_of(units[u]));
                ++u;
                ++count;
                at += n;
            }
            check(count >= 2, "aggregate of fewer than two units");
            check(layer_of(pl) == layer && tid_of(pl) == tid, "aggregate header without the lowest ids");
            continue;
        }
        check(u < units.size() && pl == units[u], "single packet is not the frame's next unit");
        ++u;
    }
    check(!in_fu, "fragmented unit without its last fragment");
    check(u == units.size(), "units of the frame not sent");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::quiet_logs();
    rtp_sessions_registry_init();
    ch = new zmr_fuzz::packet_channel(0, 96, 90000, test_ssrc);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const unsigned int max_frames = data[0] & 31;
    const bool waiting = (data[0] & 0x80) != 0;
    const size_t max_size = static_cast<size_t>(data[1]) * 64;
    const bytes frame(reinterpret_cast<const char *>(data + 2), std::min(size - 2, max_frame));
    ch->data.search_max_size = max_size;
    ch->data.search_max_frames = max_frames;
    ch->set_waiting(waiting);
    const zmr_fuzz::packet_channel::sent_frame sent = ch->send(zm_send_h265, frame, frame_time, 512, 0);
    const std::vector<packet> &packets = sent.packets;

    std::vector<bytes> units;
    const bool found = zmr_fuzz::annexb_units(frame, max_size, max_frames, &units);
    const bool all_carried = std::all_of(units.begin(), units.end(), carried);
    if (!found || !all_carried) {
        check(sent.rc == -1 && sent.err == (found ? EBADMSG : EINVAL), "refusal without its errno");
        check(packets.empty() && sent.numbered == 0, "a refused frame sent packets");
        return 0;
    }
    check(sent.rc == 0, "a frame of valid units refused");
    check(sent.numbered > 0, "an accepted frame sent nothing");
    const bool key = std::any_of(units.begin(), units.end(), [](const bytes &u) {
        return type_of(u) >= 16 && type_of(u) <= 21;
    });
    if (waiting && !key) {
        check(packets.empty(), "a waiting session got a frame without an IRAP picture");
        return 0;
    }
    zmr_fuzz::check_frame_packets(sent, frame_time, 96, test_ssrc, ZM_H265_MAX_PAYLOAD);
    check_reassembly(packets, units);
    return 0;
}
