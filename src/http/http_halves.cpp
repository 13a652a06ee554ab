// Tunnel halves on the server thread: the opening requests being read, the half-open tunnels
// waiting for their partner, the pairing of a new connection with its record by cookie, and
// the attachment of a new POST connection to a running tunnel.
#include "http/http_halves.h"
#if ZMR_TLS
#include "tls/tls_conn.h"
#endif

#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "http/http_tunnel.h"
#include "net/rtsp_addr.h"
#include "core/rtsp_admission.h"
#include "core/rtsp_sessions.h"
#include "core/rtsp_write_lock.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "runtime/log_limit.h"

int rtsp_http_request_timeout_ms = 10000;
int rtsp_http_half_open_timeout_ms = 5000;
int rtsp_http_first_byte_timeout_ms = 2000;

namespace {

// A descriptor slot that reads -1 when empty and is stored as descriptor + 1, so that an
// empty slot is all zero bits: the table below then lives in .bss (zero-filled at load)
// instead of taking its full size of initialised .data in the image.
class fd_slot {
public:
    operator int() const { return stored_ - 1; }
    fd_slot &operator=(int fd) {
        stored_ = fd + 1;
        return *this;
    }

private:
    int stored_ = 0;
};

// A connection whose opening request is still arriving. Its request buffer (8 KB) is taken
// from the heap when the connection is accepted and given back when the entry is freed, so
// that a process keeps no such buffers while nobody opens a tunnel: in use exactly when
// sc >= 0.
struct pending_request {
    fd_slot sc;
    sockaddr_storage client{};
    const sockaddr_storage *listen_addr = nullptr;
    long long accepted_ms = 0;
    long long deadline_ms = 0;
    rtsp_http_request_t *req = nullptr;
};

// Frees the entry and its buffer (not its descriptor).
void release(pending_request &p) {
    free(p.req);
    p.req = nullptr;
    p.sc = -1;
}

struct half_open {
    rtsp_session_list_item_t *item = nullptr;
    long long opened_ms = 0;
    long long deadline_ms = 0;
};

// Both tables belong to the server thread alone: no lock.
pending_request pending[RTSP_HTTP_MAX_PENDING];
half_open halves[RTSP_HTTP_MAX_HALF_OPEN];
// The number of half-open tunnels, written by the server thread with the table and read by
// any thread.
std::atomic<int> half_open_count{0};
// What the last rtsp_http_pending_fds wrote: that many pending requests first, then the
// half-open tunnels in watched_halves (server thread only).
size_t watched_pending = 0;
rtsp_session_list_item_t *watched_halves[RTSP_HTTP_MAX_HALF_OPEN];
size_t n_watched_halves = 0;

const sockaddr *as_addr(const sockaddr_storage *ss) { return reinterpret_cast<const sockaddr *>(ss); }
const sockaddr *as_addr(const rtsp_session_list_item_t *item) {
    return reinterpret_cast<const sockaddr *>(&item->session.client);
}

// The per-address share of a table applies once the table is half full: a burst of tunnels
// from one host (a recorder reconnecting all its channels) passes while the server is calm,
// and under pressure no host holds more than a few.
bool under_pressure(unsigned int used, unsigned int size) { return used >= size / 2; }

// The half-open tunnel's only connection.
int half_socket(const rtsp_session_list_item_t *item) {
    return item->session.data_socket >= 0 ? item->session.data_socket : item->session.interface_socket;
}

// The entry that a full table gives up: the oldest of the address that holds the most (on a
// tie, the address whose oldest entry is older). `table` has `n` entries; used(i), addr(i)
// and since(i) describe entry i. Returns its index, or n when the table holds nothing.
template <typename Used, typename Addr, typename Since>
size_t displaced_entry(size_t n, Used used, Addr addr, Since since) {
    size_t best = n;
    unsigned int best_count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!used(i)) continue;
        unsigned int count = 0;
        size_t oldest = i;
        for (size_t j = 0; j < n; ++j) {
            if (!used(j) || !rtsp_same_host(addr(i), addr(j))) continue;
            ++count;
            if (since(j) < since(oldest)) oldest = j;
        }
        if (best == n || count > best_count || (count == best_count && since(oldest) < since(best))) {
            best = oldest;
            best_count = count;
        }
    }
    return best;
}

void clear_half(half_open &h) {
    h.item = nullptr;
    half_open_count.fetch_sub(1, std::memory_order_relaxed);
}

