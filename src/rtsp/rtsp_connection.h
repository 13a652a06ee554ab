// Working state of a connection thread, shared between the connection loop and the request
// handler. Touched only by the connection's own thread.
#ifndef ZMR_RTSP_RTSP_CONNECTION_H
#define ZMR_RTSP_RTSP_CONNECTION_H

#include <stddef.h>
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
    unsigned int described_generation;  // current_url->generation when it was described
    uint16_t *last_seq;               // per track of current_url: data.seq seen last pass
    // Media watch: the monotonic millisecond (rtp_clock_ms) of the last media progress seen
    // (a track's sequence number moved), and of the last look; both valid once media_watched.
    uint32_t media_progress_ms;
    uint32_t media_look_ms;
    int media_watched;
    int quick_time;                   // the QuickTime probe was sent
    int cseq;                         // CSeq of the request being handled; -1 before the first
    long last_select_seconds;         // RTCP-derived select seconds last logged
    int completed_request;            // a request of this connection was answered
    time_t message_start;             // when the message being received began
    time_t last_client_rtcp;          // last RTCP datagram from the client's host; 0 for none
    int sc;                           // request socket (interface_socket), -1 when none
    int data_sc;                      // replies and interleaved RTP go here
    int wake_fd;                      // rtsp_wake_open's descriptor; -1 when none
    // Stalled interleaved client: the rtsp_monotonic_ms at which queued media was last seen to
    // move (or the queue was empty); 0 before the first look.
    long long queue_progress_ms;
    // The rtsp_monotonic_ms since which the queues have been empty, 0 while something is
    // queued: after a while in direct mode their storage is given back.
    long long queue_empty_ms;
    rtsp_recv_param_t recv_param;
    const char *trace;                // the request as traced: itself, or trace_buffer
    char *trace_buffer;               // RTSP_RECV_BUFFER_SIZE bytes, allocated by the first
                                      // request with credentials: their masked copy
    // The three buffers lie in one anonymous mapping of their own (`buffers`), apart from
    // the fields: a connection that plays gives their pages back once it has had no request
    // for a moment (rtsp_connection_release_buffers), so they are resident only around its
    // requests. The request buffer comes first: the client's interleaved RTCP reports land
    // in its first page.
    char *request;                    // RTSP_RECV_BUFFER_SIZE bytes
    char *response;                   // RTSP_RESPONSE_BUFFER_SIZE bytes
    char *sdp;                        // RTSP_SDP_BUFFER_SIZE bytes: SDP of DESCRIBE; RTP-Info of PLAY
    void *buffers;
    size_t buffers_size;
    int buffers_used;                 // a request was answered since the last release
#if ZMR_TLS
    // The TLS state of sc (the request socket; a tunnel's POST) on an encrypted connection,
    // else null. data_sc's is found by its descriptor where it is written.
    struct rtsp_tls_conn *tls;
    // rtsp_monotonic_ms by which the handshake and the client's first request bytes are due.
    long long tls_deadline_ms;
#endif
} rtsp_connection_t;

// A new record: the fields zeroed, `trace` and the buffers empty strings. Null when out of
// memory. rtsp_connection_free releases it.
rtsp_connection_t *rtsp_connection_new(void);
void rtsp_connection_free(rtsp_connection_t *conn);
// Gives the pages of the request, response and SDP buffers back to the system; they read as
// empty strings afterwards. Only while the buffers hold nothing that is still needed: no
// request half received, none being answered.
void rtsp_connection_release_buffers(rtsp_connection_t *conn);
// Unmaps the buffer mappings that ended connections left for the next ones (at most a few
// are kept, so that a connection's start and end cost no mapping calls).
void rtsp_connection_drop_cached_buffers(void);
// Seconds a playing connection waits after its last request before it gives its buffers'
// pages back (default 1, counted in whole seconds of the clock: a client that sets up and
// tears down at once does not pay for the release); returns the previous value. Tests set 0.
int rtsp_set_buffer_release_delay(int seconds);
// The delay in force; any thread.
int rtsp_buffer_release_delay(void);
// Releases of connection buffers since the library was loaded; tests wait for them.
unsigned long rtsp_buffer_releases(void);

// Handles the complete request in conn->request. Returns -1 when its reply could not be
// sent, or after the reply to one failed authentication attempt too many (the connection
// then closes), 0 otherwise.
int rtsp_handle_request(rtsp_connection_t *conn);

#ifdef __cplusplus
}
#endif

#endif
