// Client side of Basic and Digest authentication: challenges as servers write them and the
// Authorization header against the digests of RFC 2617.
#include "auth.h"

#include <gtest/gtest.h>

#include <string>

namespace zmr::load {
namespace {

std::string header_for(auth_state &a, const char *method, const char *uri) {
    char out[1024];
    const int n = a.header(method, uri, out, sizeof out);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
}

TEST(Auth, ChallengesAsServersWriteThem) {
    auth_challenge c;
    // The library's form: no blank after the comma, no qop.
    ASSERT_TRUE(parse_challenge("Digest realm=\"/live\",nonce=\"0123456789abcdef0123456789abcdef\"", c));
    EXPECT_EQ(c.kind, auth_challenge::scheme::digest);
    EXPECT_EQ(c.realm, "/live");
    EXPECT_EQ(c.nonce, "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(c.qop_auth);
    ASSERT_TRUE(parse_challenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b\", opaque=\"5ccc\", "
        "algorithm=MD5-sess, stale=FALSE",
        c));
    EXPECT_TRUE(c.qop_auth);
    EXPECT_TRUE(c.sess);
    EXPECT_EQ(c.opaque, "5ccc");
    ASSERT_TRUE(parse_challenge("Basic realm=\"a \\\"quoted\\\" realm\"", c));
    EXPECT_EQ(c.kind, auth_challenge::scheme::basic);
    EXPECT_EQ(c.realm, "a \"quoted\" realm");
    EXPECT_FALSE(parse_challenge("Negotiate abc", c));
    EXPECT_FALSE(parse_challenge("Digest realm=\"x\"", c));                       // no nonce
    EXPECT_FALSE(parse_challenge("Digest realm=\"x\", nonce=\"n\", algorithm=SHA-256", c));

    auth_challenge basic, digest;
    parse_challenge("Basic realm=\"r\"", basic);
    parse_challenge("Digest realm=\"r\", nonce=\"n\"", digest);
    EXPECT_TRUE(better_challenge(digest, basic));
    EXPECT_FALSE(better_challenge(basic, digest));
    EXPECT_TRUE(better_challenge(basic, auth_challenge{}));
}

TEST(Auth, BasicHeader) {
    auth_state a;
    a.set_credentials("Aladdin", "open sesame");
    EXPECT_EQ(header_for(a, "DESCRIBE", "rtsp://h/x"), "");  // nothing before a challenge
    auth_challenge c;
    parse_challenge("Basic realm=\"WallyWorld\"", c);
    a.challenge(c, "");
    EXPECT_EQ(header_for(a, "DESCRIBE", "rtsp://h/x"), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
}

TEST(Auth, DigestWithQopMatchesTheRfcExample) {
    auth_state a;
    a.set_credentials("Mufasa", "Circle Of Life");
    auth_challenge c;
    ASSERT_TRUE(parse_challenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                                c));
    a.challenge(c, "0a4f113b");
    EXPECT_EQ(header_for(a, "GET", "/dir/index.html"),
              "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
              "cnonce=\"0a4f113b\", qop=auth, nc=00000001\r\n");
    // The nonce count goes up with every request on the same nonce.
    EXPECT_NE(header_for(a, "GET", "/dir/index.html").find("nc=00000002"), std::string::npos);
}

TEST(Auth, DigestWithoutQop) {
    // RFC 2069 form: response = MD5(HA1:nonce:HA2), the quoted items first.
    auth_state a;
    a.set_credentials("admin", "secret");
    auth_challenge c;
    ASSERT_TRUE(parse_challenge("Digest realm=\"/live\",nonce=\"abcdef\"", c));
    a.challenge(c, "ignored");
    char ha1[33], ha2[33], expected[33];
    md5_hex("admin:/live:secret", ha1);
    md5_hex("DESCRIBE:rtsp://127.0.0.1:8554/live", ha2);
    md5_hex(std::string(ha1) + ":abcdef:" + ha2, expected);
    EXPECT_EQ(header_for(a, "DESCRIBE", "rtsp://127.0.0.1:8554/live"),
              std::string("Authorization: Digest username=\"admin\", realm=\"/live\", nonce=\"abcdef\", "
                          "uri=\"rtsp://127.0.0.1:8554/live\", response=\"") +
                  expected + "\"\r\n");
    char known[33];
    md5_hex("", known);
    EXPECT_STREQ(known, "d41d8cd98f00b204e9800998ecf8427e");
    char small[16];
    EXPECT_EQ(a.header("DESCRIBE", "rtsp://x", small, sizeof small), -1);
}

}  // namespace
}  // namespace zmr::load
