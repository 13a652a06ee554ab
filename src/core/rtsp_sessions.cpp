// Registry of RTSP sessions: insertion with the admission limit, removal, counting, the
// client list and the expiry of half-open HTTP tunnels.
#include "core/rtsp_sessions.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "core/rtsp_admission.h"
#include "core/rtsp_write_lock.h"
#include "runtime/clock.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

rtsp_session_list_item_t *rtsp_sessions = nullptr;
sm4_t rtsp_sessions_sm4;

namespace {
// Time of the last expiry pass; guarded by rtsp_sessions_sm4.
time_t last_expire_time = 0;
}  // namespace

// The lock lives as long as the process: it is created once, before the first use, so the
// host may query the registry before the server starts and after it stopped.
int rtsp_sessions_registry_init(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static int result = 0;
    pthread_once(&once, [] { result = sm4_init(&rtsp_sessions_sm4, 1); });
    return result;
}

namespace {
sm4_t *registry_lock() {
    rtsp_sessions_registry_init();
    return &rtsp_sessions_sm4;
}
}  // namespace

int rtsp_sessions_list_insert(rtsp_session_list_item_t *item, int max_rtsp_sessions) {
    zmr::sm4_guard lock(registry_lock());
    item->next = nullptr;
    if (rtsp_sessions == nullptr) {
        rtsp_sessions = item;
        return 0;
    }
    int count = 1;
    rtsp_session_list_item_t *tail = rtsp_sessions;
    while (tail->next != nullptr) {
        tail = tail->next;
        ++count;
    }
    if (max_rtsp_sessions >= 1 && count >= max_rtsp_sessions) return 1;
    tail->next = item;
    return 0;
}

namespace {
// How long a session has waited for its client, in milliseconds: since its last answered
// request, or since its admission.
uint32_t waiting_ms(const rtsp_session_list_item_t *item, uint32_t now) {
    return now - __atomic_load_n(&item->session.last_answer_ms, __ATOMIC_RELAXED);
}
// Whether `a` is to be evicted before `b`: sessions without an answered request first, then
// those that never got past OPTIONS, then the one that has waited longest; on a tie the
// earlier in the list (admitted earlier).
bool evict_before(const rtsp_session_list_item_t *a, const rtsp_session_list_item_t *b, uint32_t now) {
    const int done_a = __atomic_load_n(&a->session.request_done, __ATOMIC_RELAXED);
    const int done_b = __atomic_load_n(&b->session.request_done, __ATOMIC_RELAXED);
    if (done_a != done_b) return done_a < done_b;
    return waiting_ms(a, now) > waiting_ms(b, now);
}
const sockaddr *client_of(const rtsp_session_list_item_t *item) {
    return reinterpret_cast<const sockaddr *>(&item->session.client);
}
}  // namespace

int rtsp_sessions_list_admit(rtsp_session_list_item_t *item, int max_rtsp_sessions,
                             session_close_t s_close_cb, int *evicted_id,
                             const rtsp_session_list_item_t **leaving) {
    const uint32_t now = static_cast<uint32_t>(rtsp_monotonic_ms());
    const unsigned int per_address = rtsp_idle_per_address();
    zmr::sm4_guard lock(registry_lock());
    if (leaving != nullptr) *leaving = nullptr;
    item->next = nullptr;
    int staying = 0;
    int total = 0;
    unsigned int same_address = 0;
    rtsp_session_list_item_t *tail = nullptr;
    rtsp_session_list_item_t *victim = nullptr;
    rtsp_session_list_item_t *victim_prev = nullptr;
    for (rtsp_session_list_item_t *prev = nullptr, *cur = rtsp_sessions; cur != nullptr; prev = cur, cur = cur->next) {
        tail = cur;
        ++total;
        if (__atomic_load_n(&cur->session.evicted, __ATOMIC_RELAXED) != 0) continue;
        ++staying;
        if (__atomic_load_n(&cur->session.ever_played, __ATOMIC_RELAXED) != 0) continue;
        if (per_address > 0 && rtsp_same_host(client_of(cur), client_of(item))) ++same_address;
        if (victim == nullptr || evict_before(cur, victim, now)) {
            victim = cur;
            victim_prev = prev;
        }
    }
    // Once half the limit is taken, one host holds no more than a few connections that do not
    // play: a flood from one address then competes with itself and never reaches the eviction,
    // while a recorder that sets up all its streams at once passes on a calm server.
    const bool pressed = max_rtsp_sessions < 1 || 2 * staying >= max_rtsp_sessions;
    if (per_address > 0 && same_address >= per_address && pressed) return 2;
    auto append = [&] {
        if (tail == nullptr)
            rtsp_sessions = item;
        else
            tail->next = item;
    };
    if (max_rtsp_sessions < 1 || staying < max_rtsp_sessions) {
        append();
        return 0;
    }
    if (victim == nullptr || total >= 2 * max_rtsp_sessions) return 1;
    if (evicted_id != nullptr) *evicted_id = victim->session.session_id;
    if (victim->thread != nullptr) {
        __atomic_store_n(&victim->session.evicted, 1, __ATOMIC_RELAXED);
        // Wakes the connection thread at once, so that the slot is free within moments rather
        // than at its next pass. The descriptor is still open: the thread closes it only after
        // it left the registry, which needs the lock held here. A tunnel's request socket may
        // change under the thread's feet, so a tunnel notices the mark on its next pass.
        const int sc = __atomic_load_n(&victim->session.interface_socket, __ATOMIC_ACQUIRE);
        if (sc >= 0 && victim->session.data_socket < 0) shutdown(sc, SHUT_RDWR);
        if (leaving != nullptr) *leaving = victim;
    } else {
        if (victim_prev == nullptr)
            rtsp_sessions = victim->next;
        else
            victim_prev->next = victim->next;
        if (tail == victim) tail = victim_prev;
        victim->next = nullptr;
        if (s_close_cb != nullptr) s_close_cb(victim);
    }
    append();
    return 0;
}

