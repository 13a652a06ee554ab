// Server-side TLS with OpenSSL 3: the context built from the host's PEM certificate and key
// (TLS 1.2 and 1.3, forward-secret suites, no compression, renegotiation or tickets), and the
// relay thread of each encrypted connection.
#include "tls/tls_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/FromWin.h"
#include "tls/tls_context.h"
#include "runtime/errlog.h"
#include "runtime/thread_glue.h"

int rtsp_tls_handshake_timeout_ms = 10000;

namespace {

constexpr const char *log_name = nullptr;  // the server's log

// TLS 1.2 suites: ephemeral ECDH with AEAD ciphers only. TLS 1.3 suites are all forward
// secret and stay at OpenSSL's default.
constexpr const char *tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char *groups = "X25519:P-256:P-384";

// Plain bytes the relay moves per step. Requests are small; media leaves in records of up to
// half the largest record size, which keeps the relay's resident memory low at a few extra
// record headers per frame.
constexpr size_t relay_in_chunk = 4096;
constexpr size_t relay_out_chunk = 8192;

// Keep-alive and stall detection of the TCP connection, as a clear connection gets them.
constexpr int keepalive_idle_seconds = 30;
constexpr int keepalive_interval_seconds = 3;
constexpr int keepalive_count = 3;
constexpr int stalled_peer_timeout_ms = 20000;

// The context new handshakes use. Guards `current`; taken alone, never while waiting.
pthread_mutex_t ctx_mutex = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX *current = nullptr;

// Relays running: raised by the creator before the thread starts, lowered by the relay as
// its last step (after it closed both descriptors), so that zero means nothing is left.
std::atomic<int> relays{0};

struct mutex_lock {
    explicit mutex_lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_lock() { pthread_mutex_unlock(m_); }
    mutex_lock(const mutex_lock &) = delete;
    mutex_lock &operator=(const mutex_lock &) = delete;

private:
    pthread_mutex_t *m_;
};

SSL_CTX *take_context() { return zmr::tls_take_context(); }

void install_context(SSL_CTX *ctx) {
    SSL_CTX *old = nullptr;
    {
        mutex_lock lock(&ctx_mutex);
        old = current;
        current = ctx;
    }
    SSL_CTX_free(old);  // running connections hold their own references
}

void log_openssl(const char *what) {
    char text[256] = "";
    const unsigned long e = ERR_get_error();
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    __log_error(log_name, "TLS: %s: %s", what, text[0] != '\0' ? text : "unknown error");
}

// Reads the leaf certificate and the rest of the chain into ctx. The bytes are read in
// place, not copied.
bool load_chain(SSL_CTX *ctx, const void *pem, size_t len) {
    BIO *bio = BIO_new_mem_buf(pem, static_cast<int>(len));
    if (bio == nullptr) return false;
    X509 *leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    while (ok) {
        X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (ca == nullptr) break;
        ok = SSL_CTX_add0_chain_cert(ctx, ca) == 1;
        if (!ok) X509_free(ca);
    }
    ERR_clear_error();  // the end of the PEM stream reads as an error
    BIO_free(bio);
    return ok;
}

// Reads the key; OpenSSL decodes it into memory it wipes on release.
bool load_key(SSL_CTX *ctx, const void *pem, size_t len) {
    BIO *bio = BIO_new_mem_buf(pem, static_cast<int>(len));
    if (bio == nullptr) return false;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    return ok;
}

SSL_CTX *new_context() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return nullptr;
    const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_cipher_list(ctx, tls12_ciphers) == 1 && SSL_CTX_set1_groups_list(ctx, groups) == 1 &&
                    SSL_CTX_set_num_tickets(ctx, 0) == 1;
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // No renegotiation (a client's request is refused with an alert), no compression (CRIME),
    // no session tickets and no session cache: every connection makes fresh keys.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Idle connections give their record buffers back; writes may complete in parts from a
    // buffer that the relay refills in place.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Records the server sends carry at most what one relay step moves: the write buffer
    // needs no room for larger ones. Connections served on their own thread send records of
    // the full size (tls_conn.cpp sets that per connection).
    SSL_CTX_set_max_send_fragment(ctx, relay_out_chunk);
    return ctx;
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_tcp_options(int fd) {
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds, sizeof keepalive_idle_seconds);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds, sizeof keepalive_interval_seconds);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_count, sizeof keepalive_count);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &stalled_peer_timeout_ms, sizeof stalled_peer_timeout_ms);
}

