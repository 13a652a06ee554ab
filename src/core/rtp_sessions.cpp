// Registry of RTP sessions.
#include "core/rtp_sessions.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <mutex>

#include "core/rtsp.h"
#include "runtime/asan_marks.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

rtp_session_list_item_t *rtp_sessions = nullptr;
sm4_t rtp_sessions_sm4;

namespace {

// The session-count report locks: one report (count and hooks) of a channel at a time; a
// channel's lock is picked by its hook context (the channel index), so that a slow host hook
// of one channel does not hold up the reports of most others. Recursive, because a hook may
// call the library, which reports again from the same thread. Order: this lock first, then
// rtp_sessions_sm4; the hooks (the bit-rate hook and the host's session-list hook) run under it.
constexpr unsigned int report_lock_count = 16;
std::recursive_mutex session_count_report_mutex[report_lock_count];

std::recursive_mutex &report_lock_of(const void *ctx) {
    return session_count_report_mutex[reinterpret_cast<uintptr_t>(ctx) % report_lock_count];
}

// Multicast group in an IPv6 socket address (IPv4 in mapped form: 224.0.0.0/4).
bool multicast_endpoint(const struct sockaddr_in6 &a) {
    const uint8_t *b = a.sin6_addr.s6_addr;
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, mapped_prefix, sizeof mapped_prefix) == 0) return (b[12] & 0xF0) == 0xE0;
    return b[0] == 0xff;
}

// The transport an item is counted under. Called while it is registered, on the thread that
// owns the connection's transport mode (its connection thread) or for a session without one.
int transport_of(const rtp_session_list_item_t *item) {
    const rtsp_session_list_item_t *owner = item->rtsp_owner;
    const int mode = owner != nullptr ? owner->session.connection_mode : 0;
    if ((mode & RTSP_CONN_MODE_INTERLEAVED) != 0)
        return (mode & RTSP_CONN_MODE_TUNNEL) != 0 ? ZMR_RTSP_TRANSPORT_TUNNELLED : ZMR_RTSP_TRANSPORT_INTERLEAVED;
    if (item->session.rtp_endpoint.sin6_family == AF_INET6 && multicast_endpoint(item->session.rtp_endpoint))
        return ZMR_RTSP_TRANSPORT_MULTICAST;
    return ZMR_RTSP_TRANSPORT_UDP;
}

// Registered sessions by transport, per track; rtp_sessions_sm4 held.
void count_session(rtp_session_list_item_t *item, int delta) {
    if (item->media == nullptr) return;
    if (delta > 0) item->stats_transport = transport_of(item);
    unsigned int *slot = &item->media->stats.sessions[item->stats_transport];
    __atomic_store_n(slot, __atomic_load_n(slot, __ATOMIC_RELAXED) + static_cast<unsigned int>(delta),
                     __ATOMIC_RELAXED);
}

// The receiver summaries of the registered sessions, in chunks that are never freed (a
// session's owner keeps a pointer to its record while registered); guarded by
// rtp_sessions_sm4. A record whose item is null is free.
constexpr unsigned int rr_worst_chunk_records = 64;
struct rr_worst_chunk {
    rtp_rr_worst records[rr_worst_chunk_records];
    rr_worst_chunk *next;
};
rr_worst_chunk *rr_worst_chunks = nullptr;

rtp_rr_worst *claim_rr_worst(rtp_session_list_item_t *item) {
    rr_worst_chunk **link = &rr_worst_chunks;
    for (; *link != nullptr; link = &(*link)->next)
        for (rtp_rr_worst &r : (*link)->records)
            if (r.item == nullptr) {
                r.item = item;
                r.media = item->media;
                return &r;
            }
    auto *chunk = static_cast<rr_worst_chunk *>(calloc(1, sizeof(rr_worst_chunk)));
    if (chunk == nullptr) return nullptr;
    *link = chunk;
    chunk->records[0].item = item;
    chunk->records[0].media = item->media;
    return &chunk->records[0];
}

void release_rr_worst(rtp_session_list_item_t *item) {
    rtp_rr_worst *r = item->session.rr_worst;
    if (r == nullptr) return;
    __atomic_store_n(&r->valid, 0u, __ATOMIC_RELAXED);
    r->item = nullptr;
    r->media = nullptr;
    item->session.rr_worst = nullptr;
}

// The sessions of each media that ever had one: a media and the head and tail of its chain.
// Entries whose chain became empty are reused for other media. Guarded by rtp_sessions_sm4.
struct track_chain {
    const rtp_media_t *media;
    rtp_session_list_item_t *head;
    rtp_session_list_item_t *tail;
};
track_chain *chains = nullptr;
unsigned int n_chains = 0;
unsigned int chains_capacity = 0;

track_chain *find_chain(const rtp_media_t *media) {
    for (unsigned int i = 0; i < n_chains; ++i)
        if (chains[i].media == media) return &chains[i];
    return nullptr;
}

// The chain of media, made (or an empty one taken over) when it has none; null when out of memory.
track_chain *chain_for(const rtp_media_t *media) {
    if (track_chain *c = find_chain(media)) return c;
    for (unsigned int i = 0; i < n_chains; ++i)
        if (chains[i].head == nullptr) {
            chains[i].media = media;
            return &chains[i];
        }
    if (n_chains == chains_capacity) {
        const unsigned int grown = chains_capacity == 0 ? 8 : chains_capacity * 2;
        auto *more = static_cast<track_chain *>(realloc(chains, grown * sizeof *chains));
        if (more == nullptr) return nullptr;
        chains = more;
        chains_capacity = grown;
    }
    chains[n_chains] = track_chain{media, nullptr, nullptr};
    return &chains[n_chains++];
}

