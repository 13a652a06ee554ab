// Certificates made in memory and the tests' TLS client (tls_client.h).
#if ZMR_TLS
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zmr_test {

namespace {

std::string bio_text(BIO *bio) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

tls_credentials make_tls_credentials(const std::string &cn) {
    tls_credentials out;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    if (key == nullptr || x == nullptr) {
        EVP_PKEY_free(key);
        X509_free(x);
        return out;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    BIO *c = BIO_new(BIO_s_mem());
    BIO *k = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(c, x);
    PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.cert = bio_text(c);
    out.key = bio_text(k);
    BIO_free(c);
    BIO_free(k);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

tls_client::~tls_client() { close(); }

void tls_client::close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
    buffered_.clear();
    ERR_clear_error();
}

bool tls_client::wait(short events, std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    return poll(&p, 1, static_cast<int>(left.count())) > 0;
}

bool tls_client::connect_tcp(uint16_t port) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    // The request follows the handshake's last flight at once, as players send it.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
}

bool tls_client::connect(uint16_t port, const tls_client_options &o) {
    if (!connect_tcp(port)) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    // Old protocols and suites are offered on purpose, to see the server refuse them.
    SSL_CTX_set_security_level(ctx_, 0);
    if (o.min_version != 0) SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (o.ciphers != nullptr) SSL_CTX_set_cipher_list(ctx_, o.ciphers);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const int rc = SSL_connect(ssl_);
        if (rc == 1) return true;
        const int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ) {
            if (!wait(POLLIN, deadline)) return false;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            if (!wait(POLLOUT, deadline)) return false;
        } else {
            ERR_clear_error();
            return false;
        }
    }
}

bool tls_client::send(const std::string &bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t done = 0;
    while (done < bytes.size()) {
        const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_WRITE ? !wait(POLLOUT, deadline) : e == SSL_ERROR_WANT_READ ? !wait(POLLIN, deadline) : true)
            return false;
    }
    return true;
}

bool tls_client::send_raw(const std::string &bytes) {
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait(POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string tls_client::read_bytes(size_t want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    while (buffered_.size() < want) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            buffered_.append(buf, static_cast<size_t>(n));
            continue;
        }
        const int e = SSL_get_error(ssl_, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) break;
    }
    ERR_clear_error();
    const size_t take = std::min(want, buffered_.size());
    std::string out = buffered_.substr(0, take);
    buffered_.erase(0, take);
    return out;
}

std::optional<std::string> tls_client::read_message(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t end = buffered_.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t body = 0;
            const size_t cl = buffered_.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) body = std::stoul(buffered_.substr(cl + 16));
            if (buffered_.size() >= end + 4 + body) {
                std::string msg = buffered_.substr(0, end + 4 + body);
                buffered_.erase(0, end + 4 + body);
                return msg;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const std::string more = read_bytes(buffered_.size() + 1, left);
        if (more.empty()) return std::nullopt;
        buffered_ = more + buffered_;
    }
}

std::optional<std::string> tls_client::exchange(const std::string &request) {
    if (!send(request)) return std::nullopt;
    return read_message();
}

bool tls_client::closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        if (!wait(POLLIN, deadline)) return false;
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

std::string tls_client::peer_name() const {
    X509 *cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) return "";
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return cn;
}

}  // namespace zmr_test
#endif
