// Win32-style events, critical sections, sleeping and clocks on POSIX threads.
#ifndef ZMR_RUNTIME_FROMWIN_H
#define ZMR_RUNTIME_FROMWIN_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *HANDLE;
typedef pthread_mutex_t CRITICAL_SECTION;
typedef CRITICAL_SECTION cs_t;

// A semaphore initialised to 1 by its owner and used as a lock (wait = take, post = release).
typedef sem_t sm4_t;

#define HANDLE_MAGIC 0x78AE39F3u
#define HANDLE_FLAG_SYNC 1u
#define HANDLE_FLAG_THREAD 2u
#define HANDLE_FLAG_MANUAL_RESET 4u

// Event part shared by event and thread handles.
typedef struct handle_obj {
    uint32_t magic;
    uint32_t flags;
    uint32_t ref_cnt;  // changed atomically: creator and thread may drop theirs at once
    pthread_cond_t cond;
    pthread_mutex_t mutex;  // guards state
    int state;
} handle_obj_t;

HANDLE CreateEvent(void *attributes, int manual_reset, int initial_state, const char *name);
int InitEvent(handle_obj_t *obj, int manual_reset, int initial_state);
int DestroyEvent(handle_obj_t *obj);
int SetEvent(HANDLE h);
int ResetEvent(HANDLE h);
// 1 signalled, 0 time-out, -1 invalid handle. A time-out of 0 or less checks once.
int WaitForSingleObject(HANDLE h, int timeout_ms);
// Drops one reference; frees the object at zero (not a thread handle that still runs).
int CloseHandle(HANDLE h);

int InitializeCriticalSection(CRITICAL_SECTION *cs);
int DeleteCriticalSection(CRITICAL_SECTION *cs);
int EnterCriticalSection(CRITICAL_SECTION *cs);
int LeaveCriticalSection(CRITICAL_SECTION *cs);
int TryEnterCriticalSection(CRITICAL_SECTION *cs);
// Initialises a recursive mutex.
int mt_init(pthread_mutex_t *mutex);

int sm4_init(sm4_t *sm, unsigned int value);
int sm4_destroy(sm4_t *sm);
int sm4_take(sm4_t *sm);
int sm4_release(sm4_t *sm);

int Sleep(unsigned int ms);
// Low 32 bits of the Unix time in milliseconds.
uint32_t timeGetTime(void);
// 1 and the effective user's name when it fits (with terminator) into *size bytes, else 0.
int GetUserName(char *buffer, unsigned long *size);

#ifdef __cplusplus
}
#endif

#endif
