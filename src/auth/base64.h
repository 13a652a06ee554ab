// Base64 codec (RFC 4648 standard alphabet, "=" padding). The four codec functions are part
// of the public interface and declared in zmr_rtsp_srv.h; the tables are internal.
#ifndef ZMR_AUTH_BASE64_H
#define ZMR_AUTH_BASE64_H

#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// The 64 characters of the alphabet in value order, NUL-terminated.
extern const char alphabet64[65];

// Reverse table indexed by an input byte: the value 0 to 63 of an alphabet character, and
// MAP64_INVALID for every other byte, "=", blanks, CR, LF and NUL included.
#define MAP64_INVALID 0xFF
extern const unsigned char map64[256];

#ifdef __cplusplus
}
#endif

#endif
