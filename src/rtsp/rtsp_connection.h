// Working state of a connection thread, shared between the connection loop and the request
// handler. Touched only by the connection's own thread.
#ifndef ZMR_RTSP_RTSP_CONNECTION_H
#define ZMR_RTSP_RTSP_CONNECTION_H

#include <stdint.h>
#include <time.h>

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtsp_connection {
    rtsp_session_list_item_t *item;
    rtsp_srv_session_t *session;
    rtsp_connection_state_t state;
    rtsp_url_t *current_url;          // stream chosen by DESCRIBE; null before
    uint16_t *last_seq;               // per track of current_url: data.seq seen last pass
    time_t media_invalidated_time;    // first pass without media progress; 0 while it flows
    int quick_time;                   // the QuickTime probe was sent
    int cseq;                         // CSeq of the request being handled; -1 before the first
    long last_select_seconds;         // RTCP-derived select seconds last logged
    int sc;                           // request socket (interface_socket), -1 when none
    int data_sc;                      // replies and interleaved RTP go here
    rtsp_recv_param_t recv_param;
    char request[RTSP_RECV_BUFFER_SIZE];
    char response[RTSP_RESPONSE_BUFFER_SIZE];
    char sdp[RTSP_SDP_BUFFER_SIZE];
    char trace[RTSP_RECV_BUFFER_SIZE];  // the request with credentials masked, for traces
} rtsp_connection_t;

// Handles the complete request in conn->request. Returns -1 when its reply could not be
// sent, or after the reply to one failed authentication attempt too many (the connection
// then closes), 0 otherwise.
int rtsp_handle_request(rtsp_connection_t *conn);

#ifdef __cplusplus
}
#endif

#endif
