// Framing of what an RTSP server sends on its connection (RFC 2326 sections 6, 7 and 10.12):
// replies, requests of the server, interleaved "$" frames; reading the reply headers a
// client needs (CSeq, Session, Transport, Public, Content-Base).
#ifndef ZMR_TOOLS_LOAD_RTSP_MESSAGE_H
#define ZMR_TOOLS_LOAD_RTSP_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace zmr::load {

// One text message at the start of the stream. Views point into the caller's buffer.
struct rtsp_message {
    bool is_reply = false;     // "RTSP/1.0 200 OK"; false for a request of the server
    int status = 0;            // reply status code
    std::string_view reason;   // reply phrase, or the request's method
    std::string_view headers;  // the header lines after the first line, without the blank line
    std::string_view body;     // Content-Length bytes after the blank line

    // Value of the first header called `name` (any case), blanks around it removed.
    bool header(std::string_view name, std::string_view &value) const;
    // Calls fn(value) for every header called `name`.
    template <class F>
    void each_header(std::string_view name, F fn) const;
};

struct interleaved_frame {
    uint8_t channel = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
};

enum class frame_kind { need_more, message, interleaved, error };

// Largest header block accepted; a longer one is a framing error.
constexpr size_t max_header_bytes = 16384;

// Looks at the bytes at the start of `in` and says what they hold. `consumed` is the number
// of bytes of the message or frame found (and of CR/LF bytes in front of it); 0 with
// need_more. `what` receives a short reason with error.
frame_kind next_frame(const uint8_t *in, size_t size, rtsp_message &msg, interleaved_frame &frame,
                      size_t &consumed, const char *&what);

// Session header "id[;timeout=N]".
struct session_header {
    std::string_view id;
    int timeout = -1;  // seconds; -1 when not given
};
bool parse_session(std::string_view value, session_header &out);

// The first transport of a Transport reply header.
struct transport_reply {
    bool interleaved_tcp = false;  // RTP/AVP/TCP
    int server_rtp = -1, server_rtcp = -1;
    int channel_rtp = -1, channel_rtcp = -1;
    bool has_ssrc = false;
    uint32_t ssrc = 0;
    std::string_view source;  // source= address, empty when not given
};
bool parse_transport(std::string_view value, transport_reply &out);

// True when the comma-separated list `list` holds `token` (any case).
bool list_has_token(std::string_view list, std::string_view token);

bool equal_nocase(std::string_view a, std::string_view b);

// Implementation of the template above.
namespace detail {
bool next_header_line(std::string_view &rest, std::string_view &name, std::string_view &value);
}
template <class F>
void rtsp_message::each_header(std::string_view name, F fn) const {
    std::string_view rest = headers, n, v;
    while (detail::next_header_line(rest, n, v))
        if (equal_nocase(n, name)) fn(v);
}

}  // namespace zmr::load

#endif
