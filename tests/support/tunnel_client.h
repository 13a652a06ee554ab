// A raw RTSP-over-HTTP client for tests: the GET connection on which the HTTP reply, the RTSP
// replies and the interleaved media come back (read with rtsp_client), and the POST
// connection on which requests go out Base64-encoded.
#ifndef ZMR_TESTS_SUPPORT_TUNNEL_CLIENT_H
#define ZMR_TESTS_SUPPORT_TUNNEL_CLIENT_H

#include <chrono>
#include <optional>
#include <string>

#include "support/rtsp_client.h"

namespace zmr_test {

// The opening requests as ffmpeg sends them.
std::string tunnel_get_request(const std::string &cookie);
std::string tunnel_post_request(const std::string &cookie);
// Base64 of `bytes` (standard alphabet, padded).
std::string base64_text(const std::string &bytes);

// Connects to 127.0.0.1:port from the local address `from` (any 127.x.y.z); -1 on failure.
int connect_tcp_from(const std::string &from, uint16_t port);

class tunnel_client {
public:
    tunnel_client() = default;
    ~tunnel_client();
    tunnel_client(const tunnel_client &) = delete;
    tunnel_client &operator=(const tunnel_client &) = delete;

    // Opens the GET connection and returns the HTTP reply that came on it ("" for none).
    std::string open_get(uint16_t port, const std::string &cookie);
    // Opens the POST connection (from `from`) and sends its opening request.
    bool open_post(uint16_t port, const std::string &cookie, const std::string &from = "127.0.0.1");
    // Both halves, GET first as ffmpeg does; false unless the GET got its reply.
    bool open(uint16_t port, const std::string &cookie);

    // Sends `request` Base64-encoded on the POST connection; raw bytes with send_raw.
    bool send(const std::string &request);
    bool send_raw(const std::string &bytes);
    // Sends `request` and reads the next message from the GET connection.
    std::optional<std::string> exchange(const std::string &request,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close_post();
    void close();

    rtsp_client &get() { return get_; }
    int post_fd() const { return post_; }

private:
    rtsp_client get_;
    int post_ = -1;
};

}  // namespace zmr_test

#endif
