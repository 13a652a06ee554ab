// Digest computation of HTTP Digest authentication (RFC 2617 3.2.2, the response without
// qop), the server's nonces and the comparison of a client's response.
#include "auth/digcalc.h"

#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "auth/crypto_md5.h"
#include "runtime/rtsp_misc.h"

namespace {

constexpr size_t nonce_bytes = 16;  // 128 bits
constexpr char hex_digits[] = "0123456789abcdef";

void to_hex(const uint8_t *bin, size_t n, char *hex) {
    for (size_t i = 0; i < n; ++i) {
        hex[2 * i] = hex_digits[bin[i] >> 4];
        hex[2 * i + 1] = hex_digits[bin[i] & 0x0F];
    }
    hex[2 * n] = '\0';
}

// MD5 of the texts joined by colons, as hexadecimal text. The context and the digest, which
// held the password for HA1, are wiped before returning.
void md5_joined(char *hex, std::initializer_list<const char *> parts) {
    crypto_md5_ctx ctx;
    crypto_md5_start(&ctx);
    bool first = true;
    for (const char *p : parts) {
        if (!first) crypto_md5_append(&ctx, ":", 1);
        crypto_md5_append(&ctx, p, strlen(p));
        first = false;
    }
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_finish(&ctx, digest);
    to_hex(digest, sizeof digest, hex);
    rtsp_wipe(&ctx, sizeof ctx);
    rtsp_wipe(digest, sizeof digest);
}

}  // namespace

extern "C" {

void CvtHex(unsigned char *Bin, unsigned char *Hex) {
    to_hex(Bin, CRYPTO_MD5_DIGEST_SIZE, reinterpret_cast<char *>(Hex));
}

char *our_MD5Data(const unsigned char *data, unsigned int len, char *buf) {
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_simple(digest, data, len);
    to_hex(digest, sizeof digest, buf);
    return buf;
}

// HA1 = MD5(username:realm:password), HA2 = MD5(method:uri), response = MD5(HA1:nonce:HA2).
int compute_digest_response(const char *username, const char *password, const char *realm, const char *cmd,
                            const char *url, const char *nonce, char *result) {
    if (result == nullptr) return -1;
    result[0] = '\0';
    if (username == nullptr || password == nullptr || realm == nullptr || cmd == nullptr || url == nullptr ||
        nonce == nullptr)
        return -1;
    char ha1[DIGCALC_HEX_SIZE], ha2[DIGCALC_HEX_SIZE];
    md5_joined(ha1, {username, realm, password});
    md5_joined(ha2, {cmd, url});
    md5_joined(result, {ha1, nonce, ha2});
    // HA1 is as good as the password for this realm.
    rtsp_wipe(ha1, sizeof ha1);
    return 0;
}

bool rtsp_create_nonce(char *outbuff) {
    uint8_t bin[nonce_bytes];
    if (rtsp_random_bytes(bin, sizeof bin) != 0) {
        outbuff[0] = '\0';
        return false;
    }
    to_hex(bin, sizeof bin, outbuff);
    return true;
}

void create_nonce(char *outbuff) { rtsp_create_nonce(outbuff); }

bool rtsp_digest_equal(const char *expected, const char *given) {
    constexpr size_t n = DIGCALC_HEX_SIZE - 1;
    // The length of the client's text is public; only the digits are compared in constant
    // time, all of them whatever the first difference.
    if (strnlen(given, n + 1) != n) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return diff == 0;
}

void rtsp_wipe(void *p, size_t size) {
    // Stores through a volatile pointer are not dead stores the optimiser may remove.
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < size; ++i) v[i] = 0;
}

}  // extern "C"
