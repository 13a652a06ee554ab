// Interleaved viewers for the fan-out tests: PLAY of one track over RTSP or RTSPS, and the
// bookkeeping of the "$" frames that arrive (sequence breaks, gaps between arrivals, and on
// request the RTP payloads themselves).
#ifndef ZMR_TESTS_SUPPORT_FANOUT_VIEWERS_H
#define ZMR_TESTS_SUPPORT_FANOUT_VIEWERS_H

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zmr_test {

// What one viewer received so far.
struct stream_tally {
    std::string in;  // bytes received and not yet taken as whole frames
    bool have_seq = false;
    uint16_t last_seq = 0;
    int packets = 0;
    int breaks = 0;
    std::chrono::steady_clock::time_point last_arrival{};
    std::chrono::steady_clock::duration max_gap{};
    // With keep_payloads, the RTP payload of every packet of channel 0, in arrival order.
    bool keep_payloads = false;
    std::vector<std::string> payloads;
};

bool reply_ok(const std::optional<std::string> &reply);

// DESCRIBE, interleaved SETUP (channels 0-1) and PLAY of `url`'s first track, through any
// client with exchange(request); false when any is refused.
template <class Client>
bool play_interleaved(Client &c, const std::string &url) {
    if (!reply_ok(c.exchange("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"))) return false;
    const auto setup = c.exchange("SETUP " + url +
                                  "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    if (!reply_ok(setup)) return false;
    const size_t at = setup->find("Session: ");
    if (at == std::string::npos) return false;
    const std::string id = setup->substr(at + 9, setup->find_first_of(";\r", at) - at - 9);
    return reply_ok(c.exchange("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n"));
}

// Takes the whole "$" frames of v.in: channel 0's RTP packets are counted (and kept with
// keep_payloads), sequence breaks noted, the bytes consumed removed. Returns the packets taken.
int take_frames(stream_tally &v);

// Notes an arrival of packets at `now` for the gap statistics, counted from `counted_from`.
void note_arrival(stream_tally &v, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point counted_from);

}  // namespace zmr_test

#endif
