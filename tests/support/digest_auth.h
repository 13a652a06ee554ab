// The client's side of Digest authentication without qop (RFC 2617 3.2.2), computed by the
// tests on their own from the MD5 primitive.
#ifndef ZMR_TESTS_SUPPORT_DIGEST_AUTH_H
#define ZMR_TESTS_SUPPORT_DIGEST_AUTH_H

#include <string>

namespace zmr_test {

// Lower-case hexadecimal MD5 of `text`.
std::string md5_hex(const std::string &text);

// MD5(MD5(user:realm:password):nonce:MD5(method:uri)).
std::string digest_response(const std::string &user, const std::string &password, const std::string &realm,
                            const std::string &nonce, const std::string &method, const std::string &uri);

// The "Authorization: Digest ..." header line, with its CRLF, that answers the challenge.
std::string digest_authorization(const std::string &user, const std::string &password, const std::string &realm,
                                 const std::string &nonce, const std::string &method, const std::string &uri);

}  // namespace zmr_test

#endif
