// Fuzz target of the MJPEG packetizers: the input is one frame pushed on an MJPEG channel's
// video track through the real RTP fan-out to one UDP session on loopback, for the sender the
// first byte picks. Whole frames go as they are; chip-variant inputs may instead be the input's
// bytes written over a valid chip header, so that the header parse meets damaged segments. The
// datagrams are read back and checked against RFC 2435: every packet carries the channel's
// main header with the offset of its fragment, the fragments cover the scan data in order, the
// restart marker header is there exactly when the type promises it, the first packet of a chip
// frame carries 128 bytes of tables (those the parse found), and only the last has the marker.
//
// Input: two bytes of settings, then the frame (or the header damage).
//   byte 0  bits 0-1 sender (0 generic, 1 DM36x, 2 ASC885x, 3 DM36x without restart interval);
//           bit 2 key frame; bit 3 the session waits for a key frame; bit 4 the input is written
//           over a valid chip header (at the offset of byte 1 times 3) instead of being the frame
//   byte 1  offset of the damage (chip headers), or the type-specific value
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "media/mjpeg.h"
#include "core/rtp_sessions.h"

namespace {

using zmr_fuzz::check;
using zmr_fuzz::packet_channel;
using packet = zmr_fuzz::rtp_packet;
using bytes = std::string;

constexpr size_t max_frame = 64 * 1024;
constexpr uint32_t frame_time = 0x0A0B0C0D;
constexpr uint32_t test_ssrc = 0x0FEEDBAC;

packet_channel *ch = nullptr;

void put16(bytes &b, size_t at, unsigned int v) {
    b[at] = static_cast<char>(v >> 8);
    b[at + 1] = static_cast<char>(v & 0xFF);
}

// A valid chip header of the given layout: the markers where each encoder writes them, both
// tables in one DQT, and a DRI with interval 4 for the DM36x.
bytes chip_header(bool dm36x) {
    const size_t size = dm36x ? MJPEG_DM36X_HEADER : MJPEG_ASC885X_HEADER;
    bytes h(size, '\x11');
    const size_t dqt = dm36x ? 20 : 2;
    h[0] = '\xFF';
    h[1] = '\xD8';
    if (dm36x) {
        h[2] = '\xFF';
        h[3] = '\xE0';
        put16(h, 4, 16);
    }
    h[dqt] = '\xFF';
    h[dqt + 1] = '\xDB';
    put16(h, dqt + 2, 132);
    h[dqt + 4] = 0;
    h[dqt + 69] = 1;
    const size_t dht = dqt + 134;
    h[dht] = '\xFF';
    h[dht + 1] = '\xC4';
    put16(h, dht + 2, 418);
    const size_t sof0 = dht + 420;
    h[sof0] = '\xFF';
    h[sof0 + 1] = '\xC0';
    put16(h, sof0 + 2, 17);
    size_t sos = sof0 + 19;
    if (dm36x) {
        h[sos] = '\xFF';
        h[sos + 1] = '\xDD';
        put16(h, sos + 2, 4);
        put16(h, sos + 4, 4);
        sos += 6;
    }
    h[sos] = '\xFF';
    h[sos + 1] = '\xDA';
    put16(h, sos + 2, 12);
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::quiet_logs();
    rtp_sessions_registry_init();
    ch = new packet_channel(0, 26, 90000, test_ssrc);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const unsigned int variant = data[0] & 3;
    const bool key = (data[0] & 4) != 0;
    const bool waiting = (data[0] & 8) != 0;
    const bool damage = (data[0] & 16) != 0 && variant != 0;
    const bytes input(reinterpret_cast<const char *>(data + 2), std::min(size - 2, max_frame));
    const bool dm36x = variant == 1 || variant == 3;

    bytes frame = input;
    if (damage) {
        frame = chip_header(dm36x) + bytes(100, '\x42');
        if (variant == 3) put16(frame, 593 + 4, 0);
        const size_t at = std::min<size_t>(data[1] * 3u, frame.size());
        frame.replace(at, std::min(input.size(), frame.size() - at), input.substr(0, frame.size() - at));
    }
    const unsigned int type = dm36x ? 65 : 1;
    const unsigned int q = variant == 0 ? 80 : 255;
    ch->data.jpeg_type = type;
    ch->data.jpeg_quantization = q;
    ch->data.jpeg_type_specific = damage ? 0 : data[1];
    ch->data.jpeg_width = 640;
    ch->data.jpeg_height = 480;
    ch->set_waiting(waiting);
    const zm_send_t sender = zm_mjpeg_sender(type, q);
    check(zm_mjpeg_check(640, 480, type, q) == 0, "the target's channel values are valid");

    // What the parse says, on its own copy: the sender must agree with it.
    mjpeg_chip_header_t parsed{};
    const char *why = nullptr;
    const auto *f = reinterpret_cast<const uint8_t *>(frame.data());
    int parse_rc = 0;
    size_t header = 0;
    if (variant != 0) {
        header = dm36x ? MJPEG_DM36X_HEADER : MJPEG_ASC885X_HEADER;
        parse_rc = dm36x ? mjpeg_parse_dm36x(f, frame.size(), &parsed, &why)
                         : mjpeg_parse_asc885x(f, frame.size(), &parsed, &why);
        check(parse_rc == 0 || why != nullptr, "a refused header has a reason");
    }

    const packet_channel::sent_frame sent = ch->send(sender, frame, frame_time, 512, key ? 1 : 0);
    const std::vector<packet> &packets = sent.packets;

    const bool accepted = variant == 0 ? !frame.empty() : parse_rc == 0;
    check(sent.rc == (accepted ? 0 : -1), "frame accepted or refused against its header");
    if (!accepted) {
        check(packets.empty() && sent.numbered == 0, "a refused frame sent packets");
        return 0;
    }
    check(sent.numbered > 0, "an accepted frame sent nothing");
    if (waiting && variant == 0 && !key) {
        check(packets.empty(), "a waiting session got a frame that is no key frame");
        return 0;
    }
    zmr_fuzz::check_frame_packets(sent, frame_time, 26, test_ssrc, 1420);

    const bool restart = dm36x && parsed.restart_interval != 0;
    const unsigned int sent_type = dm36x && !restart ? 1 : type;
    const bytes scan = frame.substr(header);
    size_t offset = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const packet &p = packets[i];
        const bytes &pl = p.payload;
        check(pl.size() > 8, "payload without its main JPEG header");
        const auto *b = reinterpret_cast<const uint8_t *>(pl.data());
        const size_t off = static_cast<size_t>(b[1]) << 16 | static_cast<size_t>(b[2]) << 8 | b[3];
        check(off == offset, "fragment offset is not the bytes sent before");
        check(b[0] == ch->data.jpeg_type_specific && b[4] == sent_type && b[5] == q && b[6] == 80 && b[7] == 60,
              "main JPEG header");
        size_t at = 8;
        if (restart) {
            check(pl.size() > 12 && (b[8] << 8 | b[9]) == parsed.restart_interval && b[10] == 0xFF && b[11] == 0xFF,
                  "restart marker header");
            at = 12;
        }
        if (i == 0 && variant != 0) {
            check(pl.size() > at + 132 && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 0 && b[at + 3] == 128,
                  "quantization table header");
            check(memcmp(b + at + 4, parsed.luma, 64) == 0 && memcmp(b + at + 68, parsed.chroma, 64) == 0,
                  "tables differ from the header's");
            at += 132;
        }
        check(pl.compare(at, bytes::npos, scan, offset, pl.size() - at) == 0, "fragment differs from the scan data");
        offset += pl.size() - at;
    }
    check(offset == scan.size(), "fragments do not cover the scan data");
    return 0;
}
