// Interleaved viewers for the fan-out tests (see fanout_viewers.h).
#include "support/fanout_viewers.h"

#include <algorithm>

namespace zmr_test {

// Keeps the tally of one interleaved viewer: the caller appends received bytes to its buffer,
// take_frames consumes what is complete, and note_arrival measures the pauses between arrivals.
bool reply_ok(const std::optional<std::string> &reply) { return reply && reply->rfind("RTSP/1.0 200 OK", 0) == 0; }

int take_frames(stream_tally &v) {
    size_t pos = 0;
    int taken = 0;
    // An incomplete frame stays in the buffer until a later call finds the rest.
    while (v.in.size() - pos >= 4) {
        if (v.in[pos] != '$') {  // a text message (none is expected): skip to its end
            const size_t end = v.in.find("\r\n\r\n", pos);
            if (end == std::string::npos) break;
            pos = end + 4;
            continue;
        }
        const size_t len = static_cast<size_t>(static_cast<unsigned char>(v.in[pos + 2]) << 8 |
                                               static_cast<unsigned char>(v.in[pos + 3]));
        if (v.in.size() - pos < 4 + len) break;
        // Bytes 0-3 are the interleaved header, so the RTP sequence number sits at 6 and 7;
        // shorter frames and other channels are skipped whole.
        if (v.in[pos + 1] == 0 && len >= 12) {
            const uint16_t seq = static_cast<uint16_t>(static_cast<unsigned char>(v.in[pos + 6]) << 8 |
                                                       static_cast<unsigned char>(v.in[pos + 7]));
            // The cast wraps at 16 bits, so 0 after 65535 is no break.
            if (v.have_seq && seq != static_cast<uint16_t>(v.last_seq + 1)) ++v.breaks;
            v.have_seq = true;
            v.last_seq = seq;
            ++v.packets;
            ++taken;
            if (v.keep_payloads) v.payloads.emplace_back(v.in, pos + 4 + 12, len - 12);
        }
        pos += 4 + len;
    }
    v.in.erase(0, pos);
    return taken;
}

void note_arrival(stream_tally &v, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point counted_from) {
    // A zero time stamp means nothing has arrived yet, so the first arrival yields no gap.
    if (now >= counted_from && v.last_arrival.time_since_epoch().count() != 0)
        v.max_gap = std::max(v.max_gap, now - v.last_arrival);
    v.last_arrival = now;
}

}  // namespace zmr_test
