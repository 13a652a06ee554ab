// MD5 message digest of RFC 1321: four rounds of sixteen steps over 64-byte blocks, words
// read and the digest written little-endian byte by byte, so the host's byte order is moot.
#include "auth/crypto_md5.h"

#include <string.h>

namespace {

constexpr size_t block_size = 64;
constexpr size_t length_offset = 56;  // where the 64-bit bit count starts in the last block

// T[i] = floor(2^32 * |sin(i + 1)|), RFC 1321 section 3.4.
constexpr uint32_t sine_table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Per-round left rotations, RFC 1321 section 3.4.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Processes one 64-byte block into the state (RFC 1321 section 3.4).
void transform(uint32_t state[4], const uint8_t block[block_size]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:  // F(X,Y,Z) = XY v not(X) Z
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:  // G(X,Y,Z) = XZ v Y not(Z)
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:  // H(X,Y,Z) = X xor Y xor Z
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:  // I(X,Y,Z) = Y xor (X v not(Z))
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        const uint32_t sum = a + f + sine_table[i] + x[k];
        a = d;
        d = c;
        c = b;
        b = b + rotl(sum, shifts[round][i % 4]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

extern "C" {

void crypto_md5_start(crypto_md5_ctx *ctx) {
    ctx->buf[0] = 0x67452301u;
    ctx->buf[1] = 0xefcdab89u;
    ctx->buf[2] = 0x98badcfeu;
    ctx->buf[3] = 0x10325476u;
    ctx->bits[0] = 0;
    ctx->bits[1] = 0;
}

void crypto_md5_append(crypto_md5_ctx *ctx, const void *data, size_t size) {
    if (size == 0) return;
    const auto *p = static_cast<const uint8_t *>(data);
    const size_t used = (ctx->bits[0] >> 3) & (block_size - 1);

    // The bit count is 64 bits wide across two words; RFC 1321 keeps it modulo 2^64.
    const uint64_t count = (static_cast<uint64_t>(ctx->bits[1]) << 32 | ctx->bits[0]) +
                           (static_cast<uint64_t>(size) << 3);
    ctx->bits[0] = static_cast<uint32_t>(count);
    ctx->bits[1] = static_cast<uint32_t>(count >> 32);

    if (used != 0) {
        const size_t room = block_size - used;
        if (size < room) {
            memcpy(ctx->in + used, p, size);
            return;
        }
        memcpy(ctx->in + used, p, room);
        transform(ctx->buf, ctx->in);
        p += room;
        size -= room;
    }
    for (; size >= block_size; p += block_size, size -= block_size) transform(ctx->buf, p);
    if (size > 0) memcpy(ctx->in, p, size);
}

void crypto_md5_finish(crypto_md5_ctx *ctx, uint8_t *out) {
    // Padding: one 1 bit, then 0 bits up to 56 bytes modulo 64, then the original length in
    // bits as a 64-bit little-endian number (RFC 1321 sections 3.1 and 3.2).
    size_t used = (ctx->bits[0] >> 3) & (block_size - 1);
    ctx->in[used++] = 0x80;
    if (used > length_offset) {
        memset(ctx->in + used, 0, block_size - used);
        transform(ctx->buf, ctx->in);
        used = 0;
    }
    memset(ctx->in + used, 0, length_offset - used);
    store_le32(ctx->in + length_offset, ctx->bits[0]);
    store_le32(ctx->in + length_offset + 4, ctx->bits[1]);
    transform(ctx->buf, ctx->in);
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, ctx->buf[i]);
}

void crypto_md5_simple(uint8_t *out, const void *data, size_t size) {
    crypto_md5_ctx ctx;
    crypto_md5_start(&ctx);
    crypto_md5_append(&ctx, data, size);
    crypto_md5_finish(&ctx, out);
}

}  // extern "C"
