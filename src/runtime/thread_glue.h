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

// Stack of every thread rtsp_create_thread starts. A camera runs one connection thread per
// client, so the platform default (often 8 MB of address space per thread) would exhaust a
// 32-bit address space long before the descriptors run out. The C library's thread-local
// storage comes out of this too. An integration test runs the threads on painted stacks and
// fails when the deepest of them reaches a quarter of this size, keeping the rest as margin
// for the C library (formatted output, syslog, name lookups) and for code still to come.
// Buffers larger than a few kilobytes belong on the heap.
#define RTSP_THREAD_STACK_SIZE ((size_t)256 * 1024)

// The function CreateThread starts POSIX threads with. It is pthread_create unless a test
// installed another one, to make thread starts fail or to run threads on stacks it inspects.
typedef int (*rtsp_pthread_create_t)(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*body)(void *), void *arg);
// Installs `fn` (null: pthread_create again) and returns the function installed before.
rtsp_pthread_create_t rtsp_set_pthread_create(rtsp_pthread_create_t fn);

// Thread handle: the event part followed by the thread's fields.
typedef struct thread_obj {
    handle_obj_t ev;
    pthread_t pthr;
    pthread_attr_t attr;
    thread_body_t routine;
    void *arg;
    uint32_t creation_flags;
} thread_obj_t;

// Starts a detached thread. `attributes` is ignored; a non-zero `stack_size` sets the
// thread's stack size (0 keeps the platform default). On failure returns null with errno set.
HANDLE CreateThread(void *attributes, size_t stack_size, thread_body_t routine, void *arg,
                    uint32_t creation_flags, uint32_t *id);
int TerminateThread(HANDLE h, uint32_t exit_code);
uint32_t GetThreadId(HANDLE h);
uint32_t GetCurrentThreadId(void);

// Starts `routine(arg)` on a thread of RTSP_THREAD_STACK_SIZE counted under `type`. Returns
// the handle, or null with errno set.
HANDLE rtsp_create_thread(void *arg, rtsp_thread_routine_t routine, uint32_t *id,
                          rtsp_thread_type_t type);
// Installs a function that every thread rtsp_create_thread started calls on itself when its
// routine has returned (or thrown), before it counts itself ended; null removes it. It frees
// what another library keeps per thread (the TLS library's error queue): freed later, by the
// thread's exit, it would still be in use when a stop that waits for the counters returns,
// and a process that exits then would lose it. Any thread.
void rtsp_set_thread_end_hook(void (*hook)(void));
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