// The lines a pending connection causes pass its address's limit.
void refuse(int sc, const sockaddr_storage *client, const char *why) {
    const zmr::log_limit_scope limited(nullptr, client);
    const zmr::address_text peer(client);
    __log_info(RTSP_LOG_NAME, "%s; reject connection from %s:%u", why, peer.addr, peer.port);
    rtsp_http_close_socket(sc);
}

void log_displaced(const sockaddr *client, const char *what) {
    const zmr::address_text peer(client);
    __log_info(RTSP_LOG_NAME, "Too many %s; the oldest from %s:%u closed", what, peer.addr, peer.port);
}

void drop_pending(pending_request &p, bool invalid) {
    if (invalid) {
        const zmr::log_limit_scope limited(nullptr, &p.client);
        const zmr::address_text peer(&p.client);
        __log_info(RTSP_LOG_NAME, "Invalid HTTP request from %s:%u; connection closed", peer.addr, peer.port);
        rtsp_http_close_socket(p.sc);
    }
    release(p);
}

// Reads one pending request on; hands it over once it is complete and valid.
void step_pending(pending_request &p, rtsp_http_request_done_t done, void *ctx) {
    const zmr::log_limit_scope limited(nullptr, &p.client);
    const int r = rtsp_http_read_request(p.sc, p.req);
    if (r == 0) return;
    if (r < 0) {
        rtsp_http_request_failed(p.req);
        drop_pending(p, true);
        return;
    }
    int conn_type = RTSP_HTTP_INVAL_CONN;
    char *cookie = nullptr;
    if (rtsp_http_request_too_large(p.req)) rtsp_http_refuse_too_large(p.sc);
    if (rtsp_http_check_request(p.req, &conn_type, &cookie) != 0) {
        drop_pending(p, true);
        return;
    }
    // The cookie points into the request buffer: the buffer is freed once `done` returned.
    const int sc = p.sc;
    rtsp_http_request_t *req = p.req;
    p.req = nullptr;
    release(p);
    done(sc, &p.client, p.listen_addr, conn_type, cookie, ctx);
    free(req);
}

bool same_client(const rtsp_srv_session_t &s, const sockaddr *addr) {
    if (addr->sa_family != s.client.sin.sin_family) return false;
    if (addr->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, &s.client.sin6.sin6_addr,
                      sizeof(in6_addr)) == 0;
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr == s.client.sin.sin_addr.s_addr;
    return false;
}

int bind_result(const rtsp_session_list_item_t *item, const sockaddr *addr, int conn_type) {
    const rtsp_srv_session_t &s = item->session;
    // The address is compared first: another client learns nothing about the tunnel.
    if (!same_client(s, addr)) return -4;
    if (conn_type == RTSP_HTTP_GET_CONN && s.data_socket >= 0) return -2;
    if (conn_type == RTSP_HTTP_POST_CONN && __atomic_load_n(&s.interface_socket, __ATOMIC_ACQUIRE) >= 0) return -3;
    return 1;
}

bool is_registered(const rtsp_session_list_item_t *item) {
    for (const rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next)
        if (cur == item) return true;
    return false;
}

// The accept's moment comes from `accepted` (read where the entry is filled).
template <class Moment>
int add_pending(int sc, const struct sockaddr_storage *client, const struct sockaddr_storage *listen_addr,
                Moment accepted) {
    const unsigned int per_address = rtsp_http_halves_per_address();
    unsigned int same = 0;
    unsigned int used = 0;
    pending_request *free_entry = nullptr;
    for (pending_request &p : pending) {
        if (p.sc < 0) {
            if (free_entry == nullptr) free_entry = &p;
            continue;
        }
        ++used;
        if (rtsp_same_host(as_addr(&p.client), as_addr(client))) ++same;
    }
    if (per_address > 0 && same >= per_address && under_pressure(used, RTSP_HTTP_MAX_PENDING)) {
        refuse(sc, client, "Too many pending HTTP requests from one address");
        return -1;
    }
    auto *req = static_cast<rtsp_http_request_t *>(malloc(sizeof(rtsp_http_request_t)));
    if (req == nullptr) {
        refuse(sc, client, "No memory for an HTTP request");
        return -1;
    }
    if (free_entry == nullptr) {
        // A full table gives up the oldest request of the address that holds the most: a
        // flood from a few addresses cannot keep the others out.
        const size_t victim = displaced_entry(
            RTSP_HTTP_MAX_PENDING, [](size_t i) { return pending[i].sc >= 0; },
            [](size_t i) { return as_addr(&pending[i].client); }, [](size_t i) { return pending[i].accepted_ms; });
        if (victim == RTSP_HTTP_MAX_PENDING) {
            free(req);
            refuse(sc, client, "Too many pending HTTP requests");
            return -1;
        }
        free_entry = &pending[victim];
        log_displaced(as_addr(&free_entry->client), "pending HTTP requests");
        rtsp_http_close_socket(free_entry->sc);
        release(*free_entry);
    }
    pending_request &p = *free_entry;
    p.req = req;
    p.sc = sc;
    p.client = *client;
    p.listen_addr = listen_addr;
    p.accepted_ms = accepted();
    p.deadline_ms = p.accepted_ms + rtsp_http_request_timeout_ms;
    p.req->len = 0;
    p.req->line_ends = 0;
    p.req->text[0] = '\0';
    return 0;
}

}  // namespace

