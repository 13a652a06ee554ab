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
