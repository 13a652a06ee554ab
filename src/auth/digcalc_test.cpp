// Unit tests of the Digest computation, the nonces and the response comparison.
#include "auth/digcalc.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

namespace {

TEST(Digcalc, ResponseOfTheRfc2069Example) {
    // RFC 2069 2.4 with its published erratum: the example's response is 1949323746fe...
    char result[DIGCALC_HEX_SIZE];
    ASSERT_EQ(compute_digest_response("Mufasa", "CircleOfLife", "testrealm@host.com", "GET", "/dir/index.html",
                                      "dcd98b7102dd2f0e8b11d0f600bfb0c093", result),
              0);
    EXPECT_STREQ(result, "1949323746fe6a43ef61f9606e7febea");
    EXPECT_EQ(compute_digest_response("Mufasa", nullptr, "r", "GET", "/", "n", result), -1);
    EXPECT_STREQ(result, "");
}

TEST(Digcalc, HexDigestsAreLowerCase) {
    char hex[DIGCALC_HEX_SIZE];
    EXPECT_STREQ(our_MD5Data(reinterpret_cast<const unsigned char *>(""), 0, hex), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_STREQ(our_MD5Data(reinterpret_cast<const unsigned char *>("abc"), 3, hex),
                 "900150983cd24fb0d6963f7d28e17f72");
    unsigned char bin[16];
    for (int i = 0; i < 16; ++i) bin[i] = static_cast<unsigned char>(i * 17);
    unsigned char text[DIGCALC_HEX_SIZE];
    CvtHex(bin, text);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "00112233445566778899aabbccddeeff");
}

TEST(Digcalc, NoncesAreRandomAndLeaveTheHostsRandAlone) {
    // The nonces used to come from srand(time) and rand(): every challenge within one second
    // was the same, guessable, and the host's own rand() sequence was reseeded.
    srand(7);
    const int first = rand();
    srand(7);
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char nonce[DIGCALC_HEX_SIZE];
        ASSERT_TRUE(rtsp_create_nonce(nonce));
        ASSERT_EQ(strlen(nonce), 32u);
        ASSERT_EQ(strspn(nonce, "0123456789abcdef"), 32u) << nonce;
        seen.insert(nonce);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(rand(), first);
}

TEST(Digcalc, ResponsesCompareWholeAndCaseSensitive) {
    const char *expected = "1949323746fe6a43ef61f9606e7febea";
    struct Case {
        const char *given;
        bool equal;
    };
    const Case cases[] = {
        {"1949323746fe6a43ef61f9606e7febea", true},
        {"1949323746FE6A43EF61F9606E7FEBEA", false},
        {"1949323746fe6a43ef61f9606e7febe", false},
        {"1949323746fe6a43ef61f9606e7febea0", false},
        {"0949323746fe6a43ef61f9606e7febea", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(rtsp_digest_equal(expected, c.given), c.equal) << c.given;
}

}  // namespace
