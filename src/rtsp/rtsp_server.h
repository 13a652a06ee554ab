// The RTSP server: listener and admission, connection thread, request framing.
#ifndef ZMR_RTSP_RTSP_SERVER_H
#define ZMR_RTSP_RTSP_SERVER_H

#include <stddef.h>
#include <sys/socket.h>

#include "core/rtsp.h"
#include "core/rtsp_response.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs the listener until a stop; -1 when it failed to start or an admission failed.
int rtsp_server(struct sockaddr_storage *addr_2_listen_rtsp,
                struct sockaddr_storage *addr_2_listen_http, int max_rtsp_sessions);

// Expiry callback for half-open tunnels: closes the sockets and frees a thread-less item.
int rtsp_session_close(rtsp_session_list_item_t *rtsp_session);

// Admission steps shared by the RTSP port and the tunnel halves. rtsp_new_session_item: a
// zeroed record for the connection `sc` with its addresses, id and texts, both sockets -1;
// null (logged, errno ENOMEM) when out of memory. rtsp_admit_session: registers the record
// within the limit and starts its connection thread; 0 admitted, 1 refused because the
// registry is full, -1 the thread could not start; on 1 and -1 its sockets are closed and it
// is freed.
rtsp_session_list_item_t *rtsp_new_session_item(int sc, const struct sockaddr_storage *listen_addr,
                                                const struct sockaddr_storage *client);
int rtsp_admit_session(rtsp_session_list_item_t *item, int max_rtsp_sessions);

#if ZMR_TLS
// The TLS listening addresses (rtsps:// and the tunnel over HTTPS), lists like those of
// rtsp_server, either may be null; opened only while a certificate is set. Set them before
// the server thread starts; the lists must live as long as it runs.
void rtsp_server_set_tls_listen(struct sockaddr_storage *rtsps_list, struct sockaddr_storage *https_list);
// 1 when listen_addr is one of those entries (the record of a connection that came through it).
int rtsp_listen_addr_is_tls(const struct sockaddr_storage *listen_addr);
#endif

// A tunnel half whose opening request is complete and valid (rtsp_server_tunnel.cpp); ctx is
// a rtsp_tunnel_context_t. Pairs it, replies to a GET and admits a completed tunnel.
typedef struct {
    int max_rtsp_sessions;
} rtsp_tunnel_context_t;
void rtsp_tunnel_half_ready(int sc, const struct sockaddr_storage *client,
                            const struct sockaddr_storage *listen_addr, int conn_type, const char *cookie,
                            void *ctx);

// Connection thread routine; arg is the session's list item, which it owns and frees.
int rtsp_connection(void *arg);
// Keep-alive, no Nagle delay and the user time-out on the request socket and, for a tunnel,
// on its GET connection (data_sc); rtsp_apply_socket_options sets them on one socket.
void rtsp_set_socket_options(int sc, int data_sc, rtsp_srv_session_t *rtsp_session);
void rtsp_apply_socket_options(int sc, rtsp_srv_session_t *rtsp_session);

// Receive step (see rtsp_server_receive.cpp).
int rtsp_recv(int sc, char *buff, recvlen_t size, recvlen_t *poffset, int tag);
int _rtsp_recv(prtsp_srv_session_t session, char *buff, recvlen_t size, recvlen_t *poffset,
               int tag);
int rtsp_receive(char *recv_buff, const int recv_buff_size, rtsp_srv_session_t *rtsp_session,
                 rtsp_recv_param_t *param);

// Writes the whole buffer to the session's data socket under the connection's write lock;
// sendsize, or -1 after a logged error. rtsp_send_locked: the same for a caller that holds it.
int rtsp_send(rtsp_srv_session_t *rtsp_session, const char *buff, size_t sendsize);
int rtsp_send_locked(rtsp_srv_session_t *rtsp_session, const char *buff, size_t sendsize);
// Newly allocated copy of str / uninitialised buffer of its size; null for null or no memory.
char *str_dup(const char *str);
char *str_dup_size(const char *str);

#ifdef __cplusplus
}
#endif

#endif
