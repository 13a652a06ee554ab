// The request, response and SDP buffers of a connection record: one private mapping per
// record, kept for the next connection when it ends (a few at most), and pages given back
// while a playing connection has nothing in them.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "net/socket.h"
#include "rtsp/rtsp_connection.h"
#include "rtsp/rtsp_server.h"
#include "runtime/asan_marks.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

namespace {

// Seconds without a request after which a playing connection gives back its buffers' pages;
// read by every connection thread, written by tests.
int buffer_release_delay = 1;
// Releases so far; read by tests.
std::atomic<unsigned long> buffer_releases{0};

using error_text = zmr::errno_text;

}  // namespace

namespace {

// Bytes of the buffers' mapping: the three buffers, rounded up to whole pages.
constexpr size_t buffers_bytes = RTSP_RECV_BUFFER_SIZE + RTSP_RESPONSE_BUFFER_SIZE + RTSP_SDP_BUFFER_SIZE;
size_t buffers_mapping_size() {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    return (buffers_bytes + p - 1) / p * p;
}

// AddressSanitizer does not watch a mapping of the program's own: the rest of the last page
// behind the SDP buffer is marked unusable, so that a write past the buffers is caught as it
// was on the heap.
void guard_buffers_end(char *map, size_t size, bool guard) {
    if (guard)
        zmr_asan_unusable(map + buffers_bytes, size - buffers_bytes);
    else
        zmr_asan_usable(map + buffers_bytes, size - buffers_bytes);
}

// Buffer mappings of ended connections, kept for the next ones: a connection then starts and
// ends without a mapping call (mapping and unmapping made a cycle of connect, set-up and
// teardown about a fifth slower when many clients come and go). Guarded by cached_mutex, taken by connection
// threads around the list alone (no other lock is held meanwhile, nothing is called under it).
constexpr unsigned int max_cached = 8;
std::mutex cached_mutex;
void *cached[max_cached];
unsigned int n_cached = 0;

void *take_cached() {
    std::lock_guard<std::mutex> lock(cached_mutex);
    return n_cached > 0 ? cached[--n_cached] : nullptr;
}

// False when the cache is full.
bool put_cached(void *map) {
    std::lock_guard<std::mutex> lock(cached_mutex);
    if (n_cached == max_cached) return false;
    cached[n_cached++] = map;
    return true;
}

}  // namespace

rtsp_connection_t *rtsp_connection_new(void) {
    auto *c = static_cast<rtsp_connection_t *>(calloc(1, sizeof(rtsp_connection_t)));
    if (c == nullptr) return nullptr;
    c->wake_fd = -1;
    // A mapping of its own rather than the heap: its pages can be given back while the record
    // lives, and untouched ones never become resident.
    const size_t size = buffers_mapping_size();
    void *map = take_cached();
    if (map == nullptr) {
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            free(c);
            return nullptr;
        }
        guard_buffers_end(static_cast<char *>(map), size, true);
    }
    c->buffers = map;
    c->buffers_size = size;
    c->request = static_cast<char *>(map);
    c->response = c->request + RTSP_RECV_BUFFER_SIZE;
    c->sdp = c->response + RTSP_RESPONSE_BUFFER_SIZE;
    // A mapping from the cache holds what its last connection left.
    c->request[0] = c->response[0] = c->sdp[0] = '\0';
    c->trace = "";
    return c;
}

void rtsp_connection_release_buffers(rtsp_connection_t *c) {
    if (c == nullptr || c->buffers == nullptr) return;
    // The pages of a private anonymous mapping read as zeros after this: three empty strings.
    // Should the call fail, the pages merely stay resident.
    if (madvise(c->buffers, c->buffers_size, MADV_DONTNEED) != 0)
        __log_debug(RTSP_LOG_NAME, 0, "RTSP session %i: buffers not released: %s",
                    c->session != nullptr ? c->session->session_id : -1, error_text().text);
    buffer_releases.fetch_add(1, std::memory_order_relaxed);
}

void rtsp_connection_drop_cached_buffers(void) {
    const size_t size = buffers_mapping_size();
    for (void *map; (map = take_cached()) != nullptr;) {
        guard_buffers_end(static_cast<char *>(map), size, false);
        munmap(map, size);
    }
}

int rtsp_set_buffer_release_delay(int seconds) {
    return __atomic_exchange_n(&buffer_release_delay, seconds < 0 ? 0 : seconds, __ATOMIC_RELAXED);
}

unsigned long rtsp_buffer_releases(void) { return buffer_releases.load(std::memory_order_relaxed); }

void rtsp_connection_free(rtsp_connection_t *c) {
    if (c == nullptr) return;
    if (c->buffers != nullptr && !put_cached(c->buffers)) {
        guard_buffers_end(static_cast<char *>(c->buffers), c->buffers_size, false);
        munmap(c->buffers, c->buffers_size);
    }
    free(c->trace_buffer);
    free(c);
}

int rtsp_buffer_release_delay(void) { return __atomic_load_n(&buffer_release_delay, __ATOMIC_RELAXED); }