struct relay_state {
    int net = -1;    // the client's TCP connection
    int plain = -1;  // our end of the socket pair
    SSL *ssl = nullptr;
    // The creator's semaphore, posted by the relay once it runs: its thread then holds its
    // own reference to the handle, and the creator may drop the one it was given.
    sem_t *running = nullptr;
};

// What a step needs before it can go on.
struct wants {
    short net = 0;
    short plain = 0;
    void add(int ssl_error, bool &dead) {
        if (ssl_error == SSL_ERROR_WANT_READ)
            net |= POLLIN;
        else if (ssl_error == SSL_ERROR_WANT_WRITE)
            net |= POLLOUT;
        else
            dead = true;
    }
};

// Waits for what `w` lists, at most timeout_ms (-1: no limit). False when the socket pair's
// other end is gone or polling fails.
bool wait_for(const relay_state &r, const wants &w, int timeout_ms) {
    pollfd fds[2] = {{r.net, w.net, 0}, {r.plain, w.plain, 0}};
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0) return errno == EINTR;
    if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[1].revents & POLLIN) == 0) return false;
    return (fds[0].revents & (POLLERR | POLLNVAL)) == 0;
}

bool handshake(relay_state &r, int64_t deadline_ms) {
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_accept(r.ssl);
        if (rc == 1) return true;
        bool dead = false;
        wants w;
        w.add(SSL_get_error(r.ssl, rc), dead);
        if (dead) return false;
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return false;
        if (!wait_for(r, w, static_cast<int>(left))) return false;
    }
}

// Carries bytes both ways until a side closes or fails. The relay reads from one side only
// while what it read before has been passed on, so a slow reader on either side holds the
// other back instead of growing a buffer. The handshake's deadline holds until the client's
// first bytes arrive: a client that shakes hands and says nothing is closed then.
void pump(relay_state &r, int64_t deadline_ms) {
    bool client_spoke = false;
    unsigned char in[relay_in_chunk];    // decrypted, for the plain side
    unsigned char out[relay_out_chunk];  // from the plain side, to encrypt
    size_t in_len = 0, in_off = 0, out_len = 0, out_off = 0;
    bool plain_eof = false;
    for (;;) {
        bool progress = false, dead = false;
        wants w;
        if (in_len == 0) {
            ERR_clear_error();
            const int n = SSL_read(r.ssl, in, sizeof in);
            if (n > 0) {
                in_len = static_cast<size_t>(n);
                in_off = 0;
                progress = true;
                client_spoke = true;
            } else {
                w.add(SSL_get_error(r.ssl, n), dead);  // close_notify and errors end the relay
            }
        }
        if (in_len > 0) {
            const ssize_t n = send(r.plain, in + in_off, in_len - in_off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                in_off += static_cast<size_t>(n);
                if (in_off == in_len) in_len = 0;
                progress = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                w.plain |= POLLOUT;
            } else if (n < 0 && errno != EINTR) {
                dead = true;
            }
        }
        if (out_len == 0 && !plain_eof) {
            const ssize_t n = recv(r.plain, out, sizeof out, MSG_DONTWAIT);
            if (n > 0) {
                out_len = static_cast<size_t>(n);
                out_off = 0;
                progress = true;
            } else if (n == 0) {
                plain_eof = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                w.plain |= POLLIN;
            } else if (errno != EINTR) {
                dead = true;
            }
        }
        if (out_len > 0) {
            ERR_clear_error();
            const int n = SSL_write(r.ssl, out + out_off, static_cast<int>(out_len - out_off));
            if (n > 0) {
                out_off += static_cast<size_t>(n);
                if (out_off == out_len) out_len = 0;
                progress = true;
            } else {
                w.add(SSL_get_error(r.ssl, n), dead);
            }
        }
        if (dead) return;
        if (plain_eof && out_len == 0) {
            // The server side closed after its last reply: tell the client, without waiting.
            (void)SSL_shutdown(r.ssl);
            return;
        }
        if (progress) continue;
        int timeout_ms = -1;
        if (!client_spoke) {
            const int64_t left = deadline_ms - monotonic_ms();
            if (left <= 0) return;
            timeout_ms = static_cast<int>(left);
        }
        if (!wait_for(r, w, timeout_ms)) return;
    }
}

