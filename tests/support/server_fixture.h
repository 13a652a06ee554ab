// Fixture that runs the real library through its public API on a free loopback port and,
// at the end, checks that threads, descriptors and registries are back where they were.
#ifndef ZMR_TESTS_SUPPORT_SERVER_FIXTURE_H
#define ZMR_TESTS_SUPPORT_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/net.h"
#include "support/rtsp_client.h"
#include "zmr_rtsp_srv.h"

namespace zmr_test {

// Channel descriptions for tests; the texts live as long as the process.
zmr_rtsp_ch_params_t h264_channel(const char *name);
zmr_rtsp_ch_params_t mjpeg_channel(const char *name, unsigned int width, unsigned int height);

class server_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the library with `channels` on a free port; retries when the port was taken
    // meanwhile. Returns the start-up result.
    // The connection limit defaults to 16 rather than the library's 2: tests open connections
    // one after another, and a connection that was just closed may still hold its slot.
    int start(std::vector<zmr_rtsp_ch_params_t> channels, unsigned int max_connections = 16,
              uint16_t http_port = 0);
    // Stops the library (zmr_rtsp_srv_term2(5)) and expects 0.
    void stop();

    // Connected clients are closed at the end of the test.
    int client();

    // Sessions the library has registered, as seen by rtsp_get_client_addr_list.
    int registered_sessions() const;

    // Callbacks and options for start(); channels and ports are filled in by start().
    zmr_rtsp_srv_params_t params{};
    uint16_t port = 0;
    bool started = false;
    std::unique_ptr<log_capture> log;
    std::vector<int> clients;

private:
    int fds_before_ = 0;
    std::vector<zmr_rtsp_ch_params_t> channels_;
};

// The server fixture with one raw RTSP client on it and the request helpers the method tests
// share. The client is not connected; tests connect it (and may reconnect it).
class rtsp_fixture : public server_fixture {
protected:
    void TearDown() override;
    std::string url(const std::string &path) const;
    // Sends one request and returns its reply with the session id masked; "" when none came.
    std::string ask(const std::string &method, const std::string &path, int cseq, const std::string &headers = "");
    // DESCRIBE of `path` with CSeq 1, expected to succeed: the connection is then opened.
    void describe(const std::string &path = "/live");

    rtsp_client rtsp;
};

}  // namespace zmr_test

#endif
