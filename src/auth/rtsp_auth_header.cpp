// Reading the Authorization header of an RTSP request: the header line, the items of a
// Digest value (RFC 2617 3.2.2) and the path of a request URI (RFC 2326 3.2).
#include "auth/rtsp_auth_header.h"
#include "runtime/text_view.h"


namespace zmr {
namespace {

constexpr std::string_view header_name = "Authorization";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

using zmr::equal_no_case;

// Each loop tests for empty first because front() and back() on an empty view are undefined. A
// text of blanks alone ends up empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Takes the next line (without its CR LF or LF) off `rest`; empty at the end.
std::string_view take_line(std::string_view &rest) {
    std::string_view line;
    zmr::next_line(rest, line);
    return line;
}

// One implementation for every room size: the template below only passes the item's fields.
void store(char *text, size_t room, size_t &len, bool &present, bool &too_long, std::string_view raw,
           bool quoted) {
    // A first occurrence that was too long also counts, so a later, shorter duplicate can't
    // replace it.
    if (present) return;  // the first occurrence counts
    present = true;
    size_t n = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // An escaped pair takes one byte of room, as the backslash itself is not stored.
        if (quoted && c == '\\' && i + 1 < raw.size()) c = raw[++i];
        // One byte stays reserved for the NUL: with a room of 64, 63 characters fit and the 64th
        // empties the text, so no cut value is left to be compared.
        if (n + 1 >= room) {
            too_long = true;
            n = 0;
            break;
        }
        text[n++] = c;
    }
    text[n] = '\0';
    len = n;
}

// N is deduced from the item's own array, so the room passed on can't disagree with it.
template <size_t N>
void store(auth_item<N> &item, std::string_view raw, bool quoted) {
    store(item.text, N, item.len, item.present, item.too_long, raw, quoted);
}

}  // namespace

bool find_authorization(std::string_view request, std::string_view scheme, std::string_view &value) {
    std::string_view rest = request;
    take_line(rest);  // the request line
    while (!rest.empty()) {
        const std::string_view line = take_line(rest);
        if (line.empty()) break;  // the body begins
        // The length test must come first, as it keeps the index of the colon inside the line. The
        // colon has to follow the name directly.
        if (line.size() <= header_name.size() || line[header_name.size()] != ':' ||
            !equal_no_case(zmr::subview(line, 0, header_name.size()), header_name))
            continue;
        std::string_view v = trim(zmr::subview(line, header_name.size() + 1));
        // A line with another scheme is passed over, so a Basic line ahead of a Digest line
        // doesn't hide it.
        if (v.size() < scheme.size() || !equal_no_case(zmr::subview(v, 0, scheme.size()), scheme)) continue;
        v.remove_prefix(scheme.size());
        if (!v.empty() && !is_blank(v.front())) continue;  // "Digestive", not "Digest"
        // The result is a view into the request's bytes and is valid only as long as they are. It
        // is left untouched when nothing is found.
        value = trim(v);
        return true;
    }
    return false;
}

void parse_digest_items(std::string_view s, digest_items &out) {
    // Each pass takes at least one character off s, even for a stray "=" with an empty name, so
    // the loop ends on any input.
    for (;;) {
        while (!s.empty() && (is_blank(s.front()) || s.front() == ',')) s.remove_prefix(1);
        if (s.empty()) return;
        const size_t name_end = s.find_first_of("=, \t");
        const std::string_view name = zmr::subview(s, 0, name_end);
        // The name's size is used because name_end is npos when no delimiter follows, and removing
        // that many would be undefined.
        s.remove_prefix(name.size());
        while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
        if (s.empty() || s.front() != '=') {
            // Not an item: skip to the next comma.
            const size_t comma = s.find(',');
            // The comma stays in s, and the next pass skips it as a separator.
            s.remove_prefix(comma == std::string_view::npos ? s.size() : comma);
            continue;
        }
        s.remove_prefix(1);
        while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
        std::string_view raw;
        bool quoted = false;
        if (!s.empty() && s.front() == '"') {
            quoted = true;
            // A backslash steps over the character behind it, so an escaped quote doesn't close
            // the value. For "a\"b" i goes 1, 2, 4, 5, and raw is the four characters a\"b, which
            // store() turns into a"b.
            size_t i = 1;
            while (i < s.size() && s[i] != '"') i += s[i] == '\\' && i + 1 < s.size() ? 2 : 1;
            // Items stored before this point remain in out.
            if (i >= s.size()) return;  // no closing quote
            raw = zmr::subview(s, 1, i - 1);
            s.remove_prefix(i + 1);
        } else {
            const size_t end = s.find_first_of(", \t");
            raw = zmr::subview(s, 0, end);
            s.remove_prefix(raw.size());
        }
        // The value is already consumed here, so an unknown item needs no branch and its text
        // can't be mistaken for further items.
        if (equal_no_case(name, "username"))
            store(out.username, raw, quoted);
        else if (equal_no_case(name, "realm"))
            store(out.realm, raw, quoted);
        else if (equal_no_case(name, "nonce"))
            store(out.nonce, raw, quoted);
        else if (equal_no_case(name, "uri"))
            store(out.uri, raw, quoted);
        else if (equal_no_case(name, "response"))
            store(out.response, raw, quoted);
        else if (equal_no_case(name, "algorithm"))
            store(out.algorithm, raw, quoted);
    }
}

std::string_view uri_path(std::string_view uri) {
    const size_t scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || zmr::subview(uri, 0, scheme_end).find_first_of("/?") != std::string_view::npos)
        return uri;
    const std::string_view after = zmr::subview(uri, scheme_end + 3);
    const size_t path = after.find_first_of("/?");
    return path == std::string_view::npos ? std::string_view("/") : zmr::subview(after, path);
}

std::string_view request_uri(std::string_view request) {
    std::string_view rest = request;
    std::string_view line = take_line(rest);
    const size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) return {};
    line.remove_prefix(sp);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    // Without a third word the search gives npos and the URI runs to the end of the line.
    return zmr::subview(line, 0, line.find_first_of(" \t"));
}

}  // namespace zmr
