// Registration of the host's parameter and authentication callbacks, and the adapters the
// RTSP server calls with its URL entries: each turns the entry into the channel index the host
// knows, checks it and calls the host (GET_PARAMETER / SET_PARAMETER of RFC 2326, Basic and
// Digest credentials of RFC 2617).
#include <stdint.h>
#include <string.h>

#include "api/zmr_rtsp_adapters.h"
#include "auth/digcalc.h"
#include "core/rtsp_hooks.h"
#include "core/zmr_rtsp_srv_int.h"

namespace {

// The host's callbacks. Each is a single pointer written by its registration function (the
// host's thread, meant before clients connect) and read by the connection threads; the
// accesses are atomic so that a late registration is seen whole. No lock is involved.
zmr_get_parameter_cb zmr_get_parameter = nullptr;
zmr_set_parameter_cb zmr_set_parameter = nullptr;
zmr_authentication_cb zmr_auth_cb = nullptr;
zmr_digest_authentication_cb zmr_digest_auth_cb = nullptr;

// Size of the buffer the host writes a Digest password into, with its NUL.
constexpr size_t digest_password_size = 64;

constexpr int status_ok = 200;
constexpr int status_unauthorized = 401;
constexpr int status_internal_error = 500;

template <typename T>
T load(const T &slot) {
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

template <typename T>
void store(T &slot, T value) {
    __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

// The channel index of a URL entry, or -1 when the entry is not the table's own entry at the
// index it carries.
int channel_of(const rtsp_url_t *url) {
    if (url == nullptr || rtsp_urls == nullptr) return -1;
    const intptr_t ch = reinterpret_cast<intptr_t>(url->build_sdp_ctx);
    if (ch < 0 || ch >= n_channels || &rtsp_urls[ch] != url) return -1;
    return static_cast<int>(ch);
}

}  // namespace

int get_rtsp_parameter(const rtsp_url_t *url, const char *line, int *rc, char *responce,
                       int asize) {
    const int ch = channel_of(url);
    if (ch < 0) {
        *rc = status_internal_error;
        return 0;
    }
    const zmr_get_parameter_cb host = load(zmr_get_parameter);
    if (host == nullptr) return 0;
    const size_t room = asize > 0 ? static_cast<size_t>(asize) : 0;
    size_t size = room;
    *rc = host(ch, line, responce, &size);
    // The caller sends this many bytes of `responce`; a host that claims more than it was
    // offered would make it read past the buffer.
    return static_cast<int>(size < room ? size : room);
}

void set_rtsp_parameter(const rtsp_url_t *url, const char *line, int *rc) {
    const int ch = channel_of(url);
    if (ch < 0) {
        *rc = status_internal_error;
        return;
    }
    const zmr_set_parameter_cb host = load(zmr_set_parameter);
    if (host == nullptr) return;
    *rc = host(ch, line);
}

int rtsp_auth(int, const rtsp_url_t *url, const char *user, const char *password) {
    const zmr_authentication_cb host = load(zmr_auth_cb);
    if (host == nullptr) return 0;  // no authentication configured
    const int ch = channel_of(url);
    if (ch < 0) return status_internal_error;
    return host(ch, user, password);
}

int rtsp_digest_auth(int, const rtsp_url_t *url, const char *user, char *password) {
    const zmr_digest_authentication_cb host = load(zmr_digest_auth_cb);
    if (host == nullptr) return 0;  // no authentication configured
    const int ch = channel_of(url);
    if (ch < 0) return status_internal_error;

    // The host gets a single blank followed by zeros, as it always did; a buffer still in
    // that state afterwards means the host wrote nothing, which never passes for a password.
    static const char untouched[digest_password_size] = " ";
    char secret[digest_password_size];
    memcpy(secret, untouched, sizeof secret);
    const int status = host(ch, user, secret);
    const bool answered = (status == status_ok || status == 0) && memcmp(secret, untouched, sizeof secret) != 0;
    int rc = status_unauthorized;
    if (user == nullptr && password == nullptr) {
        // Asked whether the channel needs authentication: an emptied buffer opens it.
        if (answered && secret[0] == '\0') rc = status_ok;
    } else if (user != nullptr && password != nullptr && answered) {
        // The host may have filled the whole buffer; at most 63 characters are taken.
        const size_t n = strnlen(secret, digest_password_size - 1);
        memcpy(password, secret, n);
        password[n] = '\0';
        rc = status_ok;
    }
    rtsp_wipe(secret, sizeof secret);
    return rc;
}

void zmr_rtsp_parameters_init(zmr_get_parameter_cb get_parameter,
                              zmr_set_parameter_cb set_parameter) {
    store(zmr_get_parameter, get_parameter);
    store(zmr_set_parameter, set_parameter);
    // A null callback leaves an earlier hook in place; it then answers without the host.
    if (get_parameter != nullptr) store(rtsp_get_par_cb, &get_rtsp_parameter);
    if (set_parameter != nullptr) store(rtsp_set_par_cb, &set_rtsp_parameter);
}

// Unlike the parameter hooks, an authentication hook goes when its host callback goes: the
// server checks in the scheme whose hook is installed (Digest before Basic), and a hook
// without its host answers "no authentication configured". Left in place, a withdrawn Digest
// callback would open every stream instead of handing the checks back to Basic.
void zmr_rtsp_authentication_init(zmr_authentication_cb auth) {
    store(zmr_auth_cb, auth);
    store(rtsp_auth_cb, auth != nullptr ? &rtsp_auth : static_cast<rtsp_auth_cb_t>(nullptr));
}

void zmr_rtsp_digest_authentication_init(zmr_digest_authentication_cb digest_auth) {
    store(zmr_digest_auth_cb, digest_auth);
    store(rtsp_auth_digest_cb,
          digest_auth != nullptr ? &rtsp_digest_auth : static_cast<rtsp_auth_digest_cb_t>(nullptr));
}
