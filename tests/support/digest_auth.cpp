// The client's side of Digest authentication (see digest_auth.h).
#include "support/digest_auth.h"

#include <stdint.h>

#include "auth/crypto_md5.h"

namespace zmr_test {

// Computes the answer to a Digest challenge in three layers: the header line is built around the
// response, which is itself an MD5 over two inner MD5 texts.
std::string md5_hex(const std::string &text) {
    uint8_t d[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_simple(d, text.data(), text.size());
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : d) {
        // High nibble first, two digits a byte: 0x0a gives "0a", so leading zeros survive.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string digest_response(const std::string &user, const std::string &password, const std::string &realm,
                            const std::string &nonce, const std::string &method, const std::string &uri) {
    // The inner hashes are joined as hex text, not as raw digest bytes.
    return md5_hex(md5_hex(user + ":" + realm + ":" + password) + ":" + nonce + ":" + md5_hex(method + ":" + uri));
}

std::string digest_authorization(const std::string &user, const std::string &password, const std::string &realm,
                                 const std::string &nonce, const std::string &method, const std::string &uri) {
    // The method enters only the hash, so the request sent must use the same method and uri.
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", response=\"" + digest_response(user, password, realm, nonce, method, uri) +
           "\"\r\n";
}

}  // namespace zmr_test
