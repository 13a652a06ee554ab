// Printable escaping of raw protocol text and line-by-line logging of requests and replies.
#ifndef ZMR_RUNTIME_DEBUG_UTILS_H
#define ZMR_RUNTIME_DEBUG_UTILS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies `instr` into `buffer` with NUL, LF, CR and tab as \0 \n \r \t and other unprintable
// bytes as a backslash and three octal digits. A positive in_size counts input bytes; zero or
// less means the input ends at its first NUL. Always NUL-terminated within `size` bytes.
char *escape_string(const char *instr, int in_size, char *buffer, size_t size);

// Logs `buff` line by line as "header: line" (debug detail 0 when `debug`, else info).
void log_multiline(int debug, const char *header, const char *buff);

// Copies n bytes of outside text (a header value, a user name, a traced request) into out
// so that it can neither drive a terminal nor forge a log line: printable ASCII and
// well-formed UTF-8 (except the C1 controls U+0080 to U+009F) are kept, a backslash doubles,
// CR, LF and tab become \r \n \t, and every other byte \xHH. An escape is never cut: the
// copy ends before one that does not fit. Always NUL-terminated when size > 0; returns the
// length written.
size_t zm_log_escape(const char *in, size_t n, char *out, size_t size);

#ifdef __cplusplus
}

#include <string_view>

namespace zmr {
// An escaped copy of outside text for one log line (zm_log_escape), at most N - 1 bytes.
template <size_t N>
struct log_text {
    explicit log_text(std::string_view v) { zm_log_escape(v.data(), v.size(), text, sizeof text); }
    const char *c_str() const { return text; }
    char text[N];
};
}  // namespace zmr
#endif

#endif
