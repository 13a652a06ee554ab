// Thread handles and the library's thread start with per-type live-thread counters.
#ifndef ZMR_RUNTIME_THREAD_GLUE_H
#define ZMR_RUNTIME_THREAD_GLUE_H

#include <stddef.h>
#include <stdint.h>

#include "FromWin.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RTSP_THR_COMMON = 0,  // server thread, preconfigured RTP sessions
    RTSP_THR_SRV = 1,     // one per RTSP connection
    RTSP_THR_CLNT = 2,    // RTSP client library threads of the backchannel
    RTSP_THR_MAX = 2
} rtsp_thread_type_t;

typedef void *(*thread_body_t)(void *);
typedef int (*rtsp_thread_routine_t)(void *);

// Thread handle: the event part followed by the thread's fields.
typedef struct thread_obj {
    handle_obj_t ev;
    pthread_t pthr;
    pthread_attr_t attr;
    thread_body_t routine;
    void *arg;
    uint32_t creation_flags;
} thread_obj_t;

HANDLE CreateThread(void *attributes, size_t stack_size, thread_body_t routine, void *arg,
                    uint32_t creation_flags, uint32_t *id);
int TerminateThread(HANDLE h, uint32_t exit_code);
uint32_t GetThreadId(HANDLE h);
uint32_t GetCurrentThreadId(void);

HANDLE rtsp_create_thread(void *arg, rtsp_thread_routine_t routine, uint32_t *id,
                          rtsp_thread_type_t type);
// 0 when the thread ends within timeout_ms, -1 on time-out, error or a null handle.
int rtsp_thread_wait_exit(HANDLE h, int timeout_ms);
// Live threads of the type; a type above RTSP_THR_MAX reads type 0.
int get_thread_counter(int type);
// Writes the process memory report; 0, or -1 for a bad buffer or unreadable statm.
int get_memory_stat(char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
