// Credential masking for request traces. A Basic Authorization header is the password in
// Base64, a Digest one names the user and a replayable response; neither may reach a log.
#include "rtsp/rtsp_trace.h"
#include "runtime/text_view.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view masked_headers[] = {"Authorization", "Proxy-Authorization"};
constexpr std::string_view mask = "***";

bool header_is(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// Appends while there is room; the output stays NUL-terminated.
struct bounded_out {
    char *out;
    size_t size;
    size_t len = 0;
    void add(std::string_view s) {
        if (s.empty()) return;  // an empty view may have no data pointer at all
        const size_t n = std::min(s.size(), size - 1 - len);
        memcpy(out + len, s.data(), n);
        len += n;
        out[len] = '\0';
    }
};

}  // namespace

char *rtsp_mask_credentials(const char *text, char *out, size_t size) {
    if (out == nullptr || size == 0) return out;
    out[0] = '\0';
    if (text == nullptr) return out;
    bounded_out o{out, size};
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t eol = rest.find_first_of("\r\n");
        const std::string_view line = zmr::subview(rest, 0, eol);
        const std::string_view ending = eol == std::string_view::npos ? std::string_view() : zmr::subview(rest, eol, 1);
        bool masked = false;
        for (std::string_view name : masked_headers) {
            if (!header_is(line, name)) continue;
            // Keep the name, the blanks and the scheme word; hide everything behind it.
            std::string_view value = zmr::subview(line, name.size() + 1);
            const size_t scheme_start = value.find_first_not_of(" \t");
            const size_t scheme_end =
                scheme_start == std::string_view::npos ? value.size() : value.find_first_of(" \t", scheme_start);
            o.add(zmr::subview(line, 0, name.size() + 1 + (scheme_end == std::string_view::npos ? value.size() : scheme_end)));
            o.add(" ");
            o.add(mask);
            masked = true;
            break;
        }
        if (!masked) o.add(line);
        o.add(ending);
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return out;
}

bool rtsp_has_credentials(const char *text) {
    if (text == nullptr) return false;
    for (std::string_view rest(text); !rest.empty();) {
        const size_t eol = rest.find_first_of("\r\n");
        const std::string_view line = zmr::subview(rest, 0, eol);
        for (std::string_view name : masked_headers)
            if (header_is(line, name)) return true;
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return false;
}