extern "C" {

#if ZMR_TLS
void rtsp_http_close_socket(int fd) {
    if (fd < 0) return;
    rtsp_tls_conn_detach(fd);
    close(fd);
}
#endif

int rtsp_http_pending_add(int sc, const struct sockaddr_storage *client, const struct sockaddr_storage *listen_addr) {
    return add_pending(sc, client, listen_addr, [] { return rtsp_monotonic_ms(); });
}

#if ZMR_TLS
int rtsp_http_pending_add_accepted(int sc, const struct sockaddr_storage *client,
                                   const struct sockaddr_storage *listen_addr, long long accepted_ms) {
    return add_pending(sc, client, listen_addr, [accepted_ms] { return accepted_ms; });
}
#endif

size_t rtsp_http_pending_fds(struct pollfd *fds, size_t room) {
    size_t n = 0;
    for (const pending_request &p : pending)
        if (p.sc >= 0 && n < room) fds[n++] = {p.sc, POLLIN, 0};
    watched_pending = n;
    // Half-open tunnels are watched for their client's leaving only (not for data a POST may
    // already have sent): a half that its client closed gives its place back at once.
    n_watched_halves = 0;
    for (const half_open &h : halves) {
        if (h.item == nullptr || n >= room) continue;
        watched_halves[n_watched_halves++] = h.item;
        fds[n++] = {half_socket(h.item), POLLRDHUP, 0};
    }
    return n;
}

void rtsp_http_pending_service(const struct pollfd *fds, size_t n, rtsp_http_request_done_t done, void *ctx,
                               session_close_t close_cb) {
    const size_t n_pending = n < watched_pending ? n : watched_pending;
    for (size_t i = 0; i < n_pending; ++i) {
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        for (pending_request &p : pending)
            if (p.sc >= 0 && p.sc == fds[i].fd) step_pending(p, done, ctx);
    }
    for (size_t i = n_pending; i < n && i - n_pending < n_watched_halves; ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLERR | POLLHUP)) == 0) continue;
        rtsp_session_list_item_t *item = watched_halves[i - n_pending];
        for (half_open &h : halves) {
            // Only the same record on the same connection: the other half may have completed
            // it meanwhile, in this very pass.
            if (h.item != item || half_socket(item) != fds[i].fd) continue;
            clear_half(h);
            if (close_cb != nullptr) close_cb(item);
        }
    }
    const long long now = rtsp_monotonic_ms();
    for (pending_request &p : pending) {
        if (p.sc < 0) continue;
        // A connection that sends nothing at all is given up sooner than one that is slow.
        const bool silent = p.req->len == 0 && now >= p.accepted_ms + rtsp_http_first_byte_timeout_ms;
        if (!silent && now < p.deadline_ms) continue;
        rtsp_http_request_failed(p.req);
        drop_pending(p, true);
    }
    for (half_open &h : halves) {
        if (h.item == nullptr || now < h.deadline_ms) continue;
        rtsp_session_list_item_t *item = h.item;
        clear_half(h);
        if (close_cb != nullptr) close_cb(item);
    }
}

int rtsp_http_next_timeout_ms(int cap_ms) {
    long long next = rtsp_monotonic_ms() + cap_ms;
    for (const pending_request &p : pending) {
        if (p.sc < 0) continue;
        const long long due =
            p.req->len == 0 ? std::min(p.deadline_ms, p.accepted_ms + rtsp_http_first_byte_timeout_ms) : p.deadline_ms;
        if (due < next) next = due;
    }
    for (const half_open &h : halves)
        if (h.item != nullptr && h.deadline_ms < next) next = h.deadline_ms;
    const long long left = next - rtsp_monotonic_ms();
    return left < 0 ? 0 : static_cast<int>(left);
}

