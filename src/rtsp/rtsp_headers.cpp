// Request line and header fields of an RTSP request (see rtsp_headers.h).
#include "rtsp/rtsp_headers.h"
#include "runtime/text_view.h"

namespace zmr {
namespace {

// Picks the request line, one header field or the body out of an RTSP request's text; each
// function scans from the start by itself and returns views into the caller's text, which must
// outlive them.
constexpr bool blank(char c) { return c == ' ' || c == '\t'; }

using zmr::trim_line;

using zmr::next_line;

}  // namespace

std::optional<std::string_view> rtsp_header(std::string_view request, std::string_view name) {
    std::string_view rest = request;
    std::string_view line;
    if (!next_line(rest, line)) return std::nullopt;  // the request line
    while (next_line(rest, line)) {
        if (line.empty()) break;  // end of the header part
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // A line that starts with a blank continues the field before it, so it never counts as a
        // field of its own. Of duplicate fields the first wins.
        if (equal_no_case(trim_line(zmr::subview(line, 0, colon)), name) && !blank(line.front()))
            return trim_line(zmr::subview(line, colon + 1));
    }
    return std::nullopt;
}

std::optional<rtsp_request_line> rtsp_parse_request_line(std::string_view request) {
    std::string_view rest = request;
    std::string_view line;
    if (!next_line(rest, line)) return std::nullopt;
    rtsp_request_line parts;
    std::string_view *fields[] = {&parts.method, &parts.uri, &parts.version};
    for (size_t i = 0; i < 3; ++i) {
        // Exactly one blank separates the fields: a second one would still be at the front here
        // and fails the parse.
        if (line.empty() || blank(line.front())) return std::nullopt;
        size_t end = 0;
        while (end < line.size() && !blank(line[end])) ++end;
        *fields[i] = zmr::subview(line, 0, end);
        line.remove_prefix(end);
        // The version may end the line, so no blank is required behind it.
        if (i < 2) {
            if (line.empty()) return std::nullopt;
            line.remove_prefix(1);
        }
    }
    if (!trim_line(line).empty()) return std::nullopt;
    return parts;
}

std::optional<std::string_view> rtsp_body(std::string_view request) {
    // The line break of the last header line, then an empty line (CR LF or LF).
    for (size_t i = 0; i < request.size(); ++i) {
        if (request[i] != '\n') continue;
        if (i + 1 < request.size() && request[i + 1] == '\n') return zmr::subview(request, i + 2);
        // For "A\r\n\r\nxy" the break at i = 2 gives the body from index 5, "xy".
        if (i + 2 < request.size() && request[i + 1] == '\r' && request[i + 2] == '\n') return zmr::subview(request, i + 3);
    }
    // Without an empty line the header part is unfinished, which differs from a body of no bytes.
    return std::nullopt;
}

}  // namespace zmr
