// Small utilities: the self-seeding random source and address-to-text conversion.
#ifndef ZMR_RUNTIME_RTSP_MISC_H
#define ZMR_RUNTIME_RTSP_MISC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// random() (0 to 2^31 - 1); the first call seeds the generator once.
long Random(void);

// inet_ntop, except that an IPv4-mapped IPv6 address is written in dotted IPv4 form (cut to
// size - 1 characters). Other families leave dst unchanged. Returns dst.
const char *vexo_inet_ntop(int family, const void *src, char *dst, size_t size);

#ifdef __cplusplus
}
#endif

#endif