void chain_unlink(rtp_session_list_item_t *item) {
    track_chain *c = find_chain(item->media);
    if (c == nullptr) return;
    rtp_session_list_item_t *prev = nullptr;
    for (rtp_session_list_item_t *cur = c->head; cur != nullptr; prev = cur, cur = cur->track_next) {
        if (cur != item) continue;
        if (prev == nullptr)
            c->head = cur->track_next;
        else
            prev->track_next = cur->track_next;
        if (c->tail == cur) c->tail = prev;
        cur->track_next = nullptr;
        return;
    }
}

// The record chunks: anonymous mappings whose pages become resident only as records are
// used, each carved into cache-line aligned slots; free slots are chained through their
// first word. Never unmapped (the chunks are few and bounded by the most sessions at once).
// Guarded by items_lock, a leaf lock.
constexpr size_t item_chunk_bytes = 64 * 1024;
constexpr size_t item_slot_bytes = (sizeof(rtp_session_list_item_t) + 63) / 64 * 64;
constexpr size_t items_per_chunk = item_chunk_bytes / item_slot_bytes;
static_assert(items_per_chunk > 0, "a chunk holds records");
struct item_chunk {
    char *base;
    item_chunk *next;
};
pthread_mutex_t items_lock = PTHREAD_MUTEX_INITIALIZER;
item_chunk *item_chunks = nullptr;
void *free_items = nullptr;

struct items_held {
    items_held() { pthread_mutex_lock(&items_lock); }
    ~items_held() { pthread_mutex_unlock(&items_lock); }
    items_held(const items_held &) = delete;
    items_held &operator=(const items_held &) = delete;
};

// Pushes a free slot, out of bounds for the address sanitizer while free; items_lock held.
void push_free(void *slot) {
    zmr_asan_usable(slot, sizeof(void *));
    *static_cast<void **>(slot) = free_items;
    free_items = slot;
    zmr_asan_unusable(slot, item_slot_bytes);
}

bool add_item_chunk() {
    auto *chunk = static_cast<item_chunk *>(malloc(sizeof(item_chunk)));
    if (chunk == nullptr) return false;
    void *map = mmap(nullptr, item_chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        free(chunk);
        return false;
    }
    chunk->base = static_cast<char *>(map);
    chunk->next = item_chunks;
    item_chunks = chunk;
    // Pushed from the end, so that records are handed out from the chunk's start.
    for (size_t i = items_per_chunk; i-- > 0;) push_free(chunk->base + i * item_slot_bytes);
    return true;
}

bool in_item_chunk(const void *p) {
    const auto *c = static_cast<const char *>(p);
    for (const item_chunk *chunk = item_chunks; chunk != nullptr; chunk = chunk->next)
        if (c >= chunk->base && c < chunk->base + items_per_chunk * item_slot_bytes) return true;
    return false;
}

}  // namespace

rtp_session_list_item_t *rtp_session_item_new(void) {
    void *slot;
    {
        items_held h;
        if (free_items == nullptr && !add_item_chunk()) return nullptr;
        slot = free_items;
        zmr_asan_usable(slot, item_slot_bytes);
        free_items = *static_cast<void **>(slot);
    }
    memset(slot, 0, sizeof(rtp_session_list_item_t));
    return static_cast<rtp_session_list_item_t *>(slot);
}

void rtp_session_item_delete(rtp_session_list_item_t *item) {
    if (item == nullptr) return;
    items_held h;
    if (!in_item_chunk(item)) {
        free(item);
        return;
    }
    push_free(item);
}

rtp_session_list_item_t *rtp_sessions_of_media(const rtp_media_t *media) {
    const track_chain *c = find_chain(media);
    return c != nullptr ? c->head : nullptr;
}

void rtp_sessions_rr_worst_each(void (*visit)(rtp_rr_worst *record, void *ctx), void *ctx) {
    for (rr_worst_chunk *c = rr_worst_chunks; c != nullptr; c = c->next)
        for (rtp_rr_worst &r : c->records)
            if (r.item != nullptr) visit(&r, ctx);
}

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
    item->track_next = nullptr;
    // Not registered without its summary (the rate adaptation finds the sessions by them) nor
    // outside its track's chain (the fan-out finds them there).
    track_chain *chain = chain_for(item->media);
    item->session.rr_worst = chain != nullptr ? claim_rr_worst(item) : nullptr;
    if (item->session.rr_worst == nullptr) {
        __log_error(RTSP_LOG_NAME, "rtp session (%s) not added: out of memory", item->session.name);
        return -1;
    }
    if (chain->tail != nullptr)
        chain->tail->track_next = item;
    else
        chain->head = item;
    chain->tail = item;
    count_session(item, 1);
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
            chain_unlink(cur);
            release_rr_worst(cur);
            count_session(cur, -1);
            __log_debug(RTSP_LOG_NAME, 0, "rtp session 0x%lX (%s) deleted",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(item)),
                        item->session.name);
            return 0;
        }
        prev = cur;
    }
    return 1;
}

int rtp_sessions_count_for(const void *ctx) {
    int count = 0;
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (p->media != nullptr && p->media->session_list_changed_ctx == ctx) ++count;
    return count;
}

void rtp_check_sessions_4_media(rtp_media_t *media) {
    if (media == nullptr) return;
    // Without it, a count made before another thread's could be reported after it: the host
    // and the channel's session count would keep 1 while no session is left.
    std::lock_guard<std::recursive_mutex> in_order(report_lock_of(media->session_list_changed_ctx));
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
