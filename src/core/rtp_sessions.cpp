// Registry of RTP sessions.
#include "core/rtp_sessions.h"

#include "core/rtsp.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

rtp_session_list_item_t *rtp_sessions = nullptr;
sm4_t rtp_sessions_sm4;

// The lock lives as long as the process: it is created once, before the first use, so the
// host may query the registry before the server starts and after it stopped.
int rtp_sessions_registry_init(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static int result = 0;
    pthread_once(&once, [] { result = sm4_init(&rtp_sessions_sm4, 1); });
    return result;
}

void rtp_sessions_stop_playing(rtp_session_list_item_t *const *slots, unsigned int n, const char *count_word) {
    if (slots == nullptr) return;
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    for (unsigned int i = 0; i < n; ++i) {
        rtp_session_list_item_t *rtp = slots[i];
        if (rtp == nullptr) continue;
        if (rtp->acount == 0)
            __log_error(RTSP_LOG_NAME, "RTP session %s is zero: %s", count_word, rtp->session.name);
        else
            --rtp->acount;
    }
}

sm4_t *rtp_sessions_lock(void) {
    rtp_sessions_registry_init();
    return &rtp_sessions_sm4;
}

int rtp_sessions_list_insert(rtp_session_list_item_t *item) {
    zmr::sm4_guard lock(rtp_sessions_lock());
    item->next = nullptr;
    if (rtp_sessions == nullptr) {
        rtp_sessions = item;
        return 0;
    }
    rtp_session_list_item_t *tail = rtp_sessions;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = item;
    __log_debug(RTSP_LOG_NAME, 0, "rtp session 0x%lX (%s) added",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(item)), item->session.name);
    return 0;
}

int rtp_sessions_list_delete(rtp_session_list_item_t *item) {
    zmr::sm4_guard lock(rtp_sessions_lock());
    rtp_session_list_item_t *prev = nullptr;
    for (rtp_session_list_item_t *cur = rtp_sessions; cur != nullptr; cur = cur->next) {
        if (cur == item) {
            if (prev == nullptr)
                rtp_sessions = cur->next;
            else
                prev->next = cur->next;
            cur->next = nullptr;
            __log_debug(RTSP_LOG_NAME, 0, "rtp session 0x%lX (%s) deleted",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(item)),
                        item->session.name);
            return 0;
        }
        prev = cur;
    }
    return 1;
}

void rtp_check_sessions_4_media(rtp_media_t *media) {
    if (media == nullptr) return;
    int count = 0;
    int active = 0;
    {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next) {
            if (p->media == nullptr || p->media->session_list_changed_ctx != media->session_list_changed_ctx)
                continue;
            ++count;
            if (p->acount != 0) ++active;
        }
    }
    if (active == 0) {
        if (media->change_bit_rate != nullptr) media->change_bit_rate(0, media->bit_rate_ctx);
        // The rate adaptation of other connections reads these without a lock.
        __atomic_store_n(&media->delay, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&media->rtt.tv_sec, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&media->rtt.tv_usec, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&media->last_br_change.tv_sec, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&media->last_br_change.tv_usec, 0, __ATOMIC_RELAXED);
    }
    // A reconfiguration may rewrite the track's name and hook while a closing connection
    // reports: both are single words, read once.
    const rtp_session_list_changed_t changed = __atomic_load_n(&media->session_list_changed, __ATOMIC_RELAXED);
    if (changed != nullptr)
        changed(__atomic_load_n(&media->track_name, __ATOMIC_RELAXED), count, media->session_list_changed_ctx);
}
