// Unit tests of the Authorization header reader: which lines count, the Digest items in every
// form clients write them, and the paths of request URIs.
#include "auth/rtsp_auth_header.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/rtsp_check_auth.h"

namespace {

using zmr::digest_items;

// Checks the header reader from the outside with tables of texts and expected results: first the
// search for the Authorization line, then the splitting of its value into Digest items, then the
// URI helpers, and last the C function that hands the items out as allocated texts. Each table row
// is independent, and its name or URI is printed on failure, so a new client form is covered by
// adding a row.
TEST(AuthHeader, OnlyHeaderLinesCount) {
    struct Case {
        const char *name;
        std::string request;
        bool found;
        std::string value;
    };
    // Ends after a complete header line and without the blank line, so each row can append its own
    // headers and decide where the header part stops.
    const std::string line = "DESCRIBE rtsp://h/live RTSP/1.0\r\nCSeq: 2\r\n";
    // The rejected rows hold the wanted text in a place that must not count: behind the blank
    // line, inside another header's value or in the request line. A Basic line must be passed
    // over, not end the search.
    const Case cases[] = {
        {"plain", line + "Authorization: Digest username=\"u\"\r\n\r\n", true, "username=\"u\""},
        {"any case, blanks", line + "authorization:\tdigest   username=u  \r\n\r\n", true, "username=u"},
        {"no blank after the colon", line + "AUTHORIZATION:Digest a=b\r\n\r\n", true, "a=b"},
        {"LF line ends", "DESCRIBE rtsp://h/live RTSP/1.0\nCSeq: 2\nAuthorization: Digest a=b\n\n", true, "a=b"},
        {"the scheme alone", line + "Authorization: Digest\r\n\r\n", true, ""},
        {"other scheme first", line + "Authorization: Basic dTpw\r\nAuthorization: Digest a=b\r\n\r\n", true, "a=b"},
        {"longer scheme word", line + "Authorization: Digestive a=b\r\n\r\n", false, ""},
        {"inside another header", line + "X-Note: Authorization: Digest a=b\r\n\r\n", false, ""},
        {"in the body", line + "Content-Length: 30\r\n\r\nAuthorization: Digest a=b\r\n", false, ""},
        {"in the request line", "DESCRIBE rtsp://h/Authorization: Digest a=b RTSP/1.0\r\n\r\n", false, ""},
        {"other header name", line + "Proxy-Authorization: Digest a=b\r\n\r\n", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view value;
        EXPECT_EQ(zmr::find_authorization(c.request, "Digest", value), c.found);
        // The value is compared only after a hit; what a miss leaves in it is not part of the
        // contract tested here.
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(AuthHeader, DigestItemsInAnyOrderAndForm) {
    struct Case {
        const char *name;
        std::string value;
        std::string username, realm, nonce, uri, response;
    };
    // Expected texts follow the order username, realm, nonce, uri, response, whatever order the
    // input has. An empty one means that the item is missing or empty. In the escaped row the
    // client sends a, backslash, quote, b and the item must read as a, quote, b.
    const Case cases[] = {
        {"quoted, usual order", "username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/live\", response=\"x\"", "u", "r",
         "n", "/live", "x"},
        {"reversed, no blanks", "response=\"x\",uri=\"/live\",nonce=\"n\",realm=\"r\",username=\"u\"", "u", "r", "n",
         "/live", "x"},
        // An unquoted item used to end the reading, losing the response behind it.
        {"unquoted algorithm first", "algorithm=MD5, username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/live\", response=\"x\"",
         "u", "r", "n", "/live", "x"},
        {"token values", "username=u,realm=r,nonce=n,uri=/live,response=x", "u", "r", "n", "/live", "x"},
        {"unknown items between", "username=\"u\", qop=auth, nc=00000001, cnonce=\"c,d\", opaque=\"o\", response=\"x\"",
         "u", "", "", "", "x"},
        {"names in any case, blanks around =", "UserName = \"u\" , RESPONSE= x", "u", "", "", "", "x"},
        {"escaped quote", "username=\"a\\\"b\", response=\"x\"", "a\"b", "", "", "", "x"},
        {"commas inside quotes", "realm=\"a, b\", nonce=\"n\"", "", "a, b", "n", "", ""},
        {"empty quoted value", "username=\"\", nonce=\"n\"", "", "", "n", "", ""},
        {"item without =", "junk, username=\"u\"", "u", "", "", "", ""},
        {"first occurrence counts", "username=\"u\", username=\"v\"", "u", "", "", "", ""},
        {"unterminated quote ends the reading", "username=\"u\", realm=\"r", "u", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, so an item read in one row cannot satisfy the next.
        digest_items d;
        zmr::parse_digest_items(c.value, d);
        EXPECT_EQ(d.username.view(), c.username);
        EXPECT_EQ(d.realm.view(), c.realm);
        EXPECT_EQ(d.nonce.view(), c.nonce);
        EXPECT_EQ(d.uri.view(), c.uri);
        EXPECT_EQ(d.response.view(), c.response);
    }
    // The table cannot tell an empty item from a missing one; here username is empty yet usable,
    // while realm was not sent and is not present.
    digest_items d;
    zmr::parse_digest_items("username=\"\", algorithm=md5", d);
    EXPECT_TRUE(d.username.usable());
    EXPECT_EQ(d.algorithm.view(), "md5");
    EXPECT_FALSE(d.realm.present);
}

// A value too long for its field must be marked unusable, not cut to a prefix that could be
// compared. The nonce of 100 and the username of 300 characters fail usable(), which the Digest
// check requires of both, while the response behind them is still read in full.
TEST(AuthHeader, OverlongValuesNeverMatch) {
    digest_items d;
    zmr::parse_digest_items("nonce=\"" + std::string(100, 'a') + "\", username=\"" + std::string(300, 'u') +
                                "\", response=\"" + std::string(32, 'f') + "\"",
                            d);
    EXPECT_TRUE(d.nonce.present);
    EXPECT_FALSE(d.nonce.usable());
    EXPECT_FALSE(d.username.usable());
    EXPECT_TRUE(d.response.usable());
    EXPECT_EQ(d.response.len, 32u);
}

TEST(AuthHeader, UriPaths) {
    struct Case {
        const char *uri;
        const char *path;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:8554/live", "/live"},
        {"rtsp://user@[::1]:554/live/trackID=0", "/live/trackID=0"},
        {"RTSP://host/live?x=1", "/live?x=1"},
        {"rtsp://host:554", "/"},
        {"/live", "/live"},
        {"/a?u=rtsp://b/c", "/a?u=rtsp://b/c"},
        {"*", "*"},
    };
    for (const Case &c : cases) EXPECT_EQ(zmr::uri_path(c.uri), c.path) << c.uri;
    EXPECT_EQ(zmr::request_uri("SETUP rtsp://h/live/trackID=1 RTSP/1.0\r\nCSeq: 1\r\n"), "rtsp://h/live/trackID=1");
    // A request line of a single word has no URI, and the result is empty instead of running on
    // into the next line.
    EXPECT_EQ(zmr::request_uri("GARBAGE\r\n"), "");
}

// The same five pointers go through a failing and a succeeding call. They start as null because
// the function leaves the pointer of a missing item unchanged, which is how the caller recognises
// it.
TEST(AuthHeader, ParseAuthorizationHeaderAllocatesTheItemsFound) {
    char *username = nullptr, *realm = nullptr, *nonce = nullptr, *uri = nullptr, *response = nullptr;
    EXPECT_FALSE(parse_authorization_header("PLAY / RTSP/1.0\r\nCSeq: 1\r\n\r\n", &username, &realm, &nonce, &uri,
                                            &response));
    ASSERT_TRUE(parse_authorization_header(
        "PLAY / RTSP/1.0\r\nAuthorization: Digest username=\"u\", uri=\"/x\"\r\n\r\n", &username, &realm, &nonce,
        &uri, &response));
    ASSERT_NE(username, nullptr);
    EXPECT_STREQ(username, "u");
    ASSERT_NE(uri, nullptr);
    EXPECT_STREQ(uri, "/x");
    EXPECT_EQ(realm, nullptr);
    EXPECT_EQ(nonce, nullptr);
    EXPECT_EQ(response, nullptr);
    // Only the two items found were allocated, and they belong to the caller.
    free(username);
    free(uri);
}

}  // namespace
