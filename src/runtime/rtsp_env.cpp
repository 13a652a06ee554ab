// Snapshot of the environment, taken at start-up.
#include "runtime/rtsp_env.h"

#include "zmr_rtsp_srv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Stored atomically: the flags are read by frame threads. The realm text is written only by
// rtsp_env_load, before the threads that read it exist.
int dummy_fua = 0;
int udp_gso_off = 0;
int realm_set = 0;
char realm[256];
int idle_per_address = -1;
int http_halves_per_address = -1;
int auth_delay_max = -1;

// A whole number from 0 to 1000000, or -1.
int number(const char *name) {
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return -1;
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    return *end == '\0' && v >= 0 && v <= 1000000 ? static_cast<int>(v) : -1;
}

}  // namespace

void rtsp_env_load(void) {
    const char *fua = getenv("ZMR_H264_DUMMY_FUA");
    __atomic_store_n(&dummy_fua, fua != nullptr && fua[0] != '\0' ? 1 : 0, __ATOMIC_RELAXED);
    const char *gso = getenv("ZMR_UDP_GSO");
    __atomic_store_n(&udp_gso_off, gso != nullptr && strcmp(gso, "0") == 0 ? 1 : 0, __ATOMIC_RELAXED);
    // ZMR_LOG_LEVEL sets the log level for a run (a number from 0 to 15, say 7 for the
    // request traces) without a change to the host; a value that is not one is ignored.
    const char *level = getenv("ZMR_LOG_LEVEL");
    if (level != nullptr) {
        char *end = nullptr;
        const long n = strtol(level, &end, 10);
        if (end != level && *end == '\0' && n >= 0 && n <= 15)
            __atomic_store_n(&RTSP_server_log_level, static_cast<int>(n), __ATOMIC_RELAXED);
    }
    const char *r = getenv("RTSP_AUTH_REALM");
    if (r != nullptr) snprintf(realm, sizeof realm, "%s", r);
    __atomic_store_n(&realm_set, r != nullptr ? 1 : 0, __ATOMIC_RELEASE);
    __atomic_store_n(&idle_per_address, number("ZMR_RTSP_IDLE_PER_ADDRESS"), __ATOMIC_RELAXED);
    __atomic_store_n(&http_halves_per_address, number("ZMR_HTTP_HALVES_PER_ADDRESS"), __ATOMIC_RELAXED);
    __atomic_store_n(&auth_delay_max, number("ZMR_AUTH_DELAY_MAX"), __ATOMIC_RELAXED);
}

int rtsp_env_h264_dummy_fua(void) { return __atomic_load_n(&dummy_fua, __ATOMIC_RELAXED); }

int rtsp_env_udp_gso_off(void) { return __atomic_load_n(&udp_gso_off, __ATOMIC_RELAXED); }

const char *rtsp_env_auth_realm(void) { return __atomic_load_n(&realm_set, __ATOMIC_ACQUIRE) ? realm : nullptr; }

int rtsp_env_idle_per_address(void) { return __atomic_load_n(&idle_per_address, __ATOMIC_RELAXED); }

int rtsp_env_http_halves_per_address(void) { return __atomic_load_n(&http_halves_per_address, __ATOMIC_RELAXED); }

int rtsp_env_auth_delay_max(void) { return __atomic_load_n(&auth_delay_max, __ATOMIC_RELAXED); }
