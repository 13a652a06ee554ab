// Reading an RTSP request's request line and header fields (RFC 2326 4 and 6, which take their
// header rules from HTTP/1.1): names in any case, optional blanks after the colon, lines ended
// by CR LF or by a bare LF, the header part ending at the first empty line.
#ifndef ZMR_RTSP_RTSP_HEADERS_H
#define ZMR_RTSP_RTSP_HEADERS_H

#include <optional>
#include <string_view>

#include "runtime/text_view.h"  // zmr::equal_no_case

namespace zmr {

// The value of the first header field called `name` (compared without regard to case), with
// the blanks around it removed; nothing when the request has no such field. Only real header
// lines count: the name must begin a line of the header part, never text in a value or in the
// body.
std::optional<std::string_view> rtsp_header(std::string_view request, std::string_view name);

// The request line's three parts (RFC 2326 6.1): method, Request-URI and RTSP version.
struct rtsp_request_line {
    std::string_view method;
    std::string_view uri;
    std::string_view version;
};

// Splits the first line; nothing when it does not have three parts separated by single blanks
// or tabs.
std::optional<rtsp_request_line> rtsp_parse_request_line(std::string_view request);

// The body: what follows the first empty line (CR LF CR LF or LF LF); nothing when the header
// part has no end.
std::optional<std::string_view> rtsp_body(std::string_view request);

}  // namespace zmr

#endif
