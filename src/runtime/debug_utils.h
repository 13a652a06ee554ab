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

#ifdef __cplusplus
}
#endif

#endif
