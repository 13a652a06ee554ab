// Socket helpers shared by the RTSP server, the RTP/RTCP senders and the backchannel: error
// texts, sends with a time-out, buffer limits, multicast tests and the RTP/RTCP port pair
// (RFC 3550 11: RTP on an even port, RTCP on the next odd one).
#ifndef ZMR_NET_SOCKET_H
#define ZMR_NET_SOCKET_H

#include <stddef.h>
#include <sys/types.h>

#include "zmr_rtsp_srv.h"  // rtp_sock_get_error_str is part of the public interface

#ifdef __cplusplus
extern "C" {
#endif

// A socket descriptor; -1 when there is none.
typedef int SOCKET;
#ifndef INVALID_SOCKET
#define INVALID_SOCKET (-1)
#endif

// Sets and reads errno.
void sock_set_error(int err_no);
int sock_get_error(void);

// Logs the errno of a failed recv under `log_name` as "recv error (tag <tag>): <text>": at debug
// level when the peer left (a reset or an expired keep-alive is no fault of ours), as an error
// otherwise. errno is kept for the caller.
void sock_log_recv_error(const char *log_name, int tag);

// Switches non-blocking mode (FIONBIO; non-zero = on). Returns the ioctl result (0, or -1 with errno).
int sock_set_nonblock(SOCKET s, int nonblock);

// The largest buffer the system grants a UDP socket: the send buffer when kind is non-zero,
// the receive buffer when it is 0. Returns the size in bytes, or -1 on failure.
int rtp_sock_get_maxbufsize(int kind);

// Waits at most TimeOut milliseconds until s can be written, then sends with MSG_NOSIGNAL.
// Returns the result of send (a partial count is returned as is), -2 on time-out (errno
// ETIMEDOUT), -1 on error (also for s == -1 and a negative TimeOut).
ssize_t rtp_sock_send(SOCKET s, const void *buf, size_t len, int TimeOut);

// The same for one datagram to psaDst (a struct sockaddr_in, sockaddr_in6 or sockaddr_storage),
// or to the connected peer when psaDst is null. On time-out returns -2 and leaves errno alone.
ssize_t rtp_sock_send_udp(SOCKET s, const void *buf, size_t len, int TimeOut, const void *psaDst);

// A random even port from 32768 to 65534.
int sock_next_port(void);

// Opens two IPv6 UDP sockets bound to the unspecified address: RTP on an even port, RTCP on the
// next one. The first port is destination's port with its lowest bit cleared when destination
// (a struct sockaddr_in, sockaddr_in6 or sockaddr_storage of family AF_INET or AF_INET6) is
// given, else a random one; up to 32 ports are tried. When destination is a multicast group
// (IPv6, or IPv4 in mapped form), both sockets join it with hop limit / TTL ttl and loop-back off.
// The RTCP socket is non-blocking. Returns the RTP port and stores both descriptors, or returns
// -1 with no socket left open and a text in errstr (untouched when the arguments are invalid).
int rtp_sock_open_rtp_pair(SOCKET *_sc_rtp, SOCKET *_sc_rtcp, int ttl, const void *destination, char *errstr,
                           size_t errstrsize);

// 1 for a multicast address (224.0.0.0/4, ff00::/8, or a mapped IPv4 group), 0 for another
// address, -1 (with a line on standard error) for a family other than AF_INET and AF_INET6.
// addr is a struct sockaddr_in, sockaddr_in6 or sockaddr_storage.
int isMulticast(const void *addr);
// 1 when the socket addresses `a` and `b` (IPv4 or IPv6) name the same host, an IPv4 address
// and its IPv4-mapped IPv6 form counting as the same; ports are not compared. 0 otherwise,
// also for other families.
int rtp_sock_same_host(const void *a, const void *b);

#ifdef __cplusplus
}

namespace zmr {
// Text of the current errno, without a prefix, for log lines.
struct errno_text {
    char text[256];
    errno_text() { rtp_sock_get_error_str(nullptr, text, sizeof text); }
};
}  // namespace zmr
#endif

#endif
