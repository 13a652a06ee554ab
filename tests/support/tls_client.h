// Test support for the TLS ports: certificates made in memory, and a TLS client of ours that
// shakes hands with chosen protocol versions and suites and sends raw requests.
#ifndef ZMR_TESTS_SUPPORT_TLS_CLIENT_H
#define ZMR_TESTS_SUPPORT_TLS_CLIENT_H

#if ZMR_TLS
#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace zmr_test {

// A self-signed certificate (EC P-256) for common name `cn` and its key, both PEM.
struct tls_credentials {
    std::string cert;
    std::string key;
};
tls_credentials make_tls_credentials(const std::string &cn);

struct tls_client_options {
    int min_version = 0;  // e.g. TLS1_2_VERSION; 0: the library's default
    int max_version = 0;
    const char *ciphers = nullptr;  // TLS 1.2 suites; null: the default list
};

class tls_client {
public:
    tls_client() = default;
    ~tls_client();
    tls_client(const tls_client &) = delete;
    tls_client &operator=(const tls_client &) = delete;

    // Connects to 127.0.0.1:port and shakes hands within 5 s; false when either fails.
    bool connect(uint16_t port, const tls_client_options &options = {});
    // Only the TCP connection, for raw bytes.
    bool connect_tcp(uint16_t port);
    bool send(const std::string &bytes);
    // Raw bytes on the TCP connection, beside TLS.
    bool send_raw(const std::string &bytes);
    // One reply (header and Content-Length body); nothing on time-out or close.
    std::optional<std::string> read_message(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<std::string> exchange(const std::string &request);
    // Decrypted bytes until `n` arrived or the time ran out.
    std::string read_bytes(size_t n, std::chrono::milliseconds timeout);
    // True when the server closes the connection (or sends an alert and closes) within timeout.
    bool closed_within(std::chrono::milliseconds timeout);
    // The common name of the server's certificate.
    std::string peer_name() const;
    SSL *ssl() const { return ssl_; }
    int fd() const { return fd_; }
    void close();

private:
    bool wait(short events, std::chrono::steady_clock::time_point deadline) const;
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string buffered_;
};

}  // namespace zmr_test
#endif

#endif
