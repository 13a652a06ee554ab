// MD5 message digest (RFC 1321), computed the same on hosts of either byte order.
#ifndef ZMR_AUTH_CRYPTO_MD5_H
#define ZMR_AUTH_CRYPTO_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_MD5_DIGEST_SIZE 16

// The running computation; belongs to one caller.
typedef struct crypto_md5_ctx {
    uint32_t buf[4];  // the state words A, B, C, D
    uint32_t bits[2]; // message length in bits so far, low word first
    uint8_t in[64];   // the partly filled input block
} crypto_md5_ctx;

// Sets the initial state of RFC 1321 and a length of 0.
void crypto_md5_start(crypto_md5_ctx *ctx);
// Adds `size` bytes; data may be null when size is 0.
void crypto_md5_append(crypto_md5_ctx *ctx, const void *data, size_t size);
// Pads the message and writes the 16-byte digest to `out`. Start the context again before
// using it for another message.
void crypto_md5_finish(crypto_md5_ctx *ctx, uint8_t *out);
// Digest of one message in one call.
void crypto_md5_simple(uint8_t *out, const void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
