// Server-side TLS of the RTSP server (RFC 8446, RFC 5246): the certificate and key in force,
// and the handshake threads of tunnel halves over HTTPS. The TLS of each connection (its
// handshake on an rtsps:// connection's own thread, and every read and write) is in
// tls_conn.h. Only this folder knows the TLS library, so another one can replace it here.
#ifndef ZMR_TLS_TLS_SERVER_H
#define ZMR_TLS_TLS_SERVER_H

#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the certificate chain (PEM, leaf first) and private key (PEM) that new handshakes
// use; connections already running keep theirs. The bytes are read during the call; the
// library's own copies of the key are wiped before they are freed. 0, or -1 with errno
// EINVAL (null, empty, unreadable PEM, or a key that does not match the certificate) or
// ENOMEM; the previous certificate then stays in force. Any thread.
int rtsp_tls_set_credentials(const void *cert_pem, size_t cert_len, const void *key_pem, size_t key_len);
// Forgets the certificate (library exit). Running connections keep their own reference.
void rtsp_tls_clear_credentials(void);
// 1 while a certificate is set.
int rtsp_tls_configured(void);

// A tunnel half over HTTPS (its opening request is read by the server thread, which must not
// run handshakes): starts a thread that attaches TLS to the accepted socket `fd`
// (tls_conn.h) and runs the handshake within rtsp_tls_handshake_timeout_ms, then queues the
// socket, with its TLS state, for the server thread (rtsp_tls_handshaken_take); on failure
// the thread closes it. At most rtsp_tls_max_handshakes run at once, and while half of
// those run, no more than rtsp_http_halves_per_address() for one client address. 0, or -1
// with errno set (EAGAIN at those limits; the socket is then closed). The server thread.
int rtsp_tls_handshake_start(int fd, const struct sockaddr_storage *client, const struct sockaddr_storage *listen_addr);
// The descriptor that a handshake thread makes readable (an eventfd: it writes 1) when it
// queues a connection; -1 for none. Set while no handshake runs.
void rtsp_tls_handshaken_wake(int fd);
// Takes the oldest queued connection: its descriptor (its TLS state attached, now the
// caller's), with the client's address, the listening address it came through and the
// moment of its accept (rtsp_monotonic_ms); -1 when none waits. The server thread.
int rtsp_tls_handshaken_take(struct sockaddr_storage *client, const struct sockaddr_storage **listen_addr,
                             long long *accepted_ms);
// Closes the queued connections (server stop, after the handshake threads ended).
void rtsp_tls_handshaken_drop_all(void);
// Handshake threads running and TLS states attached (connections not yet closed); any thread.
int rtsp_tls_relay_count(void);
// Waits until no handshake thread runs, at most timeout_ms; 0 when none is left, -1 otherwise.
int rtsp_tls_wait_relays(int timeout_ms);

// Handshake deadline, counted from the accept (10 s); on an rtsps:// connection it also holds
// for the client's first request bytes. Tests shorten it; set it only while the server is
// stopped.
extern int rtsp_tls_handshake_timeout_ms;
// Handshake threads of tunnel halves at most (64, also the most it may be set to): further
// HTTPS connections are closed at once while that many handshakes run.
extern int rtsp_tls_max_handshakes;

#ifdef __cplusplus
}
#endif

#endif
