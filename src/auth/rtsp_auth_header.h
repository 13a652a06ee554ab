// Reading the Authorization header of an RTSP request (RFC 2617 3.2.2 and 2; RFC 2616 2.2 for
// tokens and quoted strings). Bounded: every value has a fixed room, nothing is allocated.
#ifndef ZMR_AUTH_RTSP_AUTH_HEADER_H
#define ZMR_AUTH_RTSP_AUTH_HEADER_H

#include <stddef.h>

#include <string_view>

namespace zmr {

// The value of the first "Authorization:" header line of `request` whose scheme is `scheme`
// (both names in any case), behind the scheme and its blanks, up to the end of its line and
// without trailing blanks. Only header lines count: the request line and the body (behind
// the first empty line) are not read. False when there is no such line.
bool find_authorization(std::string_view request, std::string_view scheme, std::string_view &value);

// One item value of a Digest header, unquoted and unescaped. Only the text's first byte is
// set up front (an absent item reads as ""): zero-filling the whole of the items (2.5 KB)
// made the compiler keep a zero copy of them among the library's constants.
template <size_t N>
struct auth_item {
    auth_item() { text[0] = '\0'; }
    char text[N];
    size_t len = 0;
    bool present = false;
    bool too_long = false;  // the value did not fit; it never matches anything
    bool usable() const { return present && !too_long; }
    std::string_view view() const { return std::string_view(text, len); }
};

// The items of a Digest Authorization header that the server uses.
struct digest_items {
    auth_item<256> username;
    auth_item<64> realm;
    auth_item<64> nonce;
    auth_item<2048> uri;
    auth_item<64> response;
    auth_item<32> algorithm;
};

// Reads the items of a Digest header value (as find_authorization returns it): name=value
// pairs separated by commas and blanks, values quoted (with backslash escapes) or tokens, in
// any order and any case of the names. Unknown items (qop, nc, cnonce, opaque ...) are
// skipped; an item without "=" is skipped up to the next comma; an unterminated quoted value
// ends the reading. The first occurrence of a name counts.
void parse_digest_items(std::string_view value, digest_items &out);

// The path of a request URI: "rtsp://host:port/path?q" and "/path?q" both give "/path?q"
// (an absolute URI without a path gives "/"); "*" and other texts stay as they are.
std::string_view uri_path(std::string_view uri);

// The request's URI: the second word of its first line; empty when there is none.
std::string_view request_uri(std::string_view request);

}  // namespace zmr

#endif
