// Fuzz target of the AAC packetizer: the input is one frame pushed on an AAC channel's audio
// track through the real RTP fan-out to one UDP session on loopback. A frame whose ADTS header
// is valid (the rules of zm_aac_parse_adts, checked again here from the bytes) goes as one packet:
// AU-headers-length 16, the AU header with the access unit's size, and the frame behind its 7 or
// 9 header bytes; any other frame, and an access unit too long for one packet, sends nothing.
//
// Input: the frame. When the first byte is 'H', the rest is made a valid ADTS frame first (the
// header's length field set to the input's size), so that the packet path is reached often.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "media/aac_rtp.h"
#include "core/rtp_sessions.h"

namespace {

using zmr_fuzz::check;
using zmr_fuzz::packet_channel;
using bytes = std::string;

constexpr size_t max_frame = 8192;
constexpr uint32_t frame_time = 0x00C0FFEE;
constexpr uint32_t test_ssrc = 0x0AAC0AAC;

packet_channel *ch = nullptr;

// The header's own verdict, from the bytes: the size of the header, or 0 when refused.
size_t valid_header(const bytes &f) {
    if (f.size() < 7) return 0;
    const auto *b = reinterpret_cast<const uint8_t *>(f.data());
    if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return 0;
    const size_t header = (b[1] & 1) != 0 ? 7 : 9;
    const size_t length = static_cast<size_t>(b[3] & 3) << 11 | static_cast<size_t>(b[4]) << 3 | b[5] >> 5;
    if (f.size() < header || ((b[2] >> 2) & 15) > 12 || (b[6] & 3) != 0 || length != f.size()) return 0;
    return header;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::quiet_logs();
    rtp_sessions_registry_init();
    ch = new packet_channel(1, 97, 48000, test_ssrc);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bytes frame(reinterpret_cast<const char *>(data), std::min(size, max_frame));
    if (!frame.empty() && frame[0] == 'H' && frame.size() >= 8) {
        frame.erase(0, 1);
        const size_t n = frame.size();
        frame[0] = '\xFF';
        frame[1] = static_cast<char>(0xF0 | (frame[1] & 1));
        frame[2] = static_cast<char>((frame[2] & 0xC3) | 3 << 2);
        frame[3] = static_cast<char>((frame[3] & 0xFC) | ((n >> 11) & 3));
        frame[4] = static_cast<char>((n >> 3) & 0xFF);
        frame[5] = static_cast<char>((frame[5] & 0x1F) | (n & 7) << 5);
        frame[6] = static_cast<char>(frame[6] & 0xFC);
    }
    const size_t header = valid_header(frame);
    zm_adts_header_t adts{};
    check((zm_aac_parse_adts(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), &adts, nullptr) == 0) ==
              (header != 0),
          "ADTS verdict");

    const zmr_fuzz::packet_channel::sent_frame sent = ch->send(zm_send_aac, frame, frame_time, 64, 1, 1);
    const std::vector<zmr_fuzz::rtp_packet> &packets = sent.packets;
    const bool fits = header != 0 && frame.size() - header <= 1416;
    check(sent.rc == (fits ? 0 : -1), "frame sent or refused against its header");
    if (!fits) {
        check(packets.empty() && sent.numbered == 0, "a refused frame sent packets");
        return 0;
    }
    check(packets.size() == 1 && sent.numbered == 1, "one frame, one packet");
    const zmr_fuzz::rtp_packet &p = packets[0];
    check(p.marker && p.pt == 97 && p.ts == frame_time && p.ssrc == test_ssrc, "RTP header fields");
    const size_t au = frame.size() - header;
    const bytes section = {0, 16, static_cast<char>((au << 3) >> 8 & 0xFF), static_cast<char>((au << 3) & 0xFF)};
    check(p.payload == section + frame.substr(header), "AU header section and access unit");
    return 0;
}
