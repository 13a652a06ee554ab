// A part of a string view, as std::string_view::substr gives it but without its range check:
// the library's parsers only cut at positions inside the view, and the check's exception
// path (with its texts and the C++ runtime's formatter) is code the library need not carry.
#ifndef ZMR_RUNTIME_TEXT_VIEW_H
#define ZMR_RUNTIME_TEXT_VIEW_H

#include <stddef.h>

#include <string_view>

namespace zmr {

// The at most `n` characters of `v` from `pos` on; a position behind the end gives an empty
// view at the end (where substr would throw).
std::string_view subview(std::string_view v, size_t pos, size_t n = std::string_view::npos);

// Whether a and b are the same text but for the case of ASCII letters (header names, tokens).
bool equal_no_case(std::string_view a, std::string_view b);

// `v` without the blanks (space, tab) on both sides and without CRs at its end: a header or
// SDP line's field as it stands between its separators.
std::string_view trim_line(std::string_view v);

// Cuts the next line off `rest` into `line` (without its CR LF or LF; the whole rest when it
// has no LF); false, with `line` untouched, when `rest` is empty.
bool next_line(std::string_view &rest, std::string_view &line);

}  // namespace zmr

#endif
