// TLS on a connection's own thread with OpenSSL 3 (see tls_conn.h): a BIO of our own that
// sends records straight to the socket and keeps what it does not take, the descriptor table
// through which writers find a connection's TLS state, and the non-blocking handshake, read
// and write steps.
#include "tls/tls_conn.h"

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/tls_context.h"

struct rtsp_tls_conn {
    int fd = -1;
    SSL *ssl = nullptr;
    // Ciphertext the socket did not take: bytes [unsent_at, unsent_at + unsent_len) of a
    // buffer of unsent_cap bytes, allocated when first needed. Written under the write lock;
    // unsent_len is also read without it (a snapshot for the connection thread's wait).
    unsigned char *unsent = nullptr;
    size_t unsent_at = 0;
    size_t unsent_cap = 0;
    size_t unsent_len = 0;
    int error = 0;       // the socket's error that ended the connection, kept
    size_t buffered = 0;  // decrypted bytes not read yet, after the last read
    bool heard = false;   // application bytes arrived
    bool failed = false;  // a TLS error: no close_notify at the end
};

namespace {

// Plain bytes encrypted per record: the largest a record carries (RFC 8446 5.1).
constexpr size_t record_plain = 16384;
// Unsent ciphertext kept at most: one full record and what a read or the handshake may add
// behind it (alerts, a KeyUpdate's reply, the server's handshake flight with a long chain).
constexpr size_t unsent_first = record_plain + 1024;
constexpr size_t unsent_most = 4 * record_plain;

// Descriptors the table covers, and the table: one TLS state per descriptor, set by the
// connection thread that owns the descriptor and cleared by it before the close, so that a
// descriptor number reused by a later connection never finds an old state. Allocated once,
// on the first attach; its untouched pages stay unmapped. Writers of clear connections look
// here too (and find nothing), also while the first attach makes the table: the size is
// published before the table.
using slot = std::atomic<rtsp_tls_conn *>;
pthread_once_t table_once = PTHREAD_ONCE_INIT;
std::atomic<slot *> table{nullptr};
std::atomic<int> table_size{0};
std::atomic<int> attached{0};
std::atomic<unsigned long> cuts{0};

void make_table() {
    rlimit lim{};
    rlim_t n = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > n) n = lim.rlim_cur;
    if (n > 65536) n = 65536;
    auto *t = static_cast<slot *>(calloc(static_cast<size_t>(n), sizeof(slot)));
    if (t == nullptr) return;
    table_size.store(static_cast<int>(n), std::memory_order_relaxed);
    table.store(t, std::memory_order_release);
}

// Gathers plain bytes into whole records: one buffer per thread that writes TLS records,
// made on its first such write and freed when the thread ends.
struct record_stage {
    unsigned char *bytes = nullptr;
    ~record_stage() { free(bytes); }
};
thread_local record_stage stage;

unsigned char *stage_bytes() {
    if (stage.bytes == nullptr) stage.bytes = static_cast<unsigned char *>(malloc(record_plain));
    return stage.bytes;
}

size_t unsent_now(const rtsp_tls_conn *c) { return __atomic_load_n(&c->unsent_len, __ATOMIC_RELAXED); }

// Keeps ciphertext behind what is already unsent. False when the bound is reached (the
// connection then fails: its stream would otherwise grow without end).
bool keep_unsent(rtsp_tls_conn *c, const unsigned char *data, size_t len) {
    const size_t have = c->unsent_len;
    if (have + len > unsent_most) return false;
    if (c->unsent_at + have + len > c->unsent_cap) {
        if (c->unsent_at > 0) {
            memmove(c->unsent, c->unsent + c->unsent_at, have);
            c->unsent_at = 0;
        }
        if (have + len > c->unsent_cap) {
            size_t cap = c->unsent_cap == 0 ? unsent_first : c->unsent_cap;
            while (cap < have + len) cap *= 2;
            if (cap > unsent_most) cap = unsent_most;
            auto *grown = static_cast<unsigned char *>(realloc(c->unsent, cap));
            if (grown == nullptr) return false;
            c->unsent = grown;
            c->unsent_cap = cap;
        }
    }
    memcpy(c->unsent + c->unsent_at + have, data, len);
    __atomic_store_n(&c->unsent_len, have + len, __ATOMIC_RELAXED);
    return true;
}

