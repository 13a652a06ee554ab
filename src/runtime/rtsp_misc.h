// Small utilities: the kernel's random bytes, the self-seeding random source and address-to-text
// conversion.
#ifndef ZMR_RUNTIME_RTSP_MISC_H
#define ZMR_RUNTIME_RTSP_MISC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills buf with n bytes from the kernel's random source (getrandom(2), else /dev/urandom);
// 0, or -1 when neither gave them all.
int rtsp_random_bytes(void *buf, size_t n);

// 64 random bits from the library's own generator, seeded once per process from the kernel's
// random source; libc's random()/srandom() are never used, so the host's sequence stays its
// own. Any thread.
uint64_t rtsp_random64(void);

// 0 to 2^31 - 1 from the same generator.
long Random(void);

// Writes a new RTSP session identifier, 64 random bits as 16 upper-case hexadecimal digits
// (RFC 2326 3.4 asks for at least eight octets, chosen randomly), into buf (size >= 17).
void rtsp_new_session_token(char *buf, size_t size);

// inet_ntop, except that an IPv4-mapped IPv6 address is written in dotted IPv4 form (cut to
// size - 1 characters). Other families leave dst unchanged. Returns dst.
const char *vexo_inet_ntop(int family, const void *src, char *dst, size_t size);

#ifdef __cplusplus
}
#endif

#endif
