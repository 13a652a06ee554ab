// Inputs found by fuzzing the RTSP server's parsers (fuzz/), each reduced to the smallest case
// that goes wrong. A case whose fault is still open is DISABLED_ with the reason; its input is
// kept in fuzz/open/<target>/ until the fault is mended.
#include <string.h>

#include <gtest/gtest.h>

#include "rtsp/rtsp_trace.h"

namespace {

// Open fault: the trace of a request whose last line has no CR or LF (a body such as
// "position", or a text cut by the receive buffer) copies that line's missing line end from a
// null pointer: memcpy(out, nullptr, 0) in rtsp_mask_credentials, undefined behaviour that
// UndefinedBehaviorSanitizer stops at (every request is traced before it is handled). Run it
// under -DZMR_SANITIZE=address, or replay the input with ZMR_FUZZ_OPEN_FAULTS=1
// fuzz_rtsp_request_replay fuzz/open/rtsp_request. Once mended: enable it, move the input into
// fuzz/seeds/rtsp_request/ and drop the work-around in fuzz/fuzz_rtsp_request.cpp.
TEST(RtspFuzzCases, DISABLED_TraceOfTextWithoutFinalLineEnd) {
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