// A send that does not wait: the bytes taken, 0 when the socket is full, -1 on an error.
ssize_t send_now(int fd, const void *data, size_t len) {
    ssize_t n;
    do {
        n = send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

// The BIO: records leave at once when nothing is unsent and the socket has room; whatever
// stays is kept in order behind the unsent bytes, and the write counts as done, so that
// OpenSSL never holds a half-written record (whose retry would need the same plain bytes).
int bio_write(BIO *b, const char *data, size_t len, size_t *written) {
    auto *c = static_cast<rtsp_tls_conn *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    size_t sent = 0;
    if (c->unsent_len == 0) {
        const ssize_t n = send_now(c->fd, bytes, len);
        if (n < 0) {
            c->error = errno;
            return 0;
        }
        sent = static_cast<size_t>(n);
    }
    if (sent < len) {
        if (!keep_unsent(c, bytes + sent, len - sent)) {
            c->error = ENOBUFS;
            return 0;
        }
        cuts.fetch_add(1, std::memory_order_relaxed);
    }
    *written = len;
    return 1;
}

int bio_read(BIO *b, char *data, size_t len, size_t *readbytes) {
    auto *c = static_cast<rtsp_tls_conn *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = recv(c->fd, data, len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *readbytes = static_cast<size_t>(n);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(b);
        return 0;
    }
    if (n < 0) c->error = errno;
    return 0;  // end of stream, or the error kept above
}

long bio_ctrl(BIO *, int cmd, long, void *) {
    // OpenSSL flushes after each handshake flight: what was not sent is kept already.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD *bio_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zmr connection");
        if (m == nullptr) return m;
        if (BIO_meth_set_write_ex(m, bio_write) != 1 || BIO_meth_set_read_ex(m, bio_read) != 1 ||
            BIO_meth_set_ctrl(m, bio_ctrl) != 1) {
            BIO_meth_free(m);
            return static_cast<BIO_METHOD *>(nullptr);
        }
        return m;
    }();
    return method;
}

void free_conn(rtsp_tls_conn *c) {
    SSL_free(c->ssl);  // frees the BIO with it
    free(c->unsent);
    delete c;
}

// The error number a failed TLS call leaves: the socket's own, else a protocol error.
int failure_errno(rtsp_tls_conn *c) { return c->error != 0 ? c->error : EPROTO; }

// Waits until the socket takes bytes again, at most timeout_ms: poll's result (1, 0 on time-out,
// -1 with errno), signals retried.
int wait_writable(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

}  // namespace

extern "C" {

int rtsp_tls_conn_attach(int fd) {
    (void)pthread_once(&table_once, make_table);
    slot *t = table.load(std::memory_order_acquire);
    if (t == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (fd < 0 || fd >= table_size.load(std::memory_order_relaxed)) {
        errno = EMFILE;
        return -1;
    }
    SSL_CTX *ctx = zmr::tls_take_context();
    if (ctx == nullptr) {
        errno = ENOENT;
        return -1;
    }
    auto *c = new (std::nothrow) rtsp_tls_conn;
    BIO_METHOD *method = bio_method();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    SSL *ssl = c != nullptr && bio != nullptr ? SSL_new(ctx) : nullptr;
    SSL_CTX_free(ctx);  // the connection holds its own reference
    if (ssl == nullptr) {
        BIO_free(bio);
        delete c;
        errno = ENOMEM;
        return -1;
    }
    c->fd = fd;
    c->ssl = ssl;
    BIO_set_data(bio, c);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    // Every write hands its whole plain bytes over (the BIO never asks for a retry); records
    // are full-size, one per write step. An end of stream without close_notify reads as the
    // client's close: it is how most players leave.
    SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_max_send_fragment(ssl, record_plain);
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_accept_state(ssl);
    t[fd].store(c, std::memory_order_release);
    attached.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void rtsp_tls_conn_detach(int fd) {
    slot *t = table.load(std::memory_order_acquire);
    if (t == nullptr || fd < 0 || fd >= table_size.load(std::memory_order_relaxed)) return;
    rtsp_tls_conn *c = t[fd].exchange(nullptr, std::memory_order_acq_rel);
    if (c == nullptr) return;
    if (!c->failed && c->error == 0 && SSL_is_init_finished(c->ssl) && unsent_now(c) == 0) {
        ERR_clear_error();
        (void)SSL_shutdown(c->ssl);  // close_notify, when the socket takes it at once
    }
    ERR_clear_error();
    free_conn(c);
    attached.fetch_sub(1, std::memory_order_relaxed);
}

rtsp_tls_conn_t *rtsp_tls_conn_of(int fd) {
    slot *t = table.load(std::memory_order_acquire);
    if (t == nullptr || fd < 0 || fd >= table_size.load(std::memory_order_relaxed)) return nullptr;
    return t[fd].load(std::memory_order_acquire);
}

int rtsp_tls_conn_count(void) { return attached.load(std::memory_order_relaxed); }

unsigned long rtsp_tls_conn_cuts(void) { return cuts.load(std::memory_order_relaxed); }

int rtsp_tls_conn_handshake(rtsp_tls_conn_t *conn, short *events) {
    *events = 0;
    if (rtsp_tls_conn_flush(conn) < 0) return -1;
    ERR_clear_error();
    const int rc = SSL_do_handshake(conn->ssl);
    if (rc == 1) {
        // The handshake's working memory (about 30 KB at its peak, against some 16 KB that a
        // connection keeps) was taken from this thread's malloc arena, where its free pages
        // would stay resident among the connection's live records for the connection's life.
        rtsp_tls_trim();
        return 1;
    }
    const int e = SSL_get_error(conn->ssl, rc);
    if (e == SSL_ERROR_WANT_READ) {
        *events = unsent_now(conn) > 0 ? POLLIN | POLLOUT : POLLIN;
        return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        *events = POLLOUT;
        return 0;
    }
    conn->failed = true;
    ERR_clear_error();
    return -1;
}

ssize_t rtsp_tls_conn_send(rtsp_tls_conn_t *conn, const struct iovec *iov, int count) {
    if (conn->failed || conn->error != 0) {
        errno = failure_errno(conn);
        return -1;
    }
    const int flushed = rtsp_tls_conn_flush(conn);
    if (flushed < 0) return -1;
    if (flushed > 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t taken = 0;
    int i = 0;
    size_t at = 0;  // bytes of iov[i] already taken
    // Records are filled from the pieces in order; a single piece (a reply) needs no copy.
    unsigned char *gather = count > 1 ? stage_bytes() : nullptr;
    if (count > 1 && gather == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    while (i < count && unsent_now(conn) == 0) {
        const unsigned char *record;
        size_t fill = 0;
        if (gather == nullptr) {
            record = static_cast<const unsigned char *>(iov[i].iov_base) + at;
            fill = iov[i].iov_len - at;
            if (fill > record_plain) fill = record_plain;
            at += fill;
            if (at == iov[i].iov_len) {
                ++i;
                at = 0;
            }
        } else {
            while (i < count && fill < record_plain) {
                size_t piece = iov[i].iov_len - at;
                if (piece > record_plain - fill) piece = record_plain - fill;
                memcpy(gather + fill, static_cast<const unsigned char *>(iov[i].iov_base) + at, piece);
                fill += piece;
                at += piece;
                if (at == iov[i].iov_len) {
                    ++i;
                    at = 0;
                }
            }
            record = gather;
        }
        if (fill == 0) continue;
        // The error queue is not read on success: it is cleared after a failure only, which
        // keeps a look at the thread's error state off every record.
        size_t written = 0;
        if (SSL_write_ex(conn->ssl, record, fill, &written) != 1 || written != fill) {
            conn->failed = true;
            ERR_clear_error();
            errno = failure_errno(conn);
            if (taken > 0) return static_cast<ssize_t>(taken);
            return -1;
        }
        taken += fill;
    }
    if (taken == 0 && i < count) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(taken);
}

ssize_t rtsp_tls_conn_send_wait(rtsp_tls_conn_t *conn, const void *buf, size_t len, int timeout_ms) {
    const iovec one{const_cast<void *>(buf), len};
    ssize_t n = rtsp_tls_conn_send(conn, &one, 1);
    if (n >= 0 || errno != EAGAIN) return n;
    const int ready = wait_writable(conn->fd, timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -2;
    }
    n = rtsp_tls_conn_send(conn, &one, 1);
    if (n < 0 && errno == EAGAIN) {
        errno = ETIMEDOUT;
        return -2;
    }
    return n;
}

int rtsp_tls_conn_flush(rtsp_tls_conn_t *conn) {
    while (conn->unsent_len > 0) {
        const ssize_t n = send_now(conn->fd, conn->unsent + conn->unsent_at, conn->unsent_len);
        if (n < 0) {
            conn->error = errno;
            return -1;
        }
        if (n == 0) return 1;
        conn->unsent_at += static_cast<size_t>(n);
        __atomic_store_n(&conn->unsent_len, conn->unsent_len - static_cast<size_t>(n), __ATOMIC_RELAXED);
    }
    conn->unsent_at = 0;
    return 0;
}

int rtsp_tls_conn_wait_sent(rtsp_tls_conn_t *conn, int timeout_ms) {
    for (;;) {
        const int rc = rtsp_tls_conn_flush(conn);
        if (rc <= 0) return rc;
        const int ready = wait_writable(conn->fd, timeout_ms);
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

size_t rtsp_tls_conn_unsent(const rtsp_tls_conn_t *conn) { return unsent_now(conn); }

ssize_t rtsp_tls_conn_recv(rtsp_tls_conn_t *conn, void *buf, size_t len, int peek) {
    if (conn->failed) {
        errno = failure_errno(conn);
        return -1;
    }
    ERR_clear_error();
    size_t got = 0;
    const int ok = peek ? SSL_peek_ex(conn->ssl, buf, len, &got) : SSL_read_ex(conn->ssl, buf, len, &got);
    conn->buffered = static_cast<size_t>(SSL_pending(conn->ssl));
    if (ok == 1) {
        conn->heard = true;
        return static_cast<ssize_t>(got);
    }
    const int e = SSL_get_error(conn->ssl, 0);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && conn->error == 0)) {
        errno = 0;
        return 0;
    }
    conn->failed = true;
    errno = failure_errno(conn);
    return -1;
}

size_t rtsp_tls_conn_buffered(const rtsp_tls_conn_t *conn) { return conn->buffered; }

int rtsp_tls_conn_heard(const rtsp_tls_conn_t *conn) { return conn->heard ? 1 : 0; }

void rtsp_tls_trim(void) {
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

}  // extern "C"
