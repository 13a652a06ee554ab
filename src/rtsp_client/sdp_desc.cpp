// SDP parsing of the client layer (RFC 4566): the "m=" sections with their rtpmap, fmtp,
// control and direction attributes, and the format code of each stream.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "rtsp_client/rtsp_client.h"
#include "runtime/text_view.h"

namespace {

using std::string_view;

constexpr int g711_static_payload = 0;  // PCMU/8000 (RFC 3551 6)
constexpr unsigned int g711_clock_rate = 8000;

// Copies `v` into dst (room size) cut to fit, NUL-terminated.
template <size_t N>
void copy_text(char (&dst)[N], string_view v) {
    // One byte is kept for the terminator: with N = 8, a word of 10 characters keeps its first 7.
    const size_t n = v.size() < N - 1 ? v.size() : N - 1;
    if (n > 0) memcpy(dst, v.data(), n);  // an empty view may have no data pointer
    dst[n] = '\0';
}

using zmr::trim_line;

// The next blank-separated word of *v, removed from it.
string_view next_word(string_view *v) {
    *v = trim_line(*v);
    const size_t end = v->find_first_of(" \t");
    const string_view w = zmr::subview(*v, 0, end);
    v->remove_prefix(end == string_view::npos ? v->size() : end);
    return w;
}

// A decimal number that fills `v` entirely and lies in [0, max]; -1 otherwise.
long long number(string_view v, long long max) {
    unsigned long value = 0;
    const char *end = v.data() + v.size();
    // Reading stops at the first character that is no digit, so "80x" ends before `end` and is
    // refused.
    if (zmr::read_decimal(v.data(), end, static_cast<unsigned long>(max), &value) != end) return -1;
    return static_cast<long long>(value);
}

// A hexadecimal number of 1 to 8 digits that fills `v` entirely; -1 otherwise.
long long hex_number(string_view v) {
    // Eight digits reach at most 0xffffffff, which fits the unsigned field of the stream, and the
    // wider return type keeps -1 apart from it.
    if (v.empty() || v.size() > 8) return -1;
    long long value = 0;
    for (const char ch : v) {
        int digit;
        if (ch >= '0' && ch <= '9')
            digit = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            digit = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            digit = ch - 'A' + 10;
        else
            return -1;
        // "1210" runs through 1, 18, 289 and 4624, which is 0x1210.
        value = value * 16 + digit;
    }
    return value;
}

using zmr::equal_no_case;

// Runs once a section is complete, because an rtpmap line can still replace the encoding set by
// the "m=" line.
void classify(sdp_stream_t &s) {
    if (equal_no_case(s.encoding, "PCMU"))
        s.sub_type = RTSP_SUBTYPE_G711;
    else if (equal_no_case(s.encoding, "MPEG4-GENERIC"))
        s.sub_type = RTSP_SUBTYPE_AAC;
    else
        s.sub_type = RTSP_SUBTYPE_UNKNOWN;
}

// "m=<media> <port>[/<count>] <proto> <fmt> ..."
void parse_media(sdp_stream_t &s, string_view v) {
    copy_text(s.media, next_word(&v));
    string_view port = next_word(&v);
    port = zmr::subview(port, 0, port.find('/'));
    const long long p = number(port, 65535);
    s.port = p < 0 ? 0 : static_cast<int>(p);
    next_word(&v);  // the transport protocol
    const long long pt = number(next_word(&v), 127);
    s.payload_type = static_cast<int>(pt);
    if (pt == g711_static_payload) {
        copy_text(s.encoding, "PCMU");
        s.clock_rate = g711_clock_rate;
        s.channels = 1;
    }
}

// "a=rtpmap:<pt> <encoding>/<clock rate>[/<channels>]" for the stream's own payload type.
void parse_rtpmap(sdp_stream_t &s, string_view v) {
    const long long pt = number(next_word(&v), 127);
    if (pt < 0 || pt != s.payload_type) return;
    string_view map = next_word(&v);
    const size_t slash = map.find('/');
    copy_text(s.encoding, zmr::subview(map, 0, slash));
    s.clock_rate = 0;
    s.channels = 1;
    if (slash == string_view::npos) return;
    map.remove_prefix(slash + 1);
    const size_t slash2 = map.find('/');
    const long long rate = number(zmr::subview(map, 0, slash2), 1000000);
    s.clock_rate = rate < 0 ? 0 : static_cast<unsigned int>(rate);
    if (slash2 != string_view::npos) {
        const long long ch = number(zmr::subview(map, slash2 + 1), 255);
        s.channels = ch < 1 ? 1 : static_cast<unsigned int>(ch);
    }
}

// "a=fmtp:<pt> name=value;..." — only "config" (hexadecimal AudioSpecificConfig) is kept.
void parse_fmtp(sdp_stream_t &s, string_view v) {
    const long long pt = number(next_word(&v), 127);
    if (pt < 0 || pt != s.payload_type) return;
    v = trim_line(v);
    while (!v.empty()) {
        const size_t end = v.find(';');
        const string_view param = trim_line(zmr::subview(v, 0, end));
        v.remove_prefix(end == string_view::npos ? v.size() : end + 1);
        const size_t eq = param.find('=');
        if (eq == string_view::npos || !equal_no_case(trim_line(zmr::subview(param, 0, eq)), "config")) continue;
        const long long config = hex_number(trim_line(zmr::subview(param, eq + 1)));
        if (config >= 0) s.config = static_cast<unsigned int>(config);
    }
}

void parse_attribute(sdp_stream_t &s, string_view v) {
    const size_t colon = v.find(':');
    const string_view name = zmr::subview(v, 0, colon);
    const string_view value = colon == string_view::npos ? string_view() : zmr::subview(v, colon + 1);
    if (name == "rtpmap")
        parse_rtpmap(s, value);
    else if (name == "fmtp")
        parse_fmtp(s, value);
    else if (name == "control")
        copy_text(s.control, trim_line(value));
    else if (name == "sendonly")
        s.sendonly = 1;
}

}  // namespace

