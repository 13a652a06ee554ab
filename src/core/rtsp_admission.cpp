// Limits per client address and the table of failed authentications per address, which
// spaces out the replies to a host that guesses passwords, whichever connections it uses.
#include "core/rtsp_admission.h"

#include <netinet/in.h>
#include <string.h>

#include <mutex>

#include "core/rtsp_write_lock.h"
#include "runtime/rtsp_env.h"

namespace {

// Read by the server and connection threads, written by start-up and tests (atomic access).
unsigned int idle_per_address = RTSP_IDLE_PER_ADDRESS_DEFAULT;
unsigned int http_halves_per_address = RTSP_HTTP_HALVES_PER_ADDRESS_DEFAULT;
unsigned int auth_delay_max_ms = RTSP_AUTH_DELAY_MAX_MS_DEFAULT;

struct failure_entry {
    uint8_t key[16];
    unsigned int failures;  // 0: the entry is free
    long long last_ms;      // monotonic time of the last failure
};

// Guards `failures` and nothing else; taken by connection threads for one update, with no
// other lock held and nothing called under it. Never held while waiting.
std::mutex failures_mutex;
failure_entry failures[RTSP_AUTH_TABLE_SIZE];

unsigned int load(const unsigned int &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void store(unsigned int &v, unsigned int n) { __atomic_store_n(&v, n, __ATOMIC_RELAXED); }

}  // namespace

extern "C" {

unsigned int rtsp_idle_per_address(void) { return load(idle_per_address); }
void rtsp_set_idle_per_address(unsigned int n) { store(idle_per_address, n); }
unsigned int rtsp_http_halves_per_address(void) { return load(http_halves_per_address); }
void rtsp_set_http_halves_per_address(unsigned int n) { store(http_halves_per_address, n); }
unsigned int rtsp_auth_delay_max_ms(void) { return load(auth_delay_max_ms); }
void rtsp_set_auth_delay_max_ms(unsigned int ms) { store(auth_delay_max_ms, ms); }

void rtsp_admission_load_env(void) {
    if (rtsp_env_idle_per_address() >= 0) rtsp_set_idle_per_address(static_cast<unsigned int>(rtsp_env_idle_per_address()));
    if (rtsp_env_http_halves_per_address() >= 0)
        rtsp_set_http_halves_per_address(static_cast<unsigned int>(rtsp_env_http_halves_per_address()));
    const int delay = rtsp_env_auth_delay_max();
    if (delay >= 0) rtsp_set_auth_delay_max_ms(delay > 3600 ? 3600000u : static_cast<unsigned int>(delay) * 1000u);
}

int rtsp_host_key(const struct sockaddr *addr, uint8_t key[16]) {
    memset(key, 0, 16);
    if (addr == nullptr) return 0;
    if (addr->sa_family == AF_INET6) {
        memcpy(key, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, 16);
        return 1;
    }
    if (addr->sa_family == AF_INET) {
        key[10] = key[11] = 0xFF;
        memcpy(key + 12, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, 4);
        return 1;
    }
    return 0;
}

int rtsp_same_host(const struct sockaddr *a, const struct sockaddr *b) {
    uint8_t ka[16], kb[16];
    return rtsp_host_key(a, ka) && rtsp_host_key(b, kb) && memcmp(ka, kb, sizeof ka) == 0;
}

unsigned int rtsp_auth_failure_delay_ms(const struct sockaddr *client, unsigned int *count) {
    uint8_t key[16];
    if (!rtsp_host_key(client, key)) return 0;
    const long long now = rtsp_monotonic_ms();
    unsigned int n;
    {
        std::lock_guard<std::mutex> lock(failures_mutex);
        failure_entry *entry = nullptr;
        failure_entry *oldest = &failures[0];
        for (failure_entry &e : failures) {
            if (e.failures != 0 && now - e.last_ms >= RTSP_AUTH_FORGET_MS) e.failures = 0;
            if (e.failures != 0 && memcmp(e.key, key, sizeof key) == 0) entry = &e;
            if (e.failures == 0 ? oldest->failures != 0 : (oldest->failures != 0 && e.last_ms < oldest->last_ms))
                oldest = &e;
        }
        if (entry == nullptr) {
            // A free entry, else the one whose last failure is oldest.
            entry = oldest;
            memcpy(entry->key, key, sizeof key);
            entry->failures = 0;
        }
        if (entry->failures < 1000000u) ++entry->failures;
        entry->last_ms = now;
        n = entry->failures;
    }
    if (count != nullptr) *count = n;
    if (n <= RTSP_AUTH_FREE_FAILURES) return 0;
    const unsigned int most = rtsp_auth_delay_max_ms();
    const unsigned int steps = n - RTSP_AUTH_FREE_FAILURES - 1;
    unsigned int delay = RTSP_AUTH_DELAY_FIRST_MS;
    for (unsigned int i = 0; i < steps && delay < most; ++i) delay *= 2;
    return delay < most ? delay : most;
}

void rtsp_auth_failures_clear(void) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    for (failure_entry &e : failures) e.failures = 0;
}

}  // extern "C"
