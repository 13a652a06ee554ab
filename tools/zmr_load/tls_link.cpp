// The load client's rtsps:// link: a non-blocking TCP connection carrying TLS (OpenSSL),
// driven by the same epoll loop as the clear links.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net.h"

namespace zmr::load {
namespace {

// One context for every client of the run, made on first use; the loop is single-threaded.
SSL_CTX *client_context() {
    static SSL_CTX *const ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // The key shares players offer first, whatever the machine's OpenSSL configuration
        // prefers: the server's cost per handshake depends on the group.
        SSL_CTX_set1_groups_list(c, "X25519:P-256");
        // Full handshakes only: a cycle that resumed a session would cost the server less
        // than a new viewer does.
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        // The client's output buffer moves its unsent bytes to its front between retries.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return ctx;
}

// Maps the outcome of an SSL call to the errno convention of send(2) and recv(2): -1 with
// EAGAIN while TLS waits for the peer, 0 at the end of the stream, -1 with an errno else.
ssize_t ssl_result(SSL *ssl, int r) {
    if (r > 0) return r;
    const int e = SSL_get_error(ssl, r);
    switch (e) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        // A peer that closes without close_notify is an end of stream, as a clear close is.
        if (errno == 0) return 0;
        return -1;
    default:
        ERR_clear_error();
        errno = EPROTO;
        return -1;
    }
}

}  // namespace

bool tls_link::start(const sockaddr_storage &addr, socklen_t len) {
    close();
    const int fd = open_tcp_connection(addr, len);
    const int e = errno;
    fd_.reset(fd);
    errno = e;
    return fd >= 0;
}

int tls_link::finish_connect() {
    if (ssl_ == nullptr) {
        if (const int err = connection_outcome(fd_.get()); err != 0) return err;
        SSL_CTX *ctx = client_context();
        ssl_ = ctx != nullptr ? SSL_new(ctx) : nullptr;
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.get()) != 1) {
            ERR_clear_error();
            return ENOMEM;
        }
        SSL_set_connect_state(ssl_);
    }
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        wants_write_ = false;
        return 0;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        wants_write_ = e == SSL_ERROR_WANT_WRITE;
        return EINPROGRESS;
    }
    ERR_clear_error();
    // The server closed or reset the connection during the handshake, or refused it.
    return e == SSL_ERROR_SYSCALL && errno != 0 ? errno : e == SSL_ERROR_SYSCALL ? ECONNRESET : EPROTO;
}

bool tls_link::pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

ssize_t tls_link::send(const uint8_t *data, size_t size) {
    if (ssl_ == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    return ssl_result(ssl_, SSL_write(ssl_, data, static_cast<int>(size)));
}

ssize_t tls_link::recv(uint8_t *data, size_t size) {
    if (ssl_ == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    return ssl_result(ssl_, SSL_read(ssl_, data, static_cast<int>(size)));
}

void tls_link::close() {
    if (ssl_ != nullptr) {
        // One close_notify if there is room for it; the server does not wait for it.
        if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    wants_write_ = false;
    fd_.reset();
}

}  // namespace zmr::load
