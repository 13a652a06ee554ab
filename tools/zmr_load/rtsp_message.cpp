// Framing of what an RTSP server sends (RFC 2326 sections 6, 7, 10.12, 12.37, 12.39).
#include "rtsp_message.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace zmr::load {
namespace {

// Spaces and tabs go from both ends, but '\r' only from the back: lines are cut at '\n', so a CRLF
// line still carries its '\r' there.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Succeeds only if the whole text is one number in range. With "12x", `out` is already 12 when
// false comes back, so callers must not use it after a failure.
template <class T>
bool read_number(std::string_view text, T &out, int base = 10) {
    if (text.empty()) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "a-b" or "a": two numbers 0..max.
bool read_pair(std::string_view text, int max, int &first, int &second) {
    const size_t dash = text.find('-');
    unsigned int a = 0, b = 0;
    if (!read_number(text.substr(0, dash), a) || a > static_cast<unsigned int>(max)) return false;
    first = static_cast<int>(a);
    if (dash == std::string_view::npos) {
        // A lone number implies the next one as its partner: "5000" gives 5000 and 5001. At the
        // top of the range there is no next one, so "65535" with max 65535 gives 65535 and -1.
        second = first + 1 <= max ? first + 1 : -1;
        return true;
    }
    if (!read_number(text.substr(dash + 1), b) || b > static_cast<unsigned int>(max)) return false;
    second = static_cast<int>(b);
    return true;
}

}  // namespace

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

namespace detail {
// Takes lines off the front of `rest` until one has a colon, so repeated calls walk the block.
// `name` and `value` are views into the same text, not copies.
bool next_header_line(std::string_view &rest, std::string_view &name, std::string_view &value) {
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        name = trim(line.substr(0, colon));
        value = trim(line.substr(colon + 1));
        return true;
    }
    return false;
}
}  // namespace detail

// The first header of that name wins. `value` is left untouched if there is none.
bool rtsp_message::header(std::string_view name, std::string_view &value) const {
    std::string_view rest = headers, n, v;
    while (detail::next_header_line(rest, n, v))
        if (equal_nocase(n, name)) {
            value = v;
            return true;
        }
    return false;
}

