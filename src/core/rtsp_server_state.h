// Running flag, stop requests and start-up wait of the RTSP server.
#ifndef ZMR_CORE_RTSP_SERVER_STATE_H
#define ZMR_CORE_RTSP_SERVER_STATE_H

#ifdef __cplusplus
extern "C" {
#endif

// Read and written atomically: the host's thread stops, the server and connection threads
// read on every pass.
extern int rtsp_running;
extern unsigned int shutdown_timeout;
extern int max_send_socket_buffer_size;

void rtsp_stop_server(void);
// Number of stop requests so far; a server that starts remembers it to notice a stop that
// arrives while it is still binding.
unsigned int rtsp_stop_request_count(void);
// Session wait of |timeout| seconds (5 for 0), then rtsp_stop_server.
void rtsp_stop_server_ex(const int timeout);
int rtsp_get_state(void);
void rtsp_set_state(int running);
unsigned int rtsp_get_shutdown_timeout(void);
// Time-outs of the connection loop, in seconds. The defaults are the values clients are told
// and rely on; the setters exist so that tests can shorten them (0 restores the default).
// Request time-out: a connection must complete a request within this time of connecting,
// and every request (or interleaved frame) it starts within this time of its first byte.
#define RTSP_REQUEST_TIMEOUT_DEFAULT 10u
// Session time-out (the Session header's "timeout" of SETUP, RFC 2326 12.37): a session that
// plays over UDP ends when neither a request nor an RTCP packet came from its client for this
// long; a session that does not play ends when no request came for this long.
#define RTSP_SESSION_TIMEOUT_DEFAULT 60u
unsigned int rtsp_get_request_timeout(void);
void rtsp_set_request_timeout(unsigned int seconds);
unsigned int rtsp_get_session_timeout(void);
void rtsp_set_session_timeout(unsigned int seconds);

// 1 once the server runs, checking once a second up to timeout times; 0 otherwise, and at
// once when the server thread reported that its start failed.
int rtsp_wait_4_server_start(int timeout);

// The outcome of a start that failed: the server thread reports the error number of the step
// that failed (EADDRINUSE for a port in use, EACCES for one the process may not bind), and
// the start-up wait returns at once. Cleared (0) before each start; read by the starter.
void rtsp_report_start_failure(int err);
int rtsp_start_failure(void);

#ifdef __cplusplus
}
#endif

#endif
