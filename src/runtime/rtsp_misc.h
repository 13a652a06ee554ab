// Small utilities: the kernel's random bytes, the self-seeding random source and address-to-text
// conversion.
#ifndef ZMR_RUNTIME_RTSP_MISC_H
#define ZMR_RUNTIME_RTSP_MISC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills buf with n bytes from the kernel's random source (getrandom(2), else /dev/urandom);
// 0, or -1 when neither gave them all.
int rtsp_random_bytes(void *buf, size_t n);

// random() (0 to 2^31 - 1); the first call seeds the generator once from the kernel's random
// source, so that processes started together draw different numbers.
long Random(void);

// inet_ntop, except that an IPv4-mapped IPv6 address is written in dotted IPv4 form (cut to
// size - 1 characters). Other families leave dst unchanged. Returns dst.
const char *vexo_inet_ntop(int family, const void *src, char *dst, size_t size);

#ifdef __cplusplus
}
#endif

#endif
