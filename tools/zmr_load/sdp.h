// The parts of a session description (RFC 4566) that a receiving client needs: one entry per
// media section with its control URL (RFC 2326 appendix C.1.1), payload type, encoding and
// clock rate.
#ifndef ZMR_TOOLS_LOAD_SDP_H
#define ZMR_TOOLS_LOAD_SDP_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace zmr::load {

enum class codec_kind : uint8_t { other, h264, jpeg };

struct sdp_track {
    std::string media;     // "video", "audio", "application"
    std::string control;   // a=control value as written; empty when the section has none
    int payload_type = -1; // the first format of the m= line
    std::string encoding;  // from a=rtpmap, or the static payload type's name
    uint32_t clock_rate = 0;
    codec_kind codec = codec_kind::other;
    bool is_video() const { return media == "video"; }
};

struct sdp_description {
    std::string session_control;  // session-level a=control
    std::vector<sdp_track> tracks;
};

// Fills `out` from `text`; false with a reason when the text is no session description
// (no "v=" line first, or an m= line that cannot be read).
bool parse_sdp(std::string_view text, sdp_description &out, std::string &error);

// URL of a track: an absolute control (rtsp://...) as it is, "*" or none the base itself,
// else base + "/" + control (no second "/" when the base already ends with one).
std::string resolve_control(std::string_view base, std::string_view control);

}  // namespace zmr::load

#endif
