// The TLS ports with our own TLS client: requests and interleaved media over rtsps://, UDP
// refused there, the protocol settings (versions, suites, compression, tickets,
// renegotiation), a certificate reload that reaches new connections only, bad certificates
// refused without losing the one in force, Basic refused on clear connections on request,
// and hostile handshakes (half ClientHellos, garbage, silence after the handshake, a
// maximal garbage record, many handshakes in a row) while a clear-text and a TLS viewer play.
#if ZMR_TLS
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <string.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/rtsp_hooks.h"
#include "support/clip_fixture.h"
#include "support/digest_auth.h"
#include "support/net.h"
#include "support/rtsp_client.h"
#include "support/tls_client.h"
#include "tls/tls_server.h"

#include <openssl/err.h>

namespace zmr_test {
namespace {

using namespace std::chrono;

// Handshake (and first request) deadline while these tests run.
constexpr int test_handshake_ms = 1500;

class tls_fixture : public clip_fixture {
protected:
    void SetUp() override {
        clip_fixture::SetUp();
        rtsp_tls_handshake_timeout_ms = test_handshake_ms;
        first = make_tls_credentials("first");
        ASSERT_FALSE(first.cert.empty());
        ASSERT_EQ(set(first), 0);
        rtsps_port = free_tcp_port();
        ASSERT_EQ(zmr_rtsp_tls_set_ports(rtsps_port, 0), 0);
    }
    void TearDown() override {
        clip_fixture::TearDown();
        EXPECT_EQ(rtsp_tls_relay_count(), 0);
        // Later tests of this process start without TLS.
        rtsp_tls_clear_credentials();
        zmr_rtsp_tls_set_ports(0, 0);
        zmr_rtsp_tls_refuse_clear_basic(0);
        rtsp_tls_handshake_timeout_ms = 10000;
    }
    static int set(const tls_credentials &c) {
        return zmr_rtsp_tls_set_certificate(c.cert.data(), c.cert.size(), c.key.data(), c.key.size());
    }
    std::string tls_url(const std::string &path) const {
        return "rtsps://127.0.0.1:" + std::to_string(rtsps_port) + path;
    }
    std::string options() const { return "OPTIONS " + tls_url("/clip") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"; }

    tls_credentials first;
    uint16_t rtsps_port = 0;
};

class TlsServer : public tls_fixture {
protected:
    void SetUp() override {
        tls_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/clip"));
    }
};

TEST_F(TlsServer, InterleavedMediaOverRtspsAndUdpRefused) {
    tls_client c;
    ASSERT_TRUE(c.connect(rtsps_port));
    const auto describe = c.exchange("DESCRIBE " + tls_url("/clip") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(describe);
    EXPECT_EQ(describe->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *describe;
    EXPECT_NE(describe->find("Content-Base: rtsps://"), std::string::npos) << *describe;
    // Media over UDP or multicast would leave in clear.
    for (const char *transport : {"RTP/AVP;unicast;client_port=40000-40001", "RTP/AVP;multicast"}) {
        const auto r = c.exchange("SETUP " + tls_url("/clip") + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " +
                                  transport + "\r\n\r\n");
        ASSERT_TRUE(r) << transport;
        EXPECT_EQ(r->rfind("RTSP/1.0 461 ", 0), 0u) << *r;
    }
    const auto setup = c.exchange("SETUP " + tls_url("/clip") +
                                  "/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *setup;
    const size_t at = setup->find("Session: ");
    ASSERT_NE(at, std::string::npos);
    const std::string session = setup->substr(at + 9, setup->find_first_of(";\r", at) - at - 9);
    const auto play = c.exchange("PLAY " + tls_url("/clip") + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
    ASSERT_TRUE(play);
    ASSERT_EQ(play->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *play;
    // RTP version 2 packets on channel 0, framed as RFC 2326 10.12 says.
    int packets = 0;
    const auto deadline = steady_clock::now() + 10s;
    while (packets < 20 && steady_clock::now() < deadline) {
        const std::string head = c.read_bytes(4, 5s);
        ASSERT_EQ(head.size(), 4u);
        ASSERT_EQ(head[0], '$');
        const size_t len = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
        const std::string body = c.read_bytes(len, 5s);
        ASSERT_EQ(body.size(), len);
        if (head[1] != 0) continue;  // RTCP
        EXPECT_EQ(static_cast<unsigned char>(body[0]) >> 6, 2);
        ++packets;
    }
    EXPECT_EQ(packets, 20);
}

// What the server accepts of a client's offer: TLS 1.2 and 1.3, forward-secret AEAD suites.
TEST_F(TlsServer, OnlyModernProtocolsAndForwardSecretSuites) {
    struct offer {
        const char *name;
        tls_client_options options;
        bool accepted;
    };
    const offer offers[] = {
        {"TLS 1.0", {TLS1_VERSION, TLS1_VERSION, "ALL"}, false},
        {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, "ALL"}, false},
        {"TLS 1.2, RSA key exchange", {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384"}, false},
        {"TLS 1.2, ECDHE with CBC", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"}, false},
        {"TLS 1.2, anonymous ECDH", {TLS1_2_VERSION, TLS1_2_VERSION, "AECDH-AES128-SHA:ADH-AES128-GCM-SHA256"}, false},
        {"TLS 1.2, ECDHE with GCM", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
        {"TLS 1.2, ECDHE with ChaCha20", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
        {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION, nullptr}, true},
    };
    for (const offer &o : offers) {
        tls_client c;
        ASSERT_EQ(c.connect(rtsps_port, o.options), o.accepted) << o.name;
        if (!o.accepted) continue;
        const auto r = c.exchange(options());
        ASSERT_TRUE(r) << o.name;
        EXPECT_EQ(r->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << o.name << ": " << *r;
        EXPECT_EQ(SSL_get_current_compression(c.ssl()), nullptr) << o.name;
        // Neither a TLS 1.2 ticket nor TLS 1.3 tickets: no resumption with stored keys.
        const SSL_SESSION *session = SSL_get_session(c.ssl());
        ASSERT_NE(session, nullptr) << o.name;
        EXPECT_EQ(SSL_SESSION_has_ticket(session), 0) << o.name;
        EXPECT_EQ(SSL_SESSION_is_resumable(session), 0) << o.name;
    }
}

TEST_F(TlsServer, RenegotiationIsRefusedAndOthersAreServed) {
    tls_client c;
    ASSERT_TRUE(c.connect(rtsps_port, {TLS1_2_VERSION, TLS1_2_VERSION, nullptr}));
    ASSERT_EQ(SSL_renegotiate(c.ssl()), 1);
    // The server answers the new ClientHello with an alert and ends the connection; the
    // renegotiation never completes.
    int rc = 0;
    const auto deadline = steady_clock::now() + 5s;
    while ((rc = SSL_do_handshake(c.ssl())) != 1 && steady_clock::now() < deadline) {
        const int e = SSL_get_error(c.ssl(), rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        pollfd p{c.fd(), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
    }
    EXPECT_NE(rc, 1);
    EXPECT_TRUE(c.closed_within(5s));
    ERR_clear_error();
    tls_client other;
    ASSERT_TRUE(other.connect(rtsps_port));
    const auto r = other.exchange(options());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *r;
}

TEST_F(TlsServer, ReloadReachesNewConnectionsOnly) {
    tls_client before;
    ASSERT_TRUE(before.connect(rtsps_port));
    EXPECT_EQ(before.peer_name(), "first");
    const tls_credentials second = make_tls_credentials("second");
    ASSERT_EQ(set(second), 0);
    tls_client after;
    ASSERT_TRUE(after.connect(rtsps_port));
    EXPECT_EQ(after.peer_name(), "second");
    for (tls_client *c : {&before, &after}) {
        const auto r = c->exchange(options());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *r;
    }
}

TEST_F(TlsServer, UnusableCertificatesAreRefusedAndTheOldOneStays) {
    const tls_credentials other = make_tls_credentials("other");
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    struct bad {
        const char *name;
        const void *cert;
        size_t cert_len;
        const void *key;
        size_t key_len;
    };
    const bad cases[] = {
        {"null certificate", nullptr, 10, first.key.data(), first.key.size()},
        {"empty key", first.cert.data(), first.cert.size(), first.key.data(), 0},
        {"garbage certificate", garbage.data(), garbage.size(), first.key.data(), first.key.size()},
        {"key of another certificate", first.cert.data(), first.cert.size(), other.key.data(), other.key.size()},
        {"certificate cut short", first.cert.data(), first.cert.size() / 2, first.key.data(), first.key.size()},
        {"key cut short", first.cert.data(), first.cert.size(), first.key.data(), first.key.size() / 2},
    };
    for (const bad &b : cases) {
        errno = 0;
        EXPECT_EQ(zmr_rtsp_tls_set_certificate(b.cert, b.cert_len, b.key, b.key_len), -1) << b.name;
        EXPECT_EQ(errno, EINVAL) << b.name;
    }
    errno = 0;
    EXPECT_EQ(zmr_rtsp_tls_set_ports(7000, 7000), -1);
    EXPECT_EQ(errno, EINVAL);
    tls_client c;
    ASSERT_TRUE(c.connect(rtsps_port));
    EXPECT_EQ(c.peer_name(), "first");
}

// The host's Basic account: "user:pass" only.
int basic_host(int, const char *user, const char *password) {
    if (user == nullptr || password == nullptr) return 401;
    return strcmp(user, "user") == 0 && strcmp(password, "pass") == 0 ? 200 : 401;
}

TEST_F(TlsServer, BasicIsRefusedOnClearConnectionsOnRequest) {
    zmr_rtsp_authentication_init(basic_host);
    const std::string credentials = "Authorization: Basic dXNlcjpwYXNz\r\n";  // user:pass
    const auto clear_describe = [&](const std::string &auth) {
        rtsp_client clear;
        EXPECT_TRUE(clear.connect(port));
        const auto r = clear.exchange("DESCRIBE " + url("/clip") + " RTSP/1.0\r\nCSeq: 1\r\n" + auth + "\r\n");
        return r ? r->substr(0, r->find("\r\n")) + (r->find("WWW-Authenticate") != std::string::npos ? " +challenge" : "")
                 : std::string("no reply");
    };
    EXPECT_EQ(clear_describe(credentials), "RTSP/1.0 200 OK");
    zmr_rtsp_tls_refuse_clear_basic(1);
    // Refused with or without credentials, and no challenge invites them.
    EXPECT_EQ(clear_describe(credentials), "RTSP/1.0 403 Forbidden");
    EXPECT_EQ(clear_describe(""), "RTSP/1.0 403 Forbidden");
    tls_client c;
    ASSERT_TRUE(c.connect(rtsps_port));
    const auto challenged = c.exchange("DESCRIBE " + tls_url("/clip") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(challenged);
    EXPECT_NE(challenged->find("WWW-Authenticate: Basic"), std::string::npos) << *challenged;
    const auto r = c.exchange("DESCRIBE " + tls_url("/clip") + " RTSP/1.0\r\nCSeq: 2\r\n" + credentials + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *r;
    zmr_rtsp_tls_refuse_clear_basic(0);
    EXPECT_EQ(clear_describe(credentials), "RTSP/1.0 200 OK");
    zmr_rtsp_authentication_init(nullptr);
    rtsp_auth_cb = nullptr;
}

// Digest, with the host's password for "user".
int digest_host(int, const char *user, char *password) {
    if (user == nullptr || strcmp(user, "user") != 0) return 401;
    snprintf(password, 64, "%s", "pass");
    return 200;
}

// A Basic host that opens everything to everybody: it answers 200 when asked without a user.
int open_basic_host(int, const char *, const char *) { return 200; }

// Refusing Basic in clear takes away only the password in clear: Digest goes on working on
// clear connections and inside TLS, and what the host opens to everybody stays open.
TEST_F(TlsServer, RefusingClearBasicLeavesDigestAndOpenContent) {
    zmr_rtsp_tls_refuse_clear_basic(1);
    // DESCRIBE on a clear or a TLS connection: without credentials, then (after a Digest
    // challenge) with the RFC 2617 response to it. The status lines of both replies.
    const auto describe = [&](bool tls) {
        rtsp_client clear;
        tls_client secure;
        const bool connected = tls ? secure.connect(rtsps_port) : clear.connect(port);
        EXPECT_TRUE(connected);
        const auto exchange = [&](const std::string &r) { return tls ? secure.exchange(r) : clear.exchange(r); };
        const std::string target = tls ? tls_url("/clip") : url("/clip");
        const auto status = [](const std::optional<std::string> &r) {
            return r ? r->substr(0, r->find("\r\n")) : std::string("no reply");
        };
        const auto first = exchange("DESCRIBE " + target + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        std::string result = status(first);
        std::smatch m;
        static const std::regex challenge("\r\nWWW-Authenticate: Digest realm=\"([^\"]*)\",nonce=\"([0-9a-f]+)\"\r\n");
        if (!first || !std::regex_search(*first, m, challenge)) return result;
        const std::string realm = m[1].str(), nonce = m[2].str();
        const auto second = exchange("DESCRIBE " + target + " RTSP/1.0\r\nCSeq: 2\r\n" +
                                     digest_authorization("user", "pass", realm, nonce, "DESCRIBE", target) + "\r\n");
        return result + ", then " + status(second);
    };
    zmr_rtsp_digest_authentication_init(digest_host);
    EXPECT_EQ(describe(false), "RTSP/1.0 401 Unauthorized, then RTSP/1.0 200 OK");
    EXPECT_EQ(describe(true), "RTSP/1.0 401 Unauthorized, then RTSP/1.0 200 OK");
    zmr_rtsp_digest_authentication_init(nullptr);
    zmr_rtsp_authentication_init(open_basic_host);
    EXPECT_EQ(describe(false), "RTSP/1.0 200 OK");
    zmr_rtsp_authentication_init(nullptr);
    rtsp_auth_cb = nullptr;
    zmr_rtsp_tls_refuse_clear_basic(0);
}

// The first bytes of a TLS 1.2 ClientHello record that announces 512 bytes.
const std::string half_client_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZMR_TLS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZMR_TLS_TEST_SANITIZED 1
#endif
#endif

#ifdef ZMR_TLS_TEST_SANITIZED
// Each handshake costs the instrumented client and server many times as much: fewer in a
// row keep the test within seconds on two cores; the wider gap bound allows for the flood's
// threads competing with the viewers' on those two cores.
constexpr int handshakes_in_a_row = 250;
constexpr auto longest_viewer_gap = 3s;
#else
constexpr int handshakes_in_a_row = 1000;
constexpr auto longest_viewer_gap = 1s;
#endif

// Reads a playing viewer's stream on a thread of its own and keeps the longest time without
// a byte, from its first byte on (a stream starts at a key frame: the wait for the first one
// is no stall). `read_some` waits a little for bytes and says how many came (0: none, or
// closed).
class stream_watch {
public:
    explicit stream_watch(std::function<size_t()> read_some)
        : read_some_(std::move(read_some)), started_(steady_clock::now()), last_(started_),
          last_ns_(last_.time_since_epoch().count()),
          thread_([this] { run(); }) {}
    ~stream_watch() { stop(); }
    stream_watch(const stream_watch &) = delete;
    stream_watch &operator=(const stream_watch &) = delete;

    // The longest gap so far, counting the one still open.
    milliseconds longest_gap() const {
        if (bytes_.load() == 0) return duration_cast<milliseconds>(steady_clock::now() - started_);
        const auto open = steady_clock::now() - steady_clock::time_point(steady_clock::duration(last_ns_.load()));
        return std::max(milliseconds(longest_ms_.load()), duration_cast<milliseconds>(open));
    }
    uint64_t bytes() const { return bytes_.load(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        while (!stop_.load()) {
            const size_t n = read_some_();
            if (n == 0) continue;
            const auto now = steady_clock::now();
            const auto gap = duration_cast<milliseconds>(now - last_).count();
            if (bytes_.load() > 0 && gap > longest_ms_.load()) longest_ms_.store(gap);
            last_ = now;
            last_ns_.store(now.time_since_epoch().count());
            bytes_.fetch_add(n);
        }
    }

    std::function<size_t()> read_some_;
    const steady_clock::time_point started_;
    steady_clock::time_point last_;  // the watch thread's own
    std::atomic<int64_t> last_ns_;  // last_, for the test's thread
    std::atomic<int64_t> longest_ms_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A clear-text viewer and a TLS viewer play the clip interleaved and are watched while the
// test attacks the TLS port; at the end both must have kept receiving, and every descriptor
// the attack cost the process (its own client ends and the server's) must be back.
class TlsHostile : public tls_fixture {
protected:
    void SetUp() override {
        tls_fixture::SetUp();
        clip_max_connections = 8;
        ASSERT_NO_FATAL_FAILURE(start_clip("/clip"));
        ASSERT_TRUE(clear_viewer_.connect(port));
        ASSERT_NO_FATAL_FAILURE(play([&](const std::string &r) { return clear_viewer_.exchange(r); }, url("/clip")));
        ASSERT_TRUE(tls_viewer_.connect(rtsps_port));
        ASSERT_NO_FATAL_FAILURE(play([&](const std::string &r) { return tls_viewer_.exchange(r); }, tls_url("/clip")));
        // From here on the watch reads the socket itself.
        clear_viewer_.take_unparsed();
        clear_viewer_.clear_frames();
        clear_watch_ = std::make_unique<stream_watch>([this] {
            pollfd p{clear_viewer_.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1) return size_t(0);
            char buf[16384];
            const ssize_t n = recv(clear_viewer_.fd(), buf, sizeof buf, 0);
            return n > 0 ? static_cast<size_t>(n) : size_t(0);
        });
        tls_watch_ = std::make_unique<stream_watch>([this] { return tls_viewer_.read_bytes(16384, 50ms).size(); });
        // Both streams flow before the attack begins.
        ASSERT_TRUE(wait_until([&] { return clear_watch_->bytes() > 0 && tls_watch_->bytes() > 0; }, 5s));
        fds_before_attack_ = open_fd_count();
    }
    void TearDown() override {
        if (clear_watch_) clear_watch_->stop();
        if (tls_watch_) tls_watch_->stop();
        clear_viewer_.close();
        tls_viewer_.close();
        tls_fixture::TearDown();
    }

    void play(const std::function<std::optional<std::string>(const std::string &)> &exchange, const std::string &base) {
        const auto describe = exchange("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_TRUE(describe);
        ASSERT_EQ(describe->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *describe;
        const auto setup = exchange("SETUP " + base +
                                    "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        ASSERT_TRUE(setup);
        ASSERT_EQ(setup->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *setup;
        std::string session;
        mask_session(*setup, &session);
        const auto r = exchange("PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *r;
    }
    void expect_served() {
        tls_client good;
        ASSERT_TRUE(good.connect(rtsps_port));
        const auto r = good.exchange(options());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *r;
    }
    // Called once the attack's connections are closed on the test's side.
    void expect_nothing_left_and_viewers_served() {
        EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds_before_attack_; }, 5s))
            << "descriptors before the attack " << fds_before_attack_ << ", now " << open_fd_count();
        EXPECT_LT(clear_watch_->longest_gap().count(), milliseconds(longest_viewer_gap).count()) << "clear-text viewer, ms";
        EXPECT_LT(tls_watch_->longest_gap().count(), milliseconds(longest_viewer_gap).count()) << "TLS viewer, ms";
    }

    rtsp_client clear_viewer_;
    tls_client tls_viewer_;
    std::unique_ptr<stream_watch> clear_watch_, tls_watch_;
    int fds_before_attack_ = 0;
};

// Many more stalled handshakes than the connection limit: each takes an admission slot (or
// is refused), the newcomers evict the oldest, each ends by its deadline, a good client gets
// through meanwhile, and the two playing viewers are never evicted nor stalled.
TEST_F(TlsHostile, HalfClientHellosEndByTheirDeadline) {
    constexpr int stalled = 200;
    std::vector<std::unique_ptr<tls_client>> clients;
    const auto flood_start = steady_clock::now();
    for (int i = 0; i < stalled; ++i) {
        clients.push_back(std::make_unique<tls_client>());
        ASSERT_TRUE(clients.back()->connect_tcp(rtsps_port)) << i;
        // A refused connection may be closed before the bytes go out.
        clients.back()->send_raw(half_client_hello);
    }
    expect_served();
    // The deadline counts from the last connection's arrival at the latest.
    const auto deadline = milliseconds(test_handshake_ms) + 10s;
    for (int i = 0; i < stalled; ++i) {
        EXPECT_TRUE(clients[static_cast<size_t>(i)]->closed_within(deadline)) << i;
    }
    EXPECT_LT(steady_clock::now() - flood_start, milliseconds(test_handshake_ms) + 10s);
    clients.clear();
    expect_nothing_left_and_viewers_served();
}

TEST_F(TlsHostile, BadConnectionsEndWithinTheirDeadline) {
    struct attack {
        const char *name;
        bool handshake;     // complete the handshake first
        std::string bytes;  // then send these on the TCP connection as they are
    };
    // A record header announcing the largest ciphertext TLS allows (2^14 + 2048), then
    // garbage of that length.
    std::string max_record("\x17\x03\x03\x48\x00", 5);
    max_record.append(0x4800, '\x5a');
    const attack attacks[] = {
        {"garbage instead of a ClientHello", false, "GET / HTTP/1.1\r\nHost: camera\r\n\r\n"},
        {"silence after the handshake", true, ""},
        {"maximal garbage record after the handshake", true, max_record},
    };
    for (const attack &a : attacks) {
        tls_client c;
        if (a.handshake) {
            ASSERT_TRUE(c.connect(rtsps_port)) << a.name;
        } else {
            ASSERT_TRUE(c.connect_tcp(rtsps_port)) << a.name;
        }
        if (!a.bytes.empty()) {
            ASSERT_TRUE(c.send_raw(a.bytes)) << a.name;
        }
        const auto start = steady_clock::now();
        EXPECT_TRUE(c.closed_within(milliseconds(test_handshake_ms) + 5s)) << a.name;
        EXPECT_LT(steady_clock::now() - start, milliseconds(test_handshake_ms) + 5s) << a.name;
        expect_served();
    }
    expect_nothing_left_and_viewers_served();
}

TEST_F(TlsHostile, ManyHandshakesInARow) {
    for (int i = 0; i < handshakes_in_a_row; ++i) {
        tls_client c;
        ASSERT_TRUE(c.connect(rtsps_port)) << i;
        const auto r = c.exchange(options());
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << i;
    }
    expect_nothing_left_and_viewers_served();
}

}  // namespace
}  // namespace zmr_test
#endif