// Returns the position after the last digit, so the caller decides whether trailing text is
// allowed. With no leading digit or a number above `max` it returns null and leaves `*value`
// alone.
const char *zmr::read_decimal(const char *p, const char *end, unsigned long max, unsigned long *value) {
    if (p == nullptr || p >= end || *p < '0' || *p > '9') return nullptr;
    unsigned long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const unsigned long digit = static_cast<unsigned long>(*p - '0');
        // Tests before multiplying, so `v` cannot overflow. With max 127 and v = 12, digit 7
        // passes since (127 - 7) / 10 is 12, but digit 8 gives 11 and is refused. The first test
        // keeps the subtraction from wrapping.
        if (digit > max || v > (max - digit) / 10) return nullptr;
        v = v * 10 + digit;
    }
    *value = v;
    return p;
}

int sdp_desc_parse_text(const char *text, size_t size, sdp_desc_t *desc) {
    if (text == nullptr || desc == nullptr || size > SDP_MAX_TEXT) return -1;
    memset(desc, 0, sizeof *desc);
    string_view rest(text, size);
    sdp_stream_t *current = nullptr;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        string_view line = zmr::subview(rest, 0, nl);
        rest.remove_prefix(nl == string_view::npos ? rest.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 2 || line[1] != '=') continue;
        const string_view value = zmr::subview(line, 2);
        if (line[0] == 'm') {
            if (current != nullptr) classify(*current);
            current = nullptr;
            if (desc->stream_count >= SDP_MAX_STREAMS) continue;
            current = &desc->stream[desc->stream_count++];
            parse_media(*current, value);
        } else if (line[0] == 'a' && current != nullptr) {
            parse_attribute(*current, value);
        }
    }
    if (current != nullptr) classify(*current);
    return desc->stream_count;
}

psdp_desc_t sdp_desc_parse(const char *text) {
    if (text == nullptr) return nullptr;
    // Looks one byte past the limit, enough to tell a text of exactly SDP_MAX_TEXT from a longer
    // one without scanning further.
    const size_t len = strnlen(text, SDP_MAX_TEXT + 1);
    if (len > SDP_MAX_TEXT) return nullptr;
    auto *desc = static_cast<psdp_desc_t>(calloc(1, sizeof(sdp_desc_t)));
    if (desc == nullptr) return nullptr;
    // The checks above rule out -1 here. A text without sections still gives a description, with a
    // stream count of 0.
    sdp_desc_parse_text(text, len, desc);
    return desc;
}

// Matches the calloc in sdp_desc_parse; null is accepted, as free ignores it.
void sdp_desc_free(psdp_desc_t desc) { free(desc); }
