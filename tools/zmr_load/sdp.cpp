// Session description reading for the load client (RFC 4566 sections 5.14 and 6, RFC 3551
// table 4 and 5 for static payload types, RFC 2326 appendix C.1.1 for a=control).
#include "sdp.h"

#include <cctype>
#include <charconv>

namespace zmr::load {
namespace {

// One row of the table finish_track consults; name and rate are used independently of each other.
struct static_type {
    int pt;
    const char *name;
    uint32_t rate;
};

// Static payload types of RFC 3551 that a camera may use.
constexpr static_type static_types[] = {
    {0, "PCMU", 8000},   {3, "GSM", 8000},    {4, "G723", 8000},   {5, "DVI4", 8000},
    {6, "DVI4", 16000},  {7, "LPC", 8000},    {8, "PCMA", 8000},   {9, "G722", 8000},
    {10, "L16", 44100},  {11, "L16", 44100},  {12, "QCELP", 8000}, {13, "CN", 8000},
    {14, "MPA", 90000},  {15, "G728", 8000},  {18, "G729", 8000},  {26, "JPEG", 90000},
    {31, "H261", 90000}, {32, "MPV", 90000},  {33, "MP2T", 90000}, {34, "H263", 90000},
};

// The cast matters because tolower is undefined for negative char values other than EOF.
// rtsp_message.h declares the same signature in the enclosing namespace, so including it here
// would make the calls in resolve_control ambiguous.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Accepts text only if all of it is one number in int range: "", "x96" and "96x" fail. With "96x",
// `out` has already been set to 96 when false is returned, so callers must not use it after a
// failure.
bool read_int(std::string_view text, int &out) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Cuts the next blank-separated word off the front of `s`: "0 RTP/AVP 96" returns "0" and leaves
// "RTP/AVP 96". With no word left it returns an empty view, which callers detect through read_int
// or empty().
std::string_view next_word(std::string_view &s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    const size_t sp = s.find(' ');
    const std::string_view w = s.substr(0, sp);
    s = sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);
    return w;
}

// Runs once a section's lines have all been read, since an rtpmap may still supply name or rate
// until then. Payload type 0 without rtpmap becomes PCMU at 8000; 96 without one is not in the
// table and keeps an empty encoding and rate 0.
void finish_track(sdp_track &t) {
    if (t.encoding.empty() || t.clock_rate == 0)
        for (const static_type &s : static_types)
            if (s.pt == t.payload_type) {
                // Each gap is filled separately, so what the rtpmap did give wins: "0 PCMU"
                // without a rate keeps its name and takes 8000 from the table.
                if (t.encoding.empty()) t.encoding = s.name;
                if (t.clock_rate == 0) t.clock_rate = s.rate;
            }
    if (equal_nocase(t.encoding, "H264"))
        t.codec = codec_kind::h264;
    else if (equal_nocase(t.encoding, "JPEG"))
        t.codec = codec_kind::jpeg;
}

}  // namespace

// Makes one pass over the lines. An a= line belongs to the latest m= section, or to the session
// while there is none. On failure `out` may already hold the tracks read so far.
bool parse_sdp(std::string_view text, sdp_description &out, std::string &error) {
    out = sdp_description{};
    bool first = true;
    sdp_track *track = nullptr;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // Without a line feed `nl` is npos and substr takes all the rest, so an unterminated last
        // line is read too.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (first) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (line.rfind("v=", 0) != 0) {
                error = "the description does not begin with v=";
                return false;
            }
            first = false;
            continue;
        }
        if (line.size() < 2 || line[1] != '=') continue;
        const char type = line[0];
        std::string_view value = line.substr(2);
        if (type == 'm') {
            // Must come before emplace_back, which may move the vector's elements and leave
            // `track` dangling; the pointer is taken anew afterwards.
            if (track != nullptr) finish_track(*track);
            out.tracks.emplace_back();
            track = &out.tracks.back();
            track->media = std::string(next_word(value));
            next_word(value);  // port
            next_word(value);  // protocol
            const std::string_view fmt = next_word(value);
            // Only the first format counts: "m=video 0 RTP/AVP 97 98" gives 97. A missing format
            // arrives as an empty word, which read_int refuses. RTP payload types have 7 bits,
            // hence the limit of 127.
            if (track->media.empty() || !read_int(fmt, track->payload_type) || track->payload_type < 0 ||
                track->payload_type > 127) {
                error = "m= line without a payload type: " + std::string(line);
                return false;
            }
        } else if (type == 'a') {
            // Splits at the first colon only, so the colons of a URL in a=control stay in `arg`. A
            // flag attribute without a colon has its whole text as name.
            const size_t colon = value.find(':');
            const std::string_view name = value.substr(0, colon);
            const std::string_view arg = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
            if (name == "control") {
                (track != nullptr ? track->control : out.session_control) = std::string(arg);
            } else if (name == "rtpmap" && track != nullptr) {
                std::string_view rest = arg;
                int pt = -1;
                // An rtpmap of another listed format is skipped, otherwise "98 H265/90000" would
                // overwrite the track of format 97.
                if (!read_int(next_word(rest), pt) || pt != track->payload_type) continue;
                const std::string_view enc = next_word(rest);
                const size_t slash = enc.find('/');
                track->encoding = std::string(enc.substr(0, slash));
                if (slash != std::string_view::npos) {
                    std::string_view rate = enc.substr(slash + 1);
                    // Drops the channel count: "MPEG4-GENERIC/32000/2" leaves "32000/2" after the
                    // first slash and "32000" here.
                    rate = rate.substr(0, rate.find('/'));
                    int r = 0;
                    // An unreadable or zero rate leaves clock_rate as it was, so finish_track can
                    // still fill it from the table.
                    if (read_int(rate, r) && r > 0) track->clock_rate = static_cast<uint32_t>(r);
                }
            }
        }
    }
    // Still true when the text was empty or held nothing but blank lines.
    if (first) {
        error = "empty description";
        return false;
    }
    // The last section has no following m= line to finish it.
    if (track != nullptr) finish_track(*track);
    return true;
}

// Joins as plain text and not by the rules for relative URLs, so the last path segment of the base
// stays: ".../live" and "trackID=0" give ".../live/trackID=0".
std::string resolve_control(std::string_view base, std::string_view control) {
    if (control.size() >= 7 && equal_nocase(control.substr(0, 7), "rtsp://")) return std::string(control);
    if (control.size() >= 8 && equal_nocase(control.substr(0, 8), "rtsps://")) return std::string(control);
    if (control.empty() || control == "*") return std::string(base);
    std::string url(base);
    // The empty test comes first because back() on an empty string is undefined; an empty base
    // yields "/" plus the control.
    if (url.empty() || url.back() != '/') url += '/';
    url += control;
    return url;
}

}  // namespace zmr::load
