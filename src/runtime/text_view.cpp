/*
 * Cuts and compares text in place: no characters are copied, so the views handed back are valid
 * only as long as the caller's buffer.
 */
#include "runtime/text_view.h"

namespace zmr {

std::string_view subview(std::string_view v, size_t pos, size_t n) {
    if (pos > v.size()) pos = v.size();
    const size_t left = v.size() - pos;
    // Comparing n with what is left, rather than pos + n with the size, cannot overflow when n is
    // npos.
    return std::string_view(v.data() + pos, n < left ? n : left);
}

std::string_view trim_line(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

bool next_line(std::string_view &rest, std::string_view &line) {
    if (rest.empty()) return false;
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        line = rest;
        rest = {};
    } else {
        line = subview(rest, 0, lf);
        // Steps past the LF too: "a\n\nb" gives "a", an empty line, then "b", while a final LF
        // adds no further line.
        rest.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

bool equal_no_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folded by hand, so the locale plays no part and bytes above 127 must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace zmr
