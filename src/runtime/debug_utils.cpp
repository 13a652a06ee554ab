// Printable escaping of raw protocol text and line-by-line logging of requests and replies.
#include "debug_utils.h"

#include <string.h>

#include "errlog.h"

namespace {

constexpr size_t escaped_line_size = 512;
constexpr size_t log_part_chars = 255;  // characters of a line per log message

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// Letter of the two-character escape for NUL, LF, CR and tab; 0 for other bytes.
char short_escape(unsigned char c) {
    switch (c) {
    case '\0': return '0';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
    }
}

// Length of the well-formed UTF-8 sequence of two to four bytes at `in` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0. C1 controls (U+0080 to
// U+009F) count as not well-formed: terminals read some of them as escape sequences.
size_t utf8_sequence(const unsigned char *in, size_t n) {
    const unsigned char c = in[0];
    size_t len;
    unsigned int min;
    unsigned int cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0xA0, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000, cp = c & 0x07u;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((in[i] & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (in[i] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

extern "C" {

char *escape_string(const char *instr, int in_size, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    size_t out = 0;
    if (instr != nullptr) {
        const auto *in = reinterpret_cast<const unsigned char *>(instr);
        const bool counted = in_size > 0;
        const size_t limit = counted ? static_cast<size_t>(in_size) : 0;
        for (size_t i = 0; (counted ? i < limit : in[i] != '\0') && size - out >= 3; ++i) {
            const unsigned char c = in[i];
            char piece[4];
            size_t piece_len;
            if (printable(c)) {
                piece[0] = static_cast<char>(c);
                piece_len = 1;
            } else if (char letter = short_escape(c)) {
                piece[0] = '\\';
                piece[1] = letter;
                piece_len = 2;
            } else {
                piece[0] = '\\';
                piece[1] = static_cast<char>('0' + ((c >> 6) & 7));
                piece[2] = static_cast<char>('0' + ((c >> 3) & 7));
                piece[3] = static_cast<char>('0' + (c & 7));
                piece_len = 4;
            }
            // An escape that does not fit is cut; one byte always stays for the terminator.
            size_t room = size - 1 - out;
            if (piece_len > room) piece_len = room;
            memcpy(buffer + out, piece, piece_len);
            out += piece_len;
        }
    }
    buffer[out] = '\0';
    return buffer;
}

size_t zm_log_escape(const char *in, size_t n, char *out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    size_t used = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(in);
    for (size_t i = 0; in != nullptr && i < n;) {
        const unsigned char c = bytes[i];
        char piece[4];
        size_t piece_len = 0;
        const char *copy = nullptr;  // bytes of the input kept as they are
        if (c == '\\') {
            piece[0] = '\\', piece[1] = '\\', piece_len = 2;
        } else if (printable(c)) {
            copy = in + i, piece_len = 1;
        } else if (c == '\r' || c == '\n' || c == '\t') {
            piece[0] = '\\', piece[1] = c == '\r' ? 'r' : (c == '\n' ? 'n' : 't'), piece_len = 2;
        } else if (const size_t len = c >= 0x80 ? utf8_sequence(bytes + i, n - i) : 0; len > 0) {
            copy = in + i, piece_len = len;
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            piece[0] = '\\', piece[1] = 'x', piece[2] = hex[c >> 4], piece[3] = hex[c & 15], piece_len = 4;
        }
        if (size - 1 - used < piece_len) break;
        memcpy(out + used, copy != nullptr ? copy : piece, piece_len);
        used += piece_len;
        i += copy != nullptr ? piece_len : 1;
    }
    out[used] = '\0';
    return used;
}

void log_multiline(int debug, const char *header, const char *buff) {
    if (header == nullptr || buff == nullptr) return;
    const char *line = buff;
    size_t len = strcspn(line, "\r\n");
    while (len > 0) {
        len += strspn(line + len, "\r\n");  // the line ends behind its run of CR and LF
        char escaped[escaped_line_size];
        escape_string(line, static_cast<int>(len), escaped, sizeof escaped);
        if (debug)
            __log_debug(nullptr, 0, "%.255s: %.255s", header, escaped);
        else
            __log_info(nullptr, "%.255s: %.255s", header, escaped);
        if (strlen(escaped) > log_part_chars) {
            // The continuation starts with the first character the message above left out.
            const char *rest = escaped + log_part_chars;
            if (debug)
                __log_debug(nullptr, 0, "%.255s(c): %.255s\n", header, rest);
            else
                __log_info(nullptr, "%.255s(c): %.255s\n", header, rest);
        }
        line += len;
        len = strcspn(line, "\r\n");
    }
}

}  // extern "C"