int rtsp_http_half_open_make_room(const struct sockaddr_storage *client, session_close_t close_cb) {
    const unsigned int per_address = rtsp_http_halves_per_address();
    unsigned int same = 0;
    unsigned int used = 0;
    for (const half_open &h : halves) {
        if (h.item == nullptr) continue;
        ++used;
        if (rtsp_same_host(as_addr(h.item), as_addr(client))) ++same;
    }
    if (per_address > 0 && same >= per_address && under_pressure(used, RTSP_HTTP_MAX_HALF_OPEN)) return -1;
    const bool room = used < RTSP_HTTP_MAX_HALF_OPEN;
    if (room) return 0;
    const size_t victim = displaced_entry(
        RTSP_HTTP_MAX_HALF_OPEN, [](size_t i) { return halves[i].item != nullptr; },
        [](size_t i) { return as_addr(halves[i].item); }, [](size_t i) { return halves[i].opened_ms; });
    if (victim == RTSP_HTTP_MAX_HALF_OPEN) return -1;
    rtsp_session_list_item_t *item = halves[victim].item;
    log_displaced(as_addr(item), "half-open HTTP tunnels");
    clear_half(halves[victim]);
    if (close_cb != nullptr) close_cb(item);
    return 0;
}

int rtsp_http_half_open_add(rtsp_session_list_item_t *item) {
    for (half_open &h : halves) {
        if (h.item != nullptr) continue;
        h.item = item;
        h.opened_ms = rtsp_monotonic_ms();
        h.deadline_ms = h.opened_ms + rtsp_http_half_open_timeout_ms;
        half_open_count.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return -1;
}

void rtsp_http_half_open_remove(rtsp_session_list_item_t *item) {
    for (half_open &h : halves)
        if (h.item != nullptr && h.item == item) clear_half(h);
}

int rtsp_http_half_open_count(void) { return half_open_count.load(std::memory_order_relaxed); }

rtsp_session_list_item_t *rtsp_http_half_open_find(const char *cookie) {
    for (const half_open &h : halves)
        if (h.item != nullptr && strcmp(h.item->session.cookie, cookie) == 0) return h.item;
    return nullptr;
}

void rtsp_http_halves_close_all(session_close_t close_cb) {
    for (pending_request &p : pending) {
        if (p.sc < 0) continue;
        rtsp_http_close_socket(p.sc);
        release(p);
    }
    for (half_open &h : halves) {
        rtsp_session_list_item_t *item = h.item;
        if (item == nullptr) continue;
        clear_half(h);
        if (close_cb != nullptr) close_cb(item);
    }
}

int rtsp_http_bind_session(int sc, const struct sockaddr *addr, const char *cookie, const int conn_type,
                           rtsp_session_list_item_t **session) {
    if (sc < 0 || addr == nullptr || cookie == nullptr || cookie[0] == '\0' ||
        (conn_type != RTSP_HTTP_GET_CONN && conn_type != RTSP_HTTP_POST_CONN))
        return -1;
    rtsp_session_list_item_t *found = rtsp_http_half_open_find(cookie);
    int ret = 0;
    if (found != nullptr) {
        ret = bind_result(found, addr, conn_type);
    } else {
        zmr::sm4_guard lock(&rtsp_sessions_sm4);
        for (rtsp_session_list_item_t *cur = rtsp_sessions; cur != nullptr; cur = cur->next) {
            if (strcmp(cur->session.cookie, cookie) != 0) continue;
            found = cur;
            ret = bind_result(cur, addr, conn_type);
            break;
        }
    }
    if (ret == 1 && session != nullptr) *session = found;
    __log_debug(RTSP_LOG_NAME, 0, "rtsp_http_bind_session ( cookie '%s', type %i ): ret %i", cookie, conn_type, ret);
    return ret;
}

int rtsp_http_attach_post(rtsp_session_list_item_t *item, const char *cookie, int sc, int *session_id) {
    zmr::sm4_guard lock(&rtsp_sessions_sm4);
    // Only tunnels have a cookie, so the record found is one; its connection_mode belongs to
    // its thread and is not read here.
    // The record's thread may have ended it since it was found: only a record still in the
    // registry is alive, and it stays so while the lock is held (its thread unregisters it
    // before it closes the POST connection and frees it).
    if (!is_registered(item) || item->thread == nullptr || strcmp(item->session.cookie, cookie) != 0) return -1;
    rtsp_srv_session_t &s = item->session;
    if (session_id != nullptr) *session_id = s.session_id;
    if (__atomic_load_n(&s.interface_socket, __ATOMIC_ACQUIRE) >= 0) return -3;
    __atomic_store_n(&s.interface_socket, sc, __ATOMIC_RELEASE);
    return 0;
}

}  // extern "C"
