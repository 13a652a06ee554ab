// Fuzz target of the client layer's RTP header parser: the input is one datagram or
// interleaved frame as a talking client sends it. An accepted header's payload lies within the
// packet and behind the fixed header, CSRC list and extension.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "rtsp_client/rtsp_client.h"

using zmr_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) memcpy(packet.get(), data, size);
    rtp_header_info_t h;
    if (rtp_parse_header(packet.get(), size, &h) != 0) return 0;
    check(h.version == 2, "accepted a version other than 2");
    const size_t header = 12 + 4u * h.csrc_count + (h.extension ? 4 + 4u * h.extension_words : 0);
    check(h.payload_offset == header, "payload offset is not behind the header");
    check(h.payload_offset + h.payload_size <= size, "payload runs past the packet");
    check(h.padding || h.payload_offset + h.payload_size == size, "payload shorter than the packet without padding");
    check(!h.padding || size - (h.payload_offset + h.payload_size) == packet[size - 1], "padding miscounted");
    return 0;
}
