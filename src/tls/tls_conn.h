// TLS on a connection's own thread (RFC 8446, RFC 5246): the TLS state of an accepted TCP
// socket, found by its descriptor, through which that connection's reads and writes go.
//
// The library's writers of a connection (the connection thread's replies, interleaved RTCP and
// queue drain, the frame threads' direct media writes) hold the connection's write lock for
// each message; that lock is also the guard of the TLS object: every call below except
// rtsp_tls_conn_of and rtsp_tls_conn_unsent requires it, so that no two threads use the SSL
// object at once. The frame threads only try the write lock (under rtp_sessions_sm4) and the
// calls below never wait on the client, so none of them waits on a TLS write either.
//
// Writes encrypt the plain bytes into records and hand the records straight to a
// non-blocking send. What the socket does not take is kept in the connection's unsent
// ciphertext (at most about one record; never encrypted again): every write first flushes
// it, and a connection whose unsent ciphertext stays reports a full socket (EAGAIN) without
// taking plain bytes, as a clear socket with a full send buffer does. The connection thread
// flushes it when the socket has room (rtsp_tls_conn_flush).
//
// Reads take records from the socket without waiting. TLS 1.3 reads may produce records of
// their own to send (a KeyUpdate's reply), which go out behind the unsent ciphertext: that is
// why reads need the write lock too.
#ifndef ZMR_TLS_TLS_CONN_H
#define ZMR_TLS_TLS_CONN_H

#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtsp_tls_conn rtsp_tls_conn_t;

// Makes the TLS state of the accepted socket `fd` with the certificate in force and registers
// it under the descriptor. The socket stays the caller's (its blocking mode is not changed:
// every TLS call passes MSG_DONTWAIT). 0, or -1 with errno ENOENT (no certificate), EMFILE
// (descriptor beyond the table), ENOMEM. The connection thread, before the handshake.
int rtsp_tls_conn_attach(int fd);
// Unregisters and frees the TLS state of `fd`, if any, after a close_notify when the
// connection ended in order (and the socket has room for it). Call before closing the
// descriptor, holding the write lock of its connection.
void rtsp_tls_conn_detach(int fd);
// The TLS state registered under `fd`, or null for a clear socket. Any thread; the pointer
// stays valid while the caller holds the connection's write lock or is its connection thread.
rtsp_tls_conn_t *rtsp_tls_conn_of(int fd);
// TLS connections attached; any thread.
int rtsp_tls_conn_count(void);
// Times a socket took a record only in part (or not at all) and the rest was kept unsent,
// since the library was loaded; tests read it.
unsigned long rtsp_tls_conn_cuts(void);

// One step of the server handshake. 1 when it is complete, 0 when it needs the socket to
// become readable (*events POLLIN) or writable (POLLOUT), -1 when it failed.
int rtsp_tls_conn_handshake(rtsp_tls_conn_t *conn, short *events);

// Encrypts and sends plain bytes from iov[0..count), without waiting: the bytes taken (all,
// unless the socket left ciphertext unsent part-way, when the rest stays the caller's), or
// -1 with errno EAGAIN (unsent ciphertext the socket still has no room for: nothing was
// taken) or the socket's error.
ssize_t rtsp_tls_conn_send(rtsp_tls_conn_t *conn, const struct iovec *iov, int count);
// As rtp_sock_send: waits up to timeout_ms for room when the socket is full (the connection
// thread only; it waits on its own client). Bytes taken, -2 (errno ETIMEDOUT) when no room
// came, -1 on an error.
ssize_t rtsp_tls_conn_send_wait(rtsp_tls_conn_t *conn, const void *buf, size_t len, int timeout_ms);
// Sends unsent ciphertext: 0 when none is left, 1 when some still waits for room, -1 on a
// socket error.
int rtsp_tls_conn_flush(rtsp_tls_conn_t *conn);
// Sends unsent ciphertext, waiting up to timeout_ms at a time for room (the connection thread
// only). 0 when all went, -1 with errno ETIMEDOUT or the socket's error.
int rtsp_tls_conn_wait_sent(rtsp_tls_conn_t *conn, int timeout_ms);
// Ciphertext bytes waiting for room; any thread (a snapshot).
size_t rtsp_tls_conn_unsent(const rtsp_tls_conn_t *conn);

// Reads (or with peek, looks at) decrypted bytes without waiting: the count, 0 when the
// client closed (close_notify or end of stream), -1 with errno EAGAIN when no whole record has
// arrived, or another errno when the connection failed (a bad record, a socket error).
ssize_t rtsp_tls_conn_recv(rtsp_tls_conn_t *conn, void *buf, size_t len, int peek);
// Decrypted bytes waiting to be read, as of the last read (the connection thread only).
size_t rtsp_tls_conn_buffered(const rtsp_tls_conn_t *conn);
// Gives the free pages of the process's malloc arenas back to the system (glibc; elsewhere
// nothing): the TLS handshake and record buffers leave holes there among the connections'
// live records. Any thread, no lock held.
void rtsp_tls_trim(void);
// 1 once the client sent application bytes (the connection thread only).
int rtsp_tls_conn_heard(const rtsp_tls_conn_t *conn);

#ifdef __cplusplus
}
#endif

#endif
