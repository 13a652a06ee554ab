// Digest computation of HTTP Digest authentication (RFC 2617 3.2.2 without qop, which is the
// RFC 2069 response), the server's nonces, and the comparison of a client's response.
#ifndef ZMR_AUTH_DIGCALC_H
#define ZMR_AUTH_DIGCALC_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Hexadecimal digest text: 32 lower-case digits and a NUL.
#define DIGCALC_HEX_SIZE 33

// Writes the 16 bytes of Bin as 32 lower-case hexadecimal digits (high nibble first) and a NUL.
void CvtHex(unsigned char *Bin, unsigned char *Hex);

// MD5 of `len` bytes of `data` as hexadecimal text into buf (DIGCALC_HEX_SIZE bytes); returns buf.
char *our_MD5Data(const unsigned char *data, unsigned int len, char *buf);

// The expected response MD5(MD5(username:realm:password):nonce:MD5(cmd:url)) in hexadecimal
// into result (DIGCALC_HEX_SIZE bytes). Allocates nothing and leaves no copy of the password
// behind. Returns 0, or -1 (and an empty result) when an argument is null.
int compute_digest_response(const char *username, const char *password, const char *realm, const char *cmd,
                            const char *url, const char *nonce, char *result);

// A new nonce into outbuff (DIGCALC_HEX_SIZE bytes): 128 bits from the kernel's random
// source as 32 lower-case hexadecimal digits. On the rare system where no random source
// can be read, outbuff is left empty; rtsp_create_nonce reports that.
void create_nonce(char *outbuff);
// The same; false (and an empty outbuff) when no random bytes could be read.
bool rtsp_create_nonce(char *outbuff);

// True when the NUL-terminated `given` equals the expected digest text `expected`
// (DIGCALC_HEX_SIZE - 1 characters). The time taken does not depend on where they differ.
bool rtsp_digest_equal(const char *expected, const char *given);

// Overwrites `size` bytes at p with zeros in a way the compiler may not drop.
void rtsp_wipe(void *p, size_t size);

#ifdef __cplusplus
}
#endif

#endif
