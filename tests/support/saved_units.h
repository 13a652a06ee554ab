// What a third-party client saved of a stream, compared unit for unit with what the host
// pushed: the round trip of the interop tests; and what ffmpeg's framecrc output says.
#ifndef ZMR_TESTS_SUPPORT_SAVED_UNITS_H
#define ZMR_TESTS_SUPPORT_SAVED_UNITS_H

#include <stddef.h>

#include <vector>

#include "support/h264_clip.h"
#include "support/process.h"

namespace zmr_test {

// What ffmpeg saves of the first video track of `url` over `transport` ("udp", "tcp",
// "http") in `seconds`, copied into a raw stream of `format` ("h264", "hevc"): its units, and
// ffmpeg's result in *result. With `from_join`, what comes before the first key frame is kept
// too (-copyinkf; without it ffmpeg itself drops it). Killed after timeout_seconds. The stream
// is saved at `path`, or in a scratch file of its own when that is empty.
std::vector<bytes> ffmpeg_saved_units(const std::string &url, const std::string &transport, int seconds,
                                      const std::string &format, bool from_join, int timeout_seconds,
                                      process_result *result, const std::string &path = "");

// Expects got[from_got...] to be the units the host pushed in a loop from pushed[from_pushed]
// on, the last saved one possibly cut short where the client stopped reading; type_of names a
// unit's type in the failure message. Stops at the first unit that differs (a fatal failure).
// *compared: the units compared.
void expect_units_as_pushed(const std::vector<bytes> &got, size_t from_got, const std::vector<bytes> &pushed,
                            size_t from_pushed, int (*type_of)(const bytes &), size_t *compared);

// Decoded pictures of stream 0 in framecrc output.
int framecrc_frames(const std::string &output);

// What ffmpeg said besides the framecrc header and lines: at log level "error" every decoding
// error ("error while decoding MB", "concealing", "non-existing PPS", "no frame!") lands here.
std::string framecrc_messages(const std::string &output);

}  // namespace zmr_test

#endif
