// Server-side TLS with OpenSSL 3: the context built from the host's PEM certificate and key
// (TLS 1.2 and 1.3, forward-secret suites, no compression, renegotiation or tickets), and the
// handshake threads of tunnel halves over HTTPS with the list through which they hand their
// connections to the server thread.
#include "tls/tls_server.h"

#include <errno.h>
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
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/FromWin.h"
#include "core/rtsp_admission.h"
#include "core/rtsp_server_state.h"
#include "core/rtsp_write_lock.h"
#include "tls/tls_conn.h"
#include "tls/tls_context.h"
#include "runtime/errlog.h"
#include "runtime/thread_glue.h"

int rtsp_tls_handshake_timeout_ms = 10000;
int rtsp_tls_max_handshakes = 64;

namespace {

constexpr const char *log_name = nullptr;  // the server's log

// TLS 1.2 suites: ephemeral ECDH with AEAD ciphers only. TLS 1.3 suites are all forward
// secret and stay at OpenSSL's default.
constexpr const char *tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char *groups = "X25519:P-256:P-384";

// How often a handshake thread looks whether the server still runs.
constexpr int handshake_look_ms = 200;

// The context new handshakes use. Guards `current`; taken alone, never while waiting.
pthread_mutex_t ctx_mutex = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX *current = nullptr;

// Handshake threads running: raised by the creator before the thread starts, lowered by the
// thread as its last step, so that zero means none is left.
std::atomic<int> handshakers{0};

// The client addresses of the handshakes running (a slot each, empty when its family is 0),
// and the connections whose handshake thread is done, for the server thread to take: both
// guarded by done_mutex (taken alone, never while waiting), and an eventfd that is readable
// while the list is not empty.
constexpr int max_handshake_slots = 64;
sockaddr_storage running_from[max_handshake_slots];
struct handshaken {
    int fd;
    sockaddr_storage client;
    const sockaddr_storage *listen_addr;
    long long accepted_ms;  // rtsp_monotonic_ms at the accept
    handshaken *next;
};
pthread_mutex_t done_mutex = PTHREAD_MUTEX_INITIALIZER;
handshaken *done_head = nullptr;
handshaken *done_tail = nullptr;
std::atomic<int> done_wake{-1};

struct mutex_lock {
    explicit mutex_lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_lock() { pthread_mutex_unlock(m_); }
    mutex_lock(const mutex_lock &) = delete;
    mutex_lock &operator=(const mutex_lock &) = delete;

private:
    pthread_mutex_t *m_;
};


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
    // Idle connections give their record buffers back (a playing one holds none between
    // writes: the buffer of a record it sends lives only during the write).
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

struct handshake_job {
    handshaken *entry = nullptr;
    int slot = -1;  // in running_from
    long long deadline_ms = 0;  // rtsp_monotonic_ms
    // The creator's semaphore, posted by the thread once it runs: its thread then holds its
    // own reference to the handle, and the creator may drop the one it was given.
    sem_t *running = nullptr;
};

void queue_done(handshaken *h) {
    {
        mutex_lock lock(&done_mutex);
        h->next = nullptr;
        if (done_tail != nullptr)
            done_tail->next = h;
        else
            done_head = h;
        done_tail = h;
    }
    const int fd = done_wake.load(std::memory_order_acquire);
    const uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

// The server handshake of one connection, on its own thread, within its deadline; a server
// that stops ends it early. The socket stays with its TLS state for the server thread, or is
// closed on failure.
bool run_handshake(handshake_job &job) {
    rtsp_tls_conn_t *conn = rtsp_tls_conn_of(job.entry->fd);
    if (conn == nullptr) return false;
    for (;;) {
        short events = 0;
        // This thread is the TLS state's only user until the server thread takes it.
        const int rc = rtsp_tls_conn_handshake(conn, &events);
        if (rc != 0) return rc == 1;
        const long long left = job.deadline_ms - rtsp_monotonic_ms();
        if (left <= 0 || rtsp_get_state() != 1) return false;
        pollfd p{job.entry->fd, events, 0};
        const int ready = poll(&p, 1, static_cast<int>(left < handshake_look_ms ? left : handshake_look_ms));
        if (ready < 0 && errno != EINTR) return false;
    }
}

int handshake_thread(void *arg) {
    handshake_job *job = static_cast<handshake_job *>(arg);
    sem_post(job->running);  // the thread touches the creator's semaphore no more
    job->running = nullptr;
    // A write to a client that has gone raises SIGPIPE on the writing thread; blocked here, it
    // stays a write error (the signal dies with the thread).
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    const bool done = run_handshake(*job);
    {
        mutex_lock lock(&done_mutex);
        running_from[job->slot].ss_family = 0;
    }
    if (done) {
        queue_done(job->entry);
    } else {
        ERR_clear_error();
        rtsp_tls_conn_detach(job->entry->fd);
        close(job->entry->fd);
        delete job->entry;
    }
    delete job;
    handshakers.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

// What OpenSSL keeps for the calling thread (its error queue, above all), freed now.
void end_thread_tls() { OPENSSL_thread_stop(); }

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
    // The library's threads free their TLS error queues themselves before they count as
    // ended, rather than at their exit, after a stop has returned.
    rtsp_set_thread_end_hook(end_thread_tls);
    install_context(ctx);
    return 0;
}

void rtsp_tls_clear_credentials(void) { install_context(nullptr); }

int rtsp_tls_configured(void) {
    mutex_lock lock(&ctx_mutex);
    return current != nullptr ? 1 : 0;
}

int rtsp_tls_handshake_start(int fd, const struct sockaddr_storage *client,
                             const struct sockaddr_storage *listen_addr) {
    // Like the table of opening requests: a full table takes nobody, and one at least half
    // full no more than rtsp_http_halves_per_address() handshakes of one client address.
    int slot = -1;
    {
        mutex_lock lock(&done_mutex);
        const int most = rtsp_tls_max_handshakes < max_handshake_slots ? rtsp_tls_max_handshakes : max_handshake_slots;
        int used = 0, same = 0;
        for (int i = 0; i < max_handshake_slots; ++i) {
            if (running_from[i].ss_family == 0) {
                if (slot < 0 && i < most) slot = i;
                continue;
            }
            ++used;
            if (rtsp_same_host(reinterpret_cast<const sockaddr *>(&running_from[i]),
                               reinterpret_cast<const sockaddr *>(client)) != 0)
                ++same;
        }
        const unsigned int per_address = rtsp_http_halves_per_address();
        if (used >= most || (per_address > 0 && static_cast<unsigned int>(same) >= per_address && used >= most / 2))
            slot = -1;
        if (slot >= 0) running_from[slot] = *client;
    }
    if (slot < 0) {
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    const auto free_slot = [slot] {
        mutex_lock lock(&done_mutex);
        running_from[slot].ss_family = 0;
    };
    if (rtsp_tls_conn_attach(fd) != 0) {
        const int err = errno;
        free_slot();
        close(fd);
        errno = err;
        return -1;
    }
    auto *entry = new (std::nothrow) handshaken{fd, *client, listen_addr, rtsp_monotonic_ms(), nullptr};
    auto *job = new (std::nothrow) handshake_job;
    // Undoes what was made for the handshake, closes the socket and fails with `err`.
    const auto give_up = [&](int err) {
        delete job;
        delete entry;
        free_slot();
        rtsp_tls_conn_detach(fd);
        close(fd);
        errno = err;
        return -1;
    };
    if (entry == nullptr || job == nullptr) return give_up(ENOMEM);
    job->entry = entry;
    job->slot = slot;
    job->deadline_ms = entry->accepted_ms + rtsp_tls_handshake_timeout_ms;
    sem_t started;
    sem_init(&started, 0, 0);
    job->running = &started;
    handshakers.fetch_add(1, std::memory_order_acq_rel);
    HANDLE thread = rtsp_create_thread(job, handshake_thread, nullptr, RTSP_THR_COMMON);
    if (thread == nullptr) {
        const int err = errno;
        handshakers.fetch_sub(1, std::memory_order_acq_rel);
        sem_destroy(&started);
        return give_up(err);
    }
    // Moments, not a wait on the peer: the thread posts first thing.
    while (sem_wait(&started) != 0 && errno == EINTR) {
    }
    sem_destroy(&started);
    CloseHandle(thread);  // nobody waits for the thread: it ends with its handshake
    return 0;
}

void rtsp_tls_handshaken_wake(int fd) { done_wake.store(fd, std::memory_order_release); }

int rtsp_tls_handshaken_take(struct sockaddr_storage *client, const struct sockaddr_storage **listen_addr,
                             long long *accepted_ms) {
    handshaken *h;
    {
        mutex_lock lock(&done_mutex);
        h = done_head;
        if (h != nullptr) {
            done_head = h->next;
            if (done_head == nullptr) done_tail = nullptr;
        }
    }
    if (h == nullptr) return -1;
    const int fd = h->fd;
    *client = h->client;
    *listen_addr = h->listen_addr;
    *accepted_ms = h->accepted_ms;
    delete h;
    return fd;
}

void rtsp_tls_handshaken_drop_all(void) {
    struct sockaddr_storage client;
    const struct sockaddr_storage *listen_addr;
    long long accepted_ms;
    for (int fd; (fd = rtsp_tls_handshaken_take(&client, &listen_addr, &accepted_ms)) >= 0;) {
        rtsp_tls_conn_detach(fd);
        close(fd);
    }
}

int rtsp_tls_relay_count(void) {
    return handshakers.load(std::memory_order_acquire) + rtsp_tls_conn_count();
}

int rtsp_tls_wait_relays(int timeout_ms) {
    for (int waited = 0; handshakers.load(std::memory_order_acquire) > 0; waited += 5) {
        if (waited >= timeout_ms) return -1;
        Sleep(5);
    }
    return 0;
}

}  // extern "C"
