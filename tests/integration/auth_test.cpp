// Basic and Digest authentication on the wire: challenges and their nonces, what the host's
// callbacks decide, replayed and misdirected responses, the bound on guessing, the realm
// texts, and that no credential reaches a log line or a trace.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "support/digest_auth.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

// Channels: 0 "/live" and 1 "/video" need an account, 2 "/open" is open to everybody.
constexpr int open_channel = 2;
constexpr const char *user = "alice";
constexpr const char *password = "wonder-land";

// What the host's callbacks saw; they run on connection threads.
struct host_log {
    std::mutex m;
    std::string last_user, last_password;
    int status_override = 0;  // when not 0, the Basic callback's answer for every user
} host;

int basic_host(int ch, const char *u, const char *p) {
    std::lock_guard<std::mutex> lock(host.m);
    host.last_user = u != nullptr ? u : "(null)";
    host.last_password = p != nullptr ? p : "(null)";
    if (host.status_override != 0) return host.status_override;
    if (u == nullptr) return ch == open_channel ? 200 : 401;
    return strcmp(u, user) == 0 && strcmp(p, password) == 0 ? 200 : 401;
}

int digest_host(int ch, const char *u, char *p) {
    if (u == nullptr) {
        if (ch == open_channel) p[0] = '\0';  // open: an empty password for nobody in particular
        return 200;
    }
    if (strcmp(u, user) != 0) return 401;  // unknown user: the buffer stays as it was
    snprintf(p, 64, "%s", password);
    return 200;
}

// The response with the test's account unless another is given.
std::string response_for(const std::string &method, const std::string &uri, const std::string &realm,
                         const std::string &nonce, const std::string &pw = password, const std::string &u = user) {
    return digest_response(u, pw, realm, nonce, method, uri);
}

struct challenge_t {
    std::string realm, nonce;
};

// The realm and nonce of a Digest challenge reply; empty when it is none.
challenge_t digest_challenge(const std::string &reply) {
    std::smatch m;
    static const std::regex re("\r\nWWW-Authenticate: Digest realm=\"([^\"]*)\",nonce=\"([0-9a-f]{32})\"\r\n");
    if (!std::regex_search(reply, m, re)) return {};
    return {m[1].str(), m[2].str()};
}

