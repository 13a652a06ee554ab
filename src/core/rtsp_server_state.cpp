// Running flag, stop requests and the start-up wait of the RTSP server.
#include "core/rtsp_server_state.h"

#include <stdlib.h>

#include "core/rtsp.h"
#include "core/rtsp_wake.h"
#include "runtime/FromWin.h"
#include "runtime/clock.h"
#include "runtime/errlog.h"

// Plain integers shared between the host's thread and the server threads; every access is
// atomic so a stop request is seen on the next pass of each loop.
int rtsp_running = 0;
unsigned int shutdown_timeout = 5;
int max_send_socket_buffer_size = 0;

namespace {
unsigned int stop_requests = 0;
// Written by the server thread when its start fails, cleared by the starter (atomic access).
int start_failure = 0;
// Read by every connection thread on every pass, set by tests (atomic access).
unsigned int request_timeout = RTSP_REQUEST_TIMEOUT_DEFAULT;
unsigned int session_timeout = RTSP_SESSION_TIMEOUT_DEFAULT;
}  // namespace

unsigned int rtsp_get_request_timeout(void) { return __atomic_load_n(&request_timeout, __ATOMIC_RELAXED); }
void rtsp_set_request_timeout(unsigned int seconds) {
    __atomic_store_n(&request_timeout, seconds == 0 ? RTSP_REQUEST_TIMEOUT_DEFAULT : seconds, __ATOMIC_RELAXED);
}
unsigned int rtsp_get_session_timeout(void) { return __atomic_load_n(&session_timeout, __ATOMIC_RELAXED); }
void rtsp_set_session_timeout(unsigned int seconds) {
    __atomic_store_n(&session_timeout, seconds == 0 ? RTSP_SESSION_TIMEOUT_DEFAULT : seconds, __ATOMIC_RELAXED);
}

unsigned int rtsp_stop_request_count(void) { return __atomic_load_n(&stop_requests, __ATOMIC_SEQ_CST); }

void rtsp_stop_server(void) {
    __atomic_add_fetch(&stop_requests, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&rtsp_running, 0, __ATOMIC_SEQ_CST);
    // Connection threads asleep until their next report or time-out leave now.
    rtsp_wake_all();
    __log_info(RTSP_LOG_NAME, "Stopping RTSP server...");
}

void rtsp_stop_server_ex(const int timeout) {
    const unsigned int wait = timeout == 0 ? 5u : static_cast<unsigned int>(zm_timeout_seconds(timeout));
    __atomic_store_n(&shutdown_timeout, wait, __ATOMIC_SEQ_CST);
    rtsp_stop_server();
}

int rtsp_get_state(void) { return __atomic_load_n(&rtsp_running, __ATOMIC_SEQ_CST); }

void rtsp_set_state(int running) { __atomic_store_n(&rtsp_running, running, __ATOMIC_SEQ_CST); }

unsigned int rtsp_get_shutdown_timeout(void) {
    return __atomic_load_n(&shutdown_timeout, __ATOMIC_SEQ_CST);
}

// Polls every 20 ms rather than once a second, so a start-up returns as soon as the server
// listens; the bound stays timeout seconds.
void rtsp_report_start_failure(int err) { __atomic_store_n(&start_failure, err, __ATOMIC_SEQ_CST); }

int rtsp_start_failure(void) { return __atomic_load_n(&start_failure, __ATOMIC_SEQ_CST); }

int rtsp_wait_4_server_start(int timeout) {
    if (timeout < 1) return rtsp_get_state() > 0 ? 1 : 0;
    constexpr unsigned int step_ms = 20;
    for (unsigned int waited = 0; waited < static_cast<unsigned int>(timeout) * 1000u &&
                                  rtsp_get_state() <= 0 && rtsp_start_failure() == 0;
         waited += step_ms)
        Sleep(step_ms);
    return rtsp_get_state() > 0 ? 1 : 0;
}
