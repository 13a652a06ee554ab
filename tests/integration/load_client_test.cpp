// The load client against the library: 20 UDP and 10 interleaved clients play an H.264
// channel fed by a pusher thread and find every stream complete, as do 50 clients through
// HTTP tunnels and 30 over rtsps:// (with TLS built in); loop mode counts cycles; a refused
// connection makes its exit status 1.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/rtsp_server_state.h"
#include "support/load_client.h"
#include "support/load_summary.h"
#include "support/process.h"
#include "support/server_fixture.h"
#if ZMR_TLS
#include "support/tls_client.h"
#include "tls/tls_server.h"
#endif

namespace zmr_test {
namespace {

class LoadClient : public server_fixture {
protected:
    void SetUp() override {
        binary_ = load_client_binary();
        if (binary_.empty()) GTEST_SKIP() << "built without the load client";
        server_fixture::SetUp();
        zmr_rtsp_ch_params_t ch = h264_channel("/live");
        ch.audio_format = ZM_AUDIO_NONE;
        http_port_ = free_tcp_port();
        ASSERT_EQ(start({ch}, max_connections(), http_port_), 0);
        pusher_ = std::thread([this] { push(); });
    }

    virtual unsigned int max_connections() const { return 64; }

    void TearDown() override {
        stop_ = true;
        if (pusher_.joinable()) pusher_.join();
        server_fixture::TearDown();
        rtsp_set_session_timeout(0);
    }