int rtsp_sessions_list_contains(const rtsp_session_list_item_t *item) {
    zmr::sm4_guard lock(registry_lock());
    for (const rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next)
        if (cur == item) return 1;
    return 0;
}

int rtsp_sessions_list_delete(rtsp_session_list_item_t *item) {
    zmr::sm4_guard lock(registry_lock());
    rtsp_session_list_item_t *prev = nullptr;
    for (rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next) {
        if (cur == item) {
            if (prev == nullptr)
                rtsp_sessions = cur->next;
            else
                prev->next = cur->next;
            cur->next = nullptr;
            return 0;
        }
        prev = cur;
    }
    return 1;
}

int rtsp_sessions_list_count(void) {
    zmr::sm4_guard lock(registry_lock());
    int count = 0;
    for (rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next) {
        __log_debug(RTSP_LOG_NAME, 0, "counting session '%i'", cur->session.session_id);
        ++count;
    }
    return count;
}

namespace {
// One line of the client list into line (1024 bytes); its length, or 0.
size_t client_line(const rtsp_session_list_item_t *cur, char *line, size_t size) {
    // The fields are fixed arrays of 128; cap them so an unterminated one cannot run on.
    const int n = snprintf(line, size, "rtsp :: %.127s - %.127s\n", cur->session.addrinfo, cur->session.url);
    return n > 0 ? static_cast<size_t>(n) : 0;
}
}  // namespace

int rtsp_sessions_list_info(char *aoData) {
    if (aoData == nullptr) return 0;
    zmr::sm4_guard lock(registry_lock());
    char line[1024];
    size_t used = strlen(aoData);
    for (rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next) {
        const size_t n = client_line(cur, line, sizeof line);
        if (n == 0) continue;
        memcpy(aoData + used, line, n + 1);
        used += n;
    }
    return 0;
}

size_t rtsp_sessions_list_info_sized(char *buf, size_t size) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    zmr::sm4_guard lock(registry_lock());
    char line[1024];
    size_t total = 0;
    size_t used = 0;
    bool full = false;
    for (rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next) {
        const size_t n = client_line(cur, line, sizeof line);
        total += n;
        // Only whole lines, in order: once one does not fit, the rest is only counted.
        if (full || n == 0 || buf == nullptr || used + n >= size) {
            full = full || n > 0;
            continue;
        }
        memcpy(buf + used, line, n + 1);
        used += n;
    }
    return total;
}

void rtsp_sessions_set_url(rtsp_srv_session_t *session, const char *url) {
    zmr::sm4_guard lock(registry_lock());
    snprintf(session->url, sizeof session->url, "%s", url != nullptr ? url : "");
}

void rtsp_sessions_expire(int timeout, session_close_t s_close_cb) {
    // Called twice a second by the listener: the lock is cheap, and the list head is only
    // ever read under it.
    zmr::sm4_guard lock(registry_lock());
    if (rtsp_sessions == nullptr) return;
    const time_t now = zm_now();
    if (last_expire_time >= now) return;
    last_expire_time = now;
    rtsp_session_list_item_t *prev = nullptr;
    rtsp_session_list_item_t *cur = rtsp_sessions;
    while (cur != nullptr) {
        rtsp_session_list_item_t *next = cur->next;
        if (cur->thread == nullptr && cur->creation_time + timeout < now) {
            if (prev == nullptr)
                rtsp_sessions = next;
            else
                prev->next = next;
            cur->next = nullptr;
            if (s_close_cb != nullptr) s_close_cb(cur);
        } else {
            prev = cur;
        }
        cur = next;
    }
}
