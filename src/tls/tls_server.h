// Server-side TLS of the RTSP server (RFC 8446, RFC 5246): the certificate and key in force,
// and one relay thread per encrypted connection that runs the handshake and carries the
// plain bytes between the TLS socket and a local socket pair. The rest of the server sees
// the pair's other end as an ordinary connection. Only this file set knows the TLS library,
// so another one can replace it here.
#ifndef ZMR_TLS_TLS_SERVER_H
#define ZMR_TLS_TLS_SERVER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the certificate chain (PEM, leaf first) and private key (PEM) that new handshakes
// use; connections already running keep theirs. The bytes are read during the call; the
// library's own copies of the key are wiped before they are freed. 0, or -1 with errno
// EINVAL (null, empty, unreadable PEM, or a key that does not match the certificate) or
// ENOMEM; the previous certificate then stays in force. Any thread.
int rtsp_tls_set_credentials(const void *cert_pem, size_t cert_len, const void *key_pem, size_t key_len);
// Forgets the certificate (library exit). Running relays keep their own reference.
void rtsp_tls_clear_credentials(void);
// 1 while a certificate is set.
int rtsp_tls_configured(void);

// Starts the relay of an accepted TLS connection `net` (owned by the relay from here on, also
// on failure). Returns the plain end of the socket pair for the caller to own, or -1 with
// errno set (no certificate: ENOENT). The relay ends, closing `net`, when the handshake fails
// or the client has sent no request bytes rtsp_tls_handshake_timeout_ms after the accept,
// when either side closes, or on an error.
int rtsp_tls_relay_start(int net);
// Relays running; any thread.
int rtsp_tls_relay_count(void);
// Waits until no relay runs, at most timeout_ms; 0 when none is left, -1 otherwise.
int rtsp_tls_wait_relays(int timeout_ms);

// Handshake deadline, counted from the accept (10 s). Tests shorten it; set it only while the
// server is stopped.
extern int rtsp_tls_handshake_timeout_ms;

#ifdef __cplusplus
}
#endif

#endif
