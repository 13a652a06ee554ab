// Inputs found by fuzzing the RTSP server's parsers (fuzz/), each reduced to the smallest case
// that goes wrong. A case whose fault is still open is DISABLED_ with the reason; its input is
// kept in fuzz/open/<target>/ until the fault is mended.
#include <string.h>

#include <gtest/gtest.h>

#include "rtsp/rtsp_trace.h"

namespace {

// The trace of a request whose last line has no CR or LF (a body such as "position", or a
// text cut by the receive buffer) used to copy that line's missing line end from a null
// pointer (memcpy(out, nullptr, 0)), which UndefinedBehaviorSanitizer stops at.
TEST(RtspFuzzCases, TraceOfTextWithoutFinalLineEnd) {
    const char *const texts[] = {
        "GET_PARAMETER rtsp://127.0.0.1/ch0 RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 8\r\n\r\nposition",
        "OPTIONS",
    };
    for (const char *text : texts) {
        char out[256];
        EXPECT_STREQ(rtsp_mask_credentials(text, out, sizeof out), text);
    }
}

}  // namespace