    // The host's encoder at 25 fps: a key frame (SPS, PPS and an IDR slice large enough for
    // FU-A) every 10 frames, small predicted frames in between, 90 kHz timestamps.
    void push() {
        const std::string sc("\0\0\0\1", 4);
        std::string key = sc + "\x67\x42\xe0\x1f\x95\xa0\x50\x1e\xd3" + sc + "\x68\xce\x3c\x80" + sc + "\x65\x88" +
                          std::string(3000, '\xaa');
        std::string delta = sc + "\x41\x9a" + std::string(900, '\x55');
        uint32_t ts = 0;
        auto next = std::chrono::steady_clock::now();
        for (unsigned int i = 0; !stop_; ++i, ts += 3600) {
            std::string &frame = i % 10 == 0 ? key : delta;
            zmr_rtsp_rtp_send(0, 1, frame.data(), static_cast<int>(frame.size()), ts, 500, i % 10 == 0 ? 1 : 0);
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    }

    std::string url(const char *path = "/live") const {
        return "rtsp://127.0.0.1:" + std::to_string(port) + path;
    }

    std::string binary_;
    uint16_t http_port_ = 0;

private:
    std::atomic<bool> stop_{false};
    std::thread pusher_;
};

TEST_F(LoadClient, ThirtyClientsOverUdpAndTcpReceiveCompleteStreams) {
    // The SETUP replies announce a session time-out of 2 s: the clients keep their sessions
    // alive every second, half of it.
    rtsp_set_session_timeout(2);
    const process_result r =
        run_process({binary_, "--clients", "30", "--transport", "udp:2,tcp:1", "--duration", "4", "--keepalive", "1",
                     url()},
                    60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("clients:           30 (udp 20, tcp 10), 0 with errors"), std::string::npos) << r.output;
    expect_summary(r.output, {{"cycles", 30},
                              {"gaps", 0},
                              {"lost", 0},
                              {"timestamp errors", 0},
                              {"bad starts", 0},
                              {"protocol errors", 0}});
    // 4 s at 25 fps from the first key frame on (at most 0.4 s after PLAY): about 90 frames
    // per client, a key frame of 4 packets every 0.4 s.
    EXPECT_GE(summary_value(r.output, "packets"), 30 * 85) << r.output;
    EXPECT_GE(summary_value(r.output, "key frames"), 30 * 8) << r.output;
    EXPECT_NE(r.output.find("first key frame:   min"), std::string::npos) << r.output;
    // Keep-alives every second (OPTIONS: the server lists no GET_PARAMETER) were answered.
    EXPECT_GE(summary_value(r.output, "keep-alives"), 30 * 3) << r.output;
    // Every client reported about every 1.25 s and heard the server's sender reports.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m,
                                  std::regex("rtcp:\\s+(\\d+) receiver reports sent, (\\d+) sender reports received")))
        << r.output;
    EXPECT_GE(std::stoll(m[1].str()), 30 * 2) << r.output;
    EXPECT_GE(std::stoll(m[2].str()), 30) << r.output;
}

TEST_F(LoadClient, FiftyTunnelledClientsReceiveCompleteStreams) {
    const std::string tunnel_url = "rtsp://127.0.0.1:" + std::to_string(http_port_) + "/live";
    const process_result r = run_process(
        {binary_, "--clients", "50", "--transport", "http", "--ramp", "1", "--duration", "4", "--keepalive", "1",
         tunnel_url},
        60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("clients:           50 (udp 0, tcp 0, http 50), 0 with errors"), std::string::npos)
        << r.output;
    expect_summary(r.output, {{"cycles", 50}, {"gaps", 0}, {"lost", 0}, {"bad starts", 0}, {"protocol errors", 0}});
    EXPECT_GE(summary_value(r.output, "packets"), 50 * 85) << r.output;
    // Keep-alives and receiver reports went up the POST connections and were answered.
    EXPECT_GE(summary_value(r.output, "keep-alives"), 50 * 3) << r.output;
}

#if ZMR_TLS
// The library with a certificate and a TLS port besides the clear one.
class LoadClientOverTls : public LoadClient {
protected:
    void SetUp() override {
        const tls_credentials c = make_tls_credentials("load");
        ASSERT_EQ(zmr_rtsp_tls_set_certificate(c.cert.data(), c.cert.size(), c.key.data(), c.key.size()), 0);
        rtsps_port_ = free_tcp_port();
        ASSERT_EQ(zmr_rtsp_tls_set_ports(rtsps_port_, 0), 0);
        LoadClient::SetUp();
    }
    void TearDown() override {
        LoadClient::TearDown();
        rtsp_tls_clear_credentials();
        zmr_rtsp_tls_set_ports(0, 0);
    }
    uint16_t rtsps_port_ = 0;
};

// Streams, keep-alives and receiver reports inside TLS, and in loop mode a new non-blocking
// handshake per cycle, all driven by the load client's one event loop.
TEST_F(LoadClientOverTls, ClientsReceiveCompleteStreamsOverRtsps) {
    const std::string tls_url = "rtsps://127.0.0.1:" + std::to_string(rtsps_port_) + "/live";
    const process_result r =
        run_process({binary_, "--clients", "30", "--ramp", "1", "--duration", "4", "--keepalive", "1", tls_url}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("clients:           30 (udp 0, tcp 30), 0 with errors"), std::string::npos) << r.output;
    EXPECT_EQ(summary_value(r.output, "cycles"), 30) << r.output;
    EXPECT_EQ(summary_value(r.output, "gaps"), 0) << r.output;
    EXPECT_EQ(summary_value(r.output, "lost"), 0) << r.output;
    EXPECT_EQ(summary_value(r.output, "bad starts"), 0) << r.output;
    EXPECT_EQ(summary_value(r.output, "protocol errors"), 0) << r.output;
    EXPECT_GE(summary_value(r.output, "packets"), 30 * 85) << r.output;
    EXPECT_GE(summary_value(r.output, "keep-alives"), 30 * 3) << r.output;

    const process_result loop = run_process({binary_, "-n", "2", "--loop", "-d", "2", tls_url}, 60);
    EXPECT_EQ(loop.exit_code, 0) << loop.output;
    EXPECT_GE(summary_value(loop.output, "cycles"), 8) << loop.output;
    EXPECT_NE(loop.output.find(" completed, 0 failed ("), std::string::npos) << loop.output;
}
#endif

TEST_F(LoadClient, LoopModeCountsCompleteCycles) {
    const process_result r =
        run_process({binary_, "-n", "4", "-t", "udp:1,tcp:1", "--loop", "-d", "2", "--verbose", url()}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_GE(summary_value(r.output, "cycles"), 8) << r.output;
    EXPECT_NE(r.output.find(" completed, 0 failed ("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("cycles/s)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("client 4 tcp: cycles "), std::string::npos) << r.output;
    EXPECT_EQ(summary_value(r.output, "protocol errors"), 0) << r.output;
}

TEST_F(LoadClient, NoServerMakesExitStatusOne) {
    const process_result r =
        run_process({binary_, "-n", "2", "-d", "1", "rtsp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live"}, 60);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("connect failed: Connection refused"), std::string::npos) << r.output;
    EXPECT_EQ(summary_value(r.output, "protocol errors"), 2) << r.output;
    const process_result usage = run_process({binary_, "-n", "2", "http://127.0.0.1/"}, 60);
    EXPECT_EQ(usage.exit_code, 2) << usage.output;
    EXPECT_NE(usage.output.find("the URL must begin with rtsp://"), std::string::npos) << usage.output;
}

// The server admits two sessions and closes the other connections at once: the load client
// counts them as closed before any reply.
class LoadClientAtLimit : public LoadClient {
protected:
    unsigned int max_connections() const override { return 2; }
};

TEST_F(LoadClientAtLimit, RefusedConnectionsAreProtocolErrors) {
    const process_result r = run_process({binary_, "-n", "4", "-d", "2", url()}, 60);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(summary_value(r.output, "cycles"), 2) << r.output;
    EXPECT_NE(r.output.find("unexpected close"), std::string::npos) << r.output;
    EXPECT_EQ(summary_value(r.output, "protocol errors"), 2) << r.output;
}

// The channel protected by the host's account "viewer" / "s3cret": Digest, or Basic.
int digest_account(int, const char *user, char *password) {
    if (user == nullptr || strcmp(user, "viewer") != 0) return 401;
    snprintf(password, 64, "s3cret");
    return 200;
}

int basic_account(int, const char *user, const char *password) {
    return user != nullptr && strcmp(user, "viewer") == 0 && strcmp(password, "s3cret") == 0 ? 200 : 401;
}

class LoadClientWithAccounts : public LoadClient {
protected:
    unsigned int max_connections() const override { return 256; }
    void TearDown() override {
        LoadClient::TearDown();
        zmr_rtsp_authentication_init(nullptr);
        zmr_rtsp_digest_authentication_init(nullptr);
    }
    std::string url_with(const std::string &userinfo) const {
        return "rtsp://" + userinfo + "@127.0.0.1:" + std::to_string(port) + "/live";
    }
};

TEST_F(LoadClientWithAccounts, TwoHundredClientsAnswerDigestChallenges) {
    zmr_rtsp_digest_authentication_init(digest_account);
    const process_result r = run_process({binary_, "-n", "200", "-t", "udp:1,tcp:1", "-r", "2", "-d", "3",
                                          "--keepalive", "1", url_with("viewer:s3cret")},
                                         120);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("clients:           200 (udp 100, tcp 100), 0 with errors"), std::string::npos) << r.output;
    EXPECT_EQ(summary_value(r.output, "cycles"), 200) << r.output;
    EXPECT_EQ(summary_value(r.output, "protocol errors"), 0) << r.output;
    EXPECT_GE(summary_value(r.output, "key frames"), 200) << r.output;
    // Each client was challenged (DESCRIBE without credentials) and then let in.
    EXPECT_GE(log->count("WWW-Authenticate: Digest realm=\"/live\",nonce=\""), 200);
    EXPECT_FALSE(log->contains("authentication failed")) << log->text();

    const process_result wrong = run_process({binary_, "-n", "2", "-d", "1", url_with("viewer:guess")}, 60);
    EXPECT_EQ(wrong.exit_code, 1) << wrong.output;
    EXPECT_NE(wrong.output.find("credentials refused (401)"), std::string::npos) << wrong.output;
}

TEST_F(LoadClientWithAccounts, ClientsAnswerBasicChallenges) {
    zmr_rtsp_authentication_init(basic_account);
    const process_result r =
        run_process({binary_, "-n", "10", "-t", "udp:1,tcp:1", "-d", "2", url_with("viewer:s3cret")}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("clients:           10 (udp 5, tcp 5), 0 with errors"), std::string::npos) << r.output;
    EXPECT_EQ(summary_value(r.output, "protocol errors"), 0) << r.output;
    EXPECT_GE(log->count("WWW-Authenticate: Basic realm=\"/live\""), 10);
}

}  // namespace
}  // namespace zmr_test