int relay_thread(void *arg) {
    relay_state *r = static_cast<relay_state *>(arg);
    sem_post(r->running);  // the relay touches the creator's semaphore no more
    r->running = nullptr;
    // A write to a client that has gone raises SIGPIPE on the writing thread; blocked here, it
    // stays a write error (the signal dies with the thread).
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    const int64_t deadline = monotonic_ms() + rtsp_tls_handshake_timeout_ms;
    if (handshake(*r, deadline)) {
        pump(*r, deadline);
    } else {
        ERR_clear_error();
    }
    SSL_free(r->ssl);
    close(r->net);
    close(r->plain);
    delete r;
    relays.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

}  // namespace

SSL_CTX *zmr::tls_take_context() {
    mutex_lock lock(&ctx_mutex);
    if (current != nullptr) SSL_CTX_up_ref(current);
    return current;
}

extern "C" {

int rtsp_tls_set_credentials(const void *cert_pem, size_t cert_len, const void *key_pem, size_t key_len) {
    if (cert_pem == nullptr || key_pem == nullptr || cert_len == 0 || key_len == 0 || cert_len > INT32_MAX ||
        key_len > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    SSL_CTX *ctx = new_context();
    if (ctx == nullptr) {
        log_openssl("can't create a context");
        errno = ENOMEM;
        return -1;
    }
    if (!load_chain(ctx, cert_pem, cert_len) || !load_key(ctx, key_pem, key_len)) {
        log_openssl("can't use the certificate and key");
        SSL_CTX_free(ctx);
        errno = EINVAL;
        return -1;
    }
    install_context(ctx);
    return 0;
}

void rtsp_tls_clear_credentials(void) { install_context(nullptr); }

int rtsp_tls_configured(void) {
    mutex_lock lock(&ctx_mutex);
    return current != nullptr ? 1 : 0;
}

int rtsp_tls_relay_start(int net) {
    SSL_CTX *ctx = take_context();
    if (ctx == nullptr) {
        close(net);
        errno = ENOENT;
        return -1;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const int err = errno;
        SSL_CTX_free(ctx);
        close(net);
        errno = err;
        return -1;
    }
    auto *r = new (std::nothrow) relay_state;
    SSL *ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the connection holds its own reference
    const int flags = fcntl(net, F_GETFL);
    if (r == nullptr || ssl == nullptr || SSL_set_fd(ssl, net) != 1 || flags < 0 ||
        fcntl(net, F_SETFL, flags | O_NONBLOCK) != 0) {
        SSL_free(ssl);
        delete r;
        close(net);
        close(pair[0]);
        close(pair[1]);
        errno = ENOMEM;
        return -1;
    }
    set_tcp_options(net);
    r->net = net;
    r->plain = pair[1];
    r->ssl = ssl;
    sem_t started;
    sem_init(&started, 0, 0);
    r->running = &started;
    relays.fetch_add(1, std::memory_order_acq_rel);
    HANDLE thread = rtsp_create_thread(r, relay_thread, nullptr, RTSP_THR_COMMON);
    if (thread == nullptr) {
        const int err = errno;
        relays.fetch_sub(1, std::memory_order_acq_rel);
        sem_destroy(&started);
        SSL_free(ssl);
        delete r;
        close(net);
        close(pair[0]);
        close(pair[1]);
        errno = err;
        return -1;
    }
    // Moments, not a wait on the peer: the relay posts first thing.
    while (sem_wait(&started) != 0 && errno == EINTR) {
    }
    sem_destroy(&started);
    CloseHandle(thread);  // nobody waits for the relay: it ends with its connection
    return pair[0];
}

int rtsp_tls_relay_count(void) { return relays.load(std::memory_order_acquire); }

int rtsp_tls_wait_relays(int timeout_ms) {
    for (int waited = 0; relays.load(std::memory_order_acquire) > 0; waited += 5) {
        if (waited >= timeout_ms) return -1;
        Sleep(5);
    }
    return 0;
}

}  // extern "C"
