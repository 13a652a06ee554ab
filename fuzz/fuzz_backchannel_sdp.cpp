// Fuzz target of the client layer's SDP parser: the input is the text of a description (what
// the backchannel SETUP keeps, or anything a peer could make of it). The parse must stay
// within the input and within its stream table, and the owning form must agree with it.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "rtsp_client/rtsp_client.h"

using zmr_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so that a read past the end of the text is caught.
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    sdp_desc_t d;
    const int n = sdp_desc_parse_text(text.get(), size, &d);
    check(n >= -1 && n <= SDP_MAX_STREAMS, "stream count out of range");
    check(n < 0 || n == d.stream_count, "result differs from the stream count");
    for (int i = 0; i < (n > 0 ? n : 0); ++i) {
        const sdp_stream_t &s = d.stream[i];
        check(memchr(s.media, 0, sizeof s.media) != nullptr, "media without its terminator");
        check(memchr(s.encoding, 0, sizeof s.encoding) != nullptr, "encoding without its terminator");
        check(memchr(s.control, 0, sizeof s.control) != nullptr, "control without its terminator");
        check(s.port >= 0 && s.port <= 65535, "port out of range");
        check(s.payload_type >= -1 && s.payload_type <= 127, "payload type out of range");
        check(s.sub_type == RTSP_SUBTYPE_UNKNOWN || s.sub_type == RTSP_SUBTYPE_AAC || s.sub_type == RTSP_SUBTYPE_G711,
              "unknown format code");
    }
    // The terminated form parses the text up to its first NUL.
    text[size] = '\0';
    psdp_desc_t owned = sdp_desc_parse(text.get());
    const size_t len = strlen(text.get());
    if (owned != nullptr) {
        sdp_desc_t again;
        check(sdp_desc_parse_text(text.get(), len, &again) == owned->stream_count, "owned parse differs");
        sdp_desc_free(owned);
    } else {
        check(len > SDP_MAX_TEXT, "a text within the limit was refused");
    }
    return 0;
}