// Takes one message or interleaved frame from the front of the buffer. `consumed` is nonzero only
// when one is complete. On need_more it stays 0, line breaks skipped here included, so the next
// call must see the same bytes again with more after them. `frame.data` points into `in` and lives
// only as long as that buffer.
frame_kind next_frame(const uint8_t *in, size_t size, rtsp_message &msg, interleaved_frame &frame,
                      size_t &consumed, const char *&what) {
    consumed = 0;
    what = "";
    // Some servers end a reply with one line break too many: skip them between messages.
    size_t skip = 0;
    while (skip < size && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
    in += skip;
    size -= skip;
    if (size == 0) return frame_kind::need_more;
    if (in[0] == '$') {
        if (size < 4) return frame_kind::need_more;
        // The length is big-endian and excludes the 4-byte prefix: bytes 0x01 0x02 mean 258, so
        // 262 bytes must be there.
        const size_t len = static_cast<size_t>(in[2]) << 8 | in[3];
        if (size < 4 + len) return frame_kind::need_more;
        frame.channel = in[1];
        frame.data = in + 4;
        frame.size = len;
        consumed = skip + 4 + len;
        return frame_kind::interleaved;
    }
    if (in[0] < 'A' || in[0] > 'Z') {
        what = "data that is neither an RTSP message nor an interleaved frame";
        return frame_kind::error;
    }
    const std::string_view text(reinterpret_cast<const char *>(in), size);
    size_t end = text.find("\r\n\r\n");
    size_t head_len = end == std::string_view::npos ? std::string_view::npos : end + 4;
    const size_t lf = text.find("\n\n");
    // The earlier blank line wins. If a message with bare '\n' line ends is followed in the buffer
    // by a CRLF one, the first "\r\n\r\n" belongs to the second message and would swallow both.
    if (lf != std::string_view::npos && (head_len == std::string_view::npos || lf + 2 < head_len)) {
        end = lf;
        head_len = lf + 2;
    }
    if (head_len == std::string_view::npos) {
        if (size >= max_header_bytes) {
            what = "header block too long";
            return frame_kind::error;
        }
        return frame_kind::need_more;
    }
    const std::string_view head = text.substr(0, end);
    const size_t first_nl = head.find('\n');
    const std::string_view first = trim(head.substr(0, first_nl));
    // Clears what an earlier message left behind. From here on `msg` is partly filled even if the
    // result is need_more or error, so it counts only with frame_kind::message.
    msg = rtsp_message{};
    msg.headers = first_nl == std::string_view::npos ? std::string_view() : head.substr(first_nl + 1);
    if (first.rfind("RTSP/", 0) == 0) {
        msg.is_reply = true;
        const size_t sp = first.find(' ');
        std::string_view code = sp == std::string_view::npos ? std::string_view() : first.substr(sp + 1);
        const size_t sp2 = code.find(' ');
        msg.reason = sp2 == std::string_view::npos ? std::string_view() : trim(code.substr(sp2 + 1));
        // "RTSP/1.0 200 OK" leaves "200" here and "OK" in `reason`. If no reason follows, sp2 is
        // npos and substr keeps the whole code.
        code = code.substr(0, sp2);
        if (code.size() != 3 || !read_number(code, msg.status) || msg.status < 100) {
            what = "status line without a status code";
            return frame_kind::error;
        }
    } else {
        // For a request from the server, `reason` holds the method, the first word of the line.
        msg.reason = first.substr(0, first.find(' '));
    }
    size_t body_len = 0;
    std::string_view cl;
    if (msg.header("Content-Length", cl)) {
        unsigned long long n = 0;
        if (!read_number(cl, n) || n > 1000000) {
            what = "bad Content-Length";
            return frame_kind::error;
        }
        body_len = static_cast<size_t>(n);
    }
    // head_len never exceeds size, so the subtraction cannot wrap. With 150 bytes, a head of 120
    // and a body of 50, 30 < 50 asks for more.
    if (size - head_len < body_len) {
        if (head_len + body_len > 1000000) {
            what = "message too long";
            return frame_kind::error;
        }
        return frame_kind::need_more;
    }
    msg.body = text.substr(head_len, body_len);
    consumed = skip + head_len + body_len;
    return frame_kind::message;
}

bool parse_session(std::string_view value, session_header &out) {
    out = session_header{};
    const size_t semi = value.find(';');
    out.id = trim(value.substr(0, semi));
    if (out.id.empty()) return false;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view p = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        // "timeout=" is 8 characters, so at least one must follow it. A value that is unreadable,
        // zero or too large does not fail the header; the default timeout stays.
        if (p.size() > 8 && equal_nocase(p.substr(0, 8), "timeout=")) {
            unsigned int t = 0;
            if (read_number(p.substr(8), t) && t > 0 && t < 1000000) out.timeout = static_cast<int>(t);
        }
    }
    return true;
}

bool parse_transport(std::string_view value, transport_reply &out) {
    out = transport_reply{};
    // Only the first of several comma-separated transports is read.
    std::string_view first = trim(value.substr(0, value.find(',')));
    const size_t semi = first.find(';');
    const std::string_view proto = trim(first.substr(0, semi));
    // A prefix test, so "RTP/AVP/UDP" passes as well as plain "RTP/AVP".
    if (proto.size() < 7 || !equal_nocase(proto.substr(0, 7), "RTP/AVP")) return false;
    out.interleaved_tcp = equal_nocase(proto, "RTP/AVP/TCP");
    std::string_view params = semi == std::string_view::npos ? std::string_view() : first.substr(semi + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view p = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const size_t eq = p.find('=');
        const std::string_view name = p.substr(0, eq);
        const std::string_view v = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
        if (equal_nocase(name, "server_port")) {
            if (!read_pair(v, 65535, out.server_rtp, out.server_rtcp)) return false;
        } else if (equal_nocase(name, "interleaved")) {
            if (!read_pair(v, 255, out.channel_rtp, out.channel_rtcp)) return false;
        } else if (equal_nocase(name, "ssrc")) {
            // The number is hexadecimal. Unlike bad ports or channels, an unreadable one does not
            // fail the reply, so check `has_ssrc` before using `ssrc`.
            if (read_number(v, out.ssrc, 16)) out.has_ssrc = true;
        } else if (equal_nocase(name, "source")) {
            out.source = v;
        }
    }
    return true;
}

bool list_has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (equal_nocase(trim(list.substr(0, comma)), token)) return true;
        // Without this the loop would never end: npos + 1 wraps to 0, and substr(0) gives the same
        // list again.
        if (comma == std::string_view::npos) break;
        list = list.substr(comma + 1);
    }
    return false;
}

}  // namespace zmr::load
