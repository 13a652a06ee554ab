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

// Connection thread routine; arg is the session's list item, which it owns and frees.
int rtsp_connection(void *arg);
void rtsp_set_socket_options(int sc, int data_sc, rtsp_srv_session_t *rtsp_session);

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