std::string authorization(const std::string &method, const std::string &uri, const challenge_t &c,
                          const std::string &pw = password, const std::string &u = user) {
    return digest_authorization(u, pw, c.realm, c.nonce, method, uri);
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

class Auth : public rtsp_fixture {
protected:
    void SetUp() override {
        rtsp_fixture::SetUp();
        unsetenv("RTSP_AUTH_REALM");
        host.status_override = 0;
        ASSERT_EQ(start({h264_channel("/live"), h264_channel("/video"), h264_channel("/open")}), 0);
    }
    void TearDown() override {
        rtsp_fixture::TearDown();
        unsetenv("RTSP_AUTH_REALM");
        // Later tests in this process start open.
        zmr_rtsp_authentication_init(nullptr);
        zmr_rtsp_digest_authentication_init(nullptr);
    }
    // A DESCRIBE of `path` that is challenged, and the challenge.
    challenge_t challenged(const std::string &path = "/live", int cseq = 1) {
        const std::string reply = ask("DESCRIBE", path, cseq);
        EXPECT_TRUE(starts_with(reply, "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(cseq) + "\r\n")) << reply;
        return digest_challenge(reply);
    }
    std::string describe_with(const std::string &path, const std::string &headers, int cseq = 2) {
        return ask("DESCRIBE", path, cseq, headers);
    }
};

TEST_F(Auth, DigestChallengeThenTheRightResponsePlays) {
    zmr_rtsp_digest_authentication_init(digest_host);
    ASSERT_TRUE(rtsp.connect(port));
    const std::string first = ask("DESCRIBE", "/live", 1);
    const challenge_t c = digest_challenge(first);
    ASSERT_EQ(c.realm, "/live") << first;
    // Exactly the challenge header: a comma straight before nonce, no Session header.
    EXPECT_EQ(first, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"/live\",nonce=\"" +
                         c.nonce + "\"\r\n\r\n");

    // The connection's statistics name the user once one has authenticated.
    auto stats_user = [] {
        zmr_rtsp_conn_stats_t rec;
        unsigned int count = 0;
        EXPECT_EQ(zmr_rtsp_get_connection_stats(&rec, 1, &count), 0);
        EXPECT_EQ(count, 1u);
        return std::string(count == 1 ? rec.user : "?");
    };
    EXPECT_EQ(stats_user(), "");
    const std::string live = url("/live");
    EXPECT_TRUE(starts_with(describe_with("/live", authorization("DESCRIBE", live, c)), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"));
    EXPECT_EQ(stats_user(), user);
    // The nonce stays good for the following requests; each is checked.
    const std::string track = live + "/trackID=0";
    EXPECT_TRUE(starts_with(ask("SETUP", "/live/trackID=0", 3, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"),
                            "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\n"));
    const challenge_t c2 = challenged("/live", 4);
    ASSERT_NE(c2.nonce, c.nonce);
    EXPECT_TRUE(starts_with(ask("SETUP", "/live/trackID=0", 5,
                                "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n" +
                                    authorization("SETUP", track, c2)),
                            "RTSP/1.0 200 OK\r\nCSeq: 5\r\n"));
    EXPECT_TRUE(starts_with(ask("PLAY", "/live", 6, authorization("PLAY", live, c2)), "RTSP/1.0 200 OK\r\nCSeq: 6\r\n"));
    // OPTIONS and TEARDOWN need no credentials.
    EXPECT_TRUE(starts_with(ask("OPTIONS", "/live", 7), "RTSP/1.0 200 OK\r\nCSeq: 7\r\n"));
    EXPECT_TRUE(starts_with(ask("TEARDOWN", "/live", 8), "RTSP/1.0 200 OK\r\nCSeq: 8\r\n"));
}

TEST_F(Auth, DigestRefusals) {
    zmr_rtsp_digest_authentication_init(digest_host);
    const std::string live = url("/live");
    struct Case {
        const char *name;
        std::function<std::string(const challenge_t &)> header;
    };
    const Case cases[] = {
        {"wrong password", [&](const challenge_t &c) { return authorization("DESCRIBE", live, c, "guess"); }},
        {"unknown user", [&](const challenge_t &c) { return authorization("DESCRIBE", live, c, password, "bob"); }},
        {"upper-case response",
         [&](const challenge_t &c) {
             std::string h = authorization("DESCRIBE", live, c);
             const size_t r = h.find("response=\"") + 10;
             for (size_t i = r; i < r + 32; ++i) h[i] = static_cast<char>(toupper(h[i]));
             return h;
         }},
        {"other realm", [&](const challenge_t &c) { return authorization("DESCRIBE", live, {"/video", c.nonce}); }},
        {"stale nonce", [&](const challenge_t &) { return authorization("DESCRIBE", live, {"/live", std::string(32, 'a')}); }},
        // A response made for /video (with this very nonce) must not open /live.
        {"uri of another stream", [&](const challenge_t &c) { return authorization("DESCRIBE", url("/video"), c); }},
        {"algorithm other than MD5",
         [&](const challenge_t &c) {
             std::string h = authorization("DESCRIBE", live, c);
             return h.insert(h.size() - 2, ", algorithm=SHA-256");
         }},
        {"no response item",
         [&](const challenge_t &c) {
             return "Authorization: Digest username=\"alice\", realm=\"/live\", nonce=\"" + c.nonce + "\", uri=\"" +
                    live + "\"\r\n";
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A connection per case, so that the failures do not add up to the limit.
        rtsp.close();
        ASSERT_TRUE(rtsp.connect(port));
        const challenge_t c = challenged();
        const std::string reply = describe_with("/live", k.header(c));
        EXPECT_TRUE(starts_with(reply, "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n")) << reply;
        // Every refusal comes with a new challenge.
        const challenge_t next = digest_challenge(reply);
        EXPECT_FALSE(next.nonce.empty()) << reply;
        EXPECT_NE(next.nonce, c.nonce);
    }
}

TEST_F(Auth, DigestItemsInAnyOrderWithAnUnquotedAlgorithm) {
    zmr_rtsp_digest_authentication_init(digest_host);
    ASSERT_TRUE(rtsp.connect(port));
    const challenge_t c = challenged();
    // The request line names the stream absolutely, the uri item as a path: the same stream.
    const std::string resp = response_for("DESCRIBE", "/live", c.realm, c.nonce);
    const std::string header = "authorization: digest algorithm=MD5,response=\"" + resp + "\", uri=\"/live\",nonce=" +
                               c.nonce + ", qop=\"auth\", realm=\"/live\",opaque=\"x\",  username=\"alice\"\r\n";
    EXPECT_TRUE(starts_with(describe_with("/live", header), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"));
}

TEST_F(Auth, NoncesAreFreshForEveryChallenge) {
    zmr_rtsp_digest_authentication_init(digest_host);
    ASSERT_TRUE(rtsp.connect(port));
    std::set<std::string> nonces;
    for (int i = 1; i <= 200; ++i) {
        const challenge_t c = challenged("/live", i);
        ASSERT_EQ(c.nonce.size(), 32u);
        nonces.insert(c.nonce);
    }
    EXPECT_EQ(nonces.size(), 200u);
}

TEST_F(Auth, ResponseReplayedOnAnotherConnectionIsRefused) {
    zmr_rtsp_digest_authentication_init(digest_host);
    ASSERT_TRUE(rtsp.connect(port));
    const challenge_t c = challenged();
    const std::string header = authorization("DESCRIBE", url("/live"), c);
    ASSERT_TRUE(starts_with(describe_with("/live", header), "RTSP/1.0 200 OK\r\n"));

    rtsp_client other;
    ASSERT_TRUE(other.connect(port));
    const std::string request = "DESCRIBE " + url("/live") + " RTSP/1.0\r\nCSeq: 2\r\n" + header + "\r\n";
    // Before and after a challenge of its own, the captured header opens nothing.
    for (int i = 0; i < 2; ++i) {
        const auto reply = other.exchange(request);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(starts_with(*reply, "RTSP/1.0 401 Unauthorized\r\n")) << *reply;
        EXPECT_NE(digest_challenge(*reply).nonce, c.nonce);
    }
}

TEST_F(Auth, SixthFailedAttemptClosesTheConnection) {
    zmr_rtsp_digest_authentication_init(digest_host);
    ASSERT_TRUE(rtsp.connect(port));
    challenge_t c = challenged();
    // Requests without credentials are challenges, not attempts.
    c = challenged("/live", 2);
    int cseq = 3;
    for (int attempt = 1; attempt <= 6; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string reply = describe_with("/live", authorization("DESCRIBE", url("/live"), c, "guess"), cseq++);
        ASSERT_TRUE(starts_with(reply, "RTSP/1.0 401 Unauthorized\r\n")) << reply;
        c = digest_challenge(reply);
        if (attempt < 6) {
            EXPECT_FALSE(rtsp.closed_within(std::chrono::milliseconds(0)));
        }
    }
    EXPECT_TRUE(rtsp.closed_within(std::chrono::seconds(5)));
    ASSERT_TRUE(log->wait_for("too many attempts: closing the connection", std::chrono::seconds(5)));
    // One warning per failure, naming the client and the user, never the password.
    EXPECT_EQ(log->count("authentication failed for user 'alice'"), 6) << log->text();
    const std::string text = log->text();
    const std::regex warning("<4> RTSP session \\d+ from 127\\.0\\.0\\.1:\\d+: authentication failed for user 'alice'");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), warning), std::sregex_iterator()), 6) << text;
    EXPECT_EQ(log->text().find("guess"), std::string::npos);
    // A new connection starts with a clean count.
    rtsp.close();
    ASSERT_TRUE(rtsp.connect(port));
    const challenge_t fresh = challenged();
    EXPECT_TRUE(starts_with(describe_with("/live", authorization("DESCRIBE", url("/live"), fresh)), "RTSP/1.0 200 OK\r\n"));
}

TEST_F(Auth, OpenChannelBesideProtectedOnes) {
    for (int scheme = 0; scheme < 2; ++scheme) {
        SCOPED_TRACE(scheme == 0 ? "Digest" : "Basic");
        if (scheme == 0) {
            zmr_rtsp_digest_authentication_init(digest_host);
        } else {
            zmr_rtsp_digest_authentication_init(nullptr);
            zmr_rtsp_authentication_init(basic_host);
        }
        ASSERT_TRUE(rtsp.connect(port));
        EXPECT_TRUE(starts_with(ask("DESCRIBE", "/open", 1), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n"));
        EXPECT_TRUE(starts_with(ask("SETUP", "/open/trackID=0", 2, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"),
                                "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"));
        rtsp.close();
        ASSERT_TRUE(rtsp.connect(port));
        EXPECT_TRUE(starts_with(ask("DESCRIBE", "/video", 1), "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n"));
        rtsp.close();
    }
}

// Every switch of scheme through the public registration calls alone. Withdrawing the Digest
// callback used to leave its hook behind, which then let every request through instead of
// handing the checks back to Basic.
TEST_F(Auth, EverySwitchOfSchemeThroughTheRegistrationCalls) {
    enum class scheme { none, basic, digest };
    struct step {
        const char *name;
        void (*change)();
        scheme expected;
    };
    const step steps[] = {
        {"nothing registered", [] {}, scheme::none},
        {"Basic", [] { zmr_rtsp_authentication_init(basic_host); }, scheme::basic},
        {"Basic and Digest", [] { zmr_rtsp_digest_authentication_init(digest_host); }, scheme::digest},
        {"Digest withdrawn: back to Basic", [] { zmr_rtsp_digest_authentication_init(nullptr); }, scheme::basic},
        {"Basic withdrawn: open", [] { zmr_rtsp_authentication_init(nullptr); }, scheme::none},
        {"Digest alone", [] { zmr_rtsp_digest_authentication_init(digest_host); }, scheme::digest},
        {"Basic beside Digest", [] { zmr_rtsp_authentication_init(basic_host); }, scheme::digest},
        {"Basic withdrawn: Digest stays", [] { zmr_rtsp_authentication_init(nullptr); }, scheme::digest},
        {"Digest withdrawn: open again", [] { zmr_rtsp_digest_authentication_init(nullptr); }, scheme::none},
    };
    const std::string basic_good = "Authorization: Basic YWxpY2U6d29uZGVyLWxhbmQ=\r\n";
    for (const step &st : steps) {
        SCOPED_TRACE(st.name);
        st.change();
        ASSERT_TRUE(rtsp.connect(port));
        const std::string anonymous = ask("DESCRIBE", "/live", 1);
        switch (st.expected) {
            case scheme::none: EXPECT_TRUE(starts_with(anonymous, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n")) << anonymous; break;
            case scheme::basic:
                EXPECT_EQ(anonymous, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"/live\"\r\n\r\n");
                EXPECT_TRUE(starts_with(describe_with("/live", basic_good), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"));
                break;
            case scheme::digest: {
                const challenge_t c = digest_challenge(anonymous);
                ASSERT_EQ(c.realm, "/live") << anonymous;
                // Basic credentials do not pass where Digest is in force.
                EXPECT_TRUE(starts_with(describe_with("/live", basic_good), "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"));
                const challenge_t again = digest_challenge(ask("DESCRIBE", "/live", 3));
                EXPECT_TRUE(starts_with(describe_with("/live", authorization("DESCRIBE", url("/live"), again), 4),
                                        "RTSP/1.0 200 OK\r\nCSeq: 4\r\n"));
                break;
            }
        }
        rtsp.close();
    }
}

TEST_F(Auth, BasicCredentials) {
    zmr_rtsp_authentication_init(basic_host);
    ASSERT_TRUE(rtsp.connect(port));
    EXPECT_EQ(ask("DESCRIBE", "/live", 1), "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"/live\"\r\n\r\n");
    {
        std::lock_guard<std::mutex> lock(host.m);
        EXPECT_EQ(host.last_user, "(null)");  // asked about anonymous access
    }
    struct Case {
        const char *name;
        std::string header;
        int host_status;
        std::string reply;  // start of the reply
        std::string seen_user, seen_password;
    };
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n";
    const std::string unauthorized = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"/live\"\r\n\r\n";
    const std::string bad = "RTSP/1.0 400 Bad Request\r\nCSeq: 2\r\n\r\n";
    // "alice:wonder-land", "alice:guess", "alice" (no colon), "a:b:c"
    const Case cases[] = {
        {"right", "Authorization: Basic YWxpY2U6d29uZGVyLWxhbmQ=\r\n", 0, ok, "alice", "wonder-land"},
        {"blanks around", "Authorization:   Basic    YWxpY2U6d29uZGVyLWxhbmQ=   \r\n", 0, ok, "alice", "wonder-land"},
        {"header in lower case", "authorization: basic YWxpY2U6d29uZGVyLWxhbmQ=\r\n", 0, ok, "alice", "wonder-land"},
        {"wrong password", "Authorization: Basic YWxpY2U6Z3Vlc3M=\r\n", 0, unauthorized, "alice", "guess"},
        {"password with a colon", "Authorization: Basic YTpiOmM=\r\n", 0, unauthorized, "a", "b:c"},
        {"no colon", "Authorization: Basic YWxpY2U=\r\n", 0, bad, "", ""},
        {"not Base64", "Authorization: Basic !!!!\r\n", 0, bad, "", ""},
        {"too long", "Authorization: Basic " + std::string(400, 'Q') + "\r\n", 0, bad, "", ""},
        {"host answers 400", "Authorization: Basic YWxpY2U6d29uZGVyLWxhbmQ=\r\n", 400, bad, "alice", "wonder-land"},
        {"host answers 403", "Authorization: Basic YWxpY2U6d29uZGVyLWxhbmQ=\r\n", 403,
         "RTSP/1.0 500 Internal Server Error\r\nCSeq: 2\r\nSession: <id>\r\n\r\n", "alice", "wonder-land"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rtsp.close();  // a fresh connection each, so that failures do not add up to the limit
        ASSERT_TRUE(rtsp.connect(port));
        {
            std::lock_guard<std::mutex> lock(host.m);
            host.status_override = c.host_status;
            host.last_user = host.last_password = "";
        }
        const std::string reply = describe_with("/live", c.header);
        EXPECT_TRUE(starts_with(reply, c.reply)) << reply;
        std::lock_guard<std::mutex> lock(host.m);
        EXPECT_EQ(host.last_user, c.seen_user);
        EXPECT_EQ(host.last_password, c.seen_password);
    }
}

TEST_F(Auth, RealmTextsStayInsideTheirQuotes) {
    // 40 characters after the quote, CR and LF are dropped. The library reads the environment
    // when it starts.
    stop();
    setenv("RTSP_AUTH_REALM", "Cam\"era\r\nX-Injected: 1 0123456789abcdefghijklmnop", 1);
    ASSERT_EQ(start({h264_channel("/live"), h264_channel("/video"), h264_channel("/open")}), 0);
    const std::string clean = "CameraX-Injected: 1 0123456789abcdefghijklmnop";
    ASSERT_EQ(clean.size(), 46u);
    zmr_rtsp_authentication_init(basic_host);
    ASSERT_TRUE(rtsp.connect(port));
    EXPECT_EQ(ask("DESCRIBE", "/live", 1),
              "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"" + clean + "\"\r\n\r\n");
    zmr_rtsp_digest_authentication_init(digest_host);
    const challenge_t c = challenged("/live", 2);
    EXPECT_EQ(c.realm, clean.substr(0, 32));
    EXPECT_TRUE(starts_with(describe_with("/live", authorization("DESCRIBE", url("/live"), c), 3), "RTSP/1.0 200 OK\r\n"));
}

TEST_F(Auth, CredentialsReachNoLogLineOrTrace) {
    // Debug level, request and reply traces on.
    stderr_capture traces;
    zmr_rtsp_digest_authentication_init(digest_host);
    ASSERT_TRUE(rtsp.connect(port));
    const challenge_t c = challenged();
    const std::string good = authorization("DESCRIBE", url("/live"), c);
    const std::string bad = authorization("DESCRIBE", url("/live"), c, "guess-word");
    ASSERT_TRUE(starts_with(describe_with("/live", good), "RTSP/1.0 200 OK\r\n"));
    const challenge_t c2 = challenged("/live", 3);
    const std::string bad2 = authorization("DESCRIBE", url("/live"), c2, "guess-word");
    ASSERT_TRUE(starts_with(describe_with("/live", bad2, 4), "RTSP/1.0 401 Unauthorized\r\n"));
    rtsp.close();
    zmr_rtsp_digest_authentication_init(nullptr);
    zmr_rtsp_authentication_init(basic_host);
    ASSERT_TRUE(rtsp.connect(port));
    const std::string basic_good = "YWxpY2U6d29uZGVyLWxhbmQ=";
    ASSERT_TRUE(starts_with(describe_with("/live", "Authorization: Basic " + basic_good + "\r\n"), "RTSP/1.0 200 OK\r\n"));
    ASSERT_TRUE(starts_with(describe_with("/live", "Authorization: Basic YWxpY2U6Z3Vlc3Mtd29yZA==\r\n", 3),
                            "RTSP/1.0 401 Unauthorized\r\n"));
    rtsp.close();
    stop();
    const std::string logged = log->text() + traces.text();
    ASSERT_NE(logged.find("Authorization: Digest ***"), std::string::npos) << "the requests were not traced";
    const std::string secrets[] = {
        password,
        "guess-word",
        response_for("DESCRIBE", url("/live"), c.realm, c.nonce),
        response_for("DESCRIBE", url("/live"), c2.realm, c2.nonce, "guess-word"),
        basic_good,
        "YWxpY2U6Z3Vlc3Mtd29yZA==",
        "username=",
    };
    for (const std::string &s : secrets) EXPECT_EQ(logged.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace zmr_test
