// Request authentication of the RTSP server: Basic (RFC 2617 2) through the host's Basic
// callback, Digest (RFC 2617 3, without qop: the RFC 2069 response) through the host's
// password callback, the challenges, and the bound on guessing per connection.
#include "auth/rtsp_check_auth.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "auth/base64.h"
#include "auth/digcalc.h"
#include "auth/rtsp_auth_header.h"
#include "core/rtsp_hooks.h"
#include "core/rtsp_response.h"
#include "core/rtsp_stats_read.h"
#include "runtime/debug_utils.h"
#include "runtime/errlog.h"
#include "runtime/rtsp_env.h"
#include "runtime/text_view.h"

namespace {

constexpr int auth_basic = 0;
constexpr int auth_digest = 1;

constexpr long flags_plain = 4;         // no Session header; 500 when the reply does not fit
constexpr long flags_with_session = 5;  // the same with the Session header

constexpr int status_ok = 200;
constexpr int status_bad_request = 400;
constexpr int status_unauthorized = 401;
#if ZMR_TLS
constexpr int status_forbidden = 403;
// The decision "Basic refused on a clear connection", answered 403; distinct from a host's
// own 403, which is answered 500 like the host's other unexpected statuses.
constexpr int refused_clear_basic = -status_forbidden;
#endif
constexpr int status_internal_error = 500;

// The realm when neither the environment nor a stream names one.
constexpr const char *default_realm = "DUDOvodoz ededar";
// Room for a realm announced with Basic (the Digest realm is cut to the session's field).
constexpr size_t basic_realm_size = 256;

constexpr size_t basic_decoded_size = 256;
constexpr size_t digest_password_size = 64;
constexpr size_t method_max = 19;
constexpr size_t logged_user_max = 64;

bool allowed(int status) { return status == status_ok || status == 0; }

// The hooks are single pointers that registration stores atomically.
template <typename T>
T hook(T *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// Password-sized buffers are wiped on every way out.
template <size_t N>
struct secret_buffer {
    char bytes[N] = {};
    ~secret_buffer() { rtsp_wipe(bytes, N); }
};

// The realm to announce, from RTSP_AUTH_REALM or the stream's path, without the characters
// that would end the quoted string or the header line early ('"', '\', CR, LF, other
// controls).
void announced_realm(const rtsp_url_t *url, char *out, size_t size) {
    // Read once at start-up (runtime/rtsp_env.h), not here on a connection thread.
    const char *env = rtsp_env_auth_realm();
    const char *text = env != nullptr && env[0] != '\0' ? env : url != nullptr && url->url != nullptr ? url->url
                                                                                                     : default_realm;
    size_t n = 0;
    for (const char *p = text; *p != '\0' && n + 1 < size; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') continue;
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
}

// "address:port" of the client for log lines; IPv4-mapped addresses as plain IPv4.
struct peer_text {
    char addr[INET6_ADDRSTRLEN + 1] = "";
    unsigned int port = 0;
    explicit peer_text(const rtsp_srv_session_t *s) {
        const rtsp_sockaddr_t &a = s->client;
        if (a.sin.sin_family == AF_INET) {
            inet_ntop(AF_INET, &a.sin.sin_addr, addr, sizeof addr);
            port = ntohs(a.sin.sin_port);
        } else if (a.sin6.sin6_family == AF_INET6) {
            if (IN6_IS_ADDR_V4MAPPED(&a.sin6.sin6_addr))
                inet_ntop(AF_INET, &a.sin6.sin6_addr.s6_addr[12], addr, sizeof addr);
            else
                inet_ntop(AF_INET6, &a.sin6.sin6_addr, addr, sizeof addr);
            port = ntohs(a.sin6.sin6_port);
        }
    }
};

// What one check found out, for the outcome and the failure log.
struct attempt {
    bool credentials = false;  // the request carried credentials of the scheme in force
    // Escaped (zm_log_escape): the name is cut, never the password shown, and its bytes
    // neither drive a terminal nor forge log lines.
    char user[logged_user_max * 4 + 1] = "";

    void set_user(std::string_view u) {
        zm_log_escape(u.data(), std::min(u.size(), logged_user_max), user, sizeof user);
    }
};

int check_basic(rtsp_srv_session_t *s, rtsp_url_t *url, std::string_view request, rtsp_auth_cb_t basic,
                attempt &a) {
#if ZMR_TLS
    // Basic sends the password as it is: on a clear connection, while the host asks for it,
    // only what the host opens to everybody passes, and no credentials are invited or read.
    if (!s->tls && __atomic_load_n(&rtsp_basic_needs_tls, __ATOMIC_ACQUIRE) != 0) {
        const int open = basic(s->session_id, url, nullptr, nullptr);
        return allowed(open) ? open : refused_clear_basic;
    }
#endif
    std::string_view encoded;
    if (!zmr::find_authorization(request, "Basic", encoded))
        return basic(s->session_id, url, nullptr, nullptr);  // the host decides about anonymous access
    a.credentials = true;
    secret_buffer<basic_decoded_size> decoded;
    const int n = Decode64_2(decoded.bytes, static_cast<int>(basic_decoded_size), encoded.data(),
                             static_cast<int>(encoded.size()));
    if (n < 0 || static_cast<size_t>(n) >= basic_decoded_size) return status_bad_request;
    decoded.bytes[n] = '\0';
    const std::string_view plain(decoded.bytes, static_cast<size_t>(n));
    const size_t colon = plain.find(':');
    if (colon != std::string_view::npos) a.set_user(zmr::subview(plain, 0, colon));
    // A NUL inside would hand the host a different name or password than the client sent.
    if (colon == std::string_view::npos || plain.find('\0') != std::string_view::npos) return status_bad_request;
    decoded.bytes[colon] = '\0';
    return basic(s->session_id, url, decoded.bytes, decoded.bytes + colon + 1);
}

// The Digest items against the session's challenge and the request itself.
bool digest_items_fit(const rtsp_srv_session_t *s, const zmr::digest_items &d, std::string_view request) {
    if (!d.username.usable() || !d.realm.usable() || !d.nonce.usable() || !d.uri.usable() || !d.response.usable())
        return false;
    // Before the first challenge of the connection there is no nonce to answer.
    if (s->nonce[0] == '\0' || d.nonce.view() != s->nonce || d.realm.view() != s->realm) return false;
    if (d.algorithm.present && !(d.algorithm.len == 3 && strncasecmp(d.algorithm.text, "MD5", 3) == 0)) return false;
    // The response covers the client's uri item: it must name this request's stream, or a
    // response captured for one stream would open another.
    return zmr::uri_path(d.uri.view()) == zmr::uri_path(zmr::request_uri(request));
}

int check_digest(rtsp_srv_session_t *s, rtsp_url_t *url, std::string_view request, rtsp_auth_digest_cb_t digest,
                 attempt &a) {
    // Asked without a user, the host may open the channel to everybody.
    const int open = digest(s->session_id, url, nullptr, nullptr);
    if (allowed(open)) return 0;
    if (open != status_unauthorized) return open;

    std::string_view value;
    if (!zmr::find_authorization(request, "Digest", value)) return status_unauthorized;
    a.credentials = true;
    zmr::digest_items d;
    zmr::parse_digest_items(value, d);
    if (d.username.usable()) a.set_user(d.username.view());
    if (!digest_items_fit(s, d, request)) return status_unauthorized;

    secret_buffer<digest_password_size> password;
    const int rc = digest(s->session_id, url, d.username.text, password.bytes);
    if (rc != status_ok) return rc == 0 ? status_unauthorized : rc;
    char method[method_max + 1];
    const size_t method_len = std::min(request.find_first_of(" \t\r\n"), std::min(request.size(), method_max));
    memcpy(method, request.data(), method_len);
    method[method_len] = '\0';
    char expected[DIGCALC_HEX_SIZE];
    if (compute_digest_response(d.username.text, password.bytes, d.realm.text, method, d.uri.text, d.nonce.text,
                                expected) != 0)
        return status_unauthorized;
    return rtsp_digest_equal(expected, d.response.text) ? status_ok : status_unauthorized;
}

void log_failure(rtsp_srv_session_t *s, const attempt &a) {
    const peer_text peer(s);
    if (s->auth_failures > RTSP_AUTH_MAX_FAILURES)
        __log_warning(RTSP_LOG_NAME,
                      "RTSP session %i from %s:%u: authentication failed for user '%s', too many attempts: closing "
                      "the connection",
                      s->session_id, peer.addr, peer.port, a.user);
    else
        __log_warning(RTSP_LOG_NAME, "RTSP session %i from %s:%u: authentication failed for user '%s' (%i of %i)",
                      s->session_id, peer.addr, peer.port, a.user, s->auth_failures, RTSP_AUTH_MAX_FAILURES);
}

// Builds the 401 reply with a challenge of the scheme in force; a Digest challenge takes a
// new nonce and remembers it and its realm. Returns the deciding status.
int challenge(rtsp_srv_session_t *s, rtsp_url_t *url, int Seq, char *response, size_t resp_size, size_t *resp_len) {
    char realm[basic_realm_size];
    announced_realm(url, realm, sizeof realm);
    int n;
    if (s->auth_mode == auth_digest) {
        char nonce[DIGCALC_HEX_SIZE];
        if (!rtsp_create_nonce(nonce)) {
            __log_error(RTSP_LOG_NAME, "RTSP session %i: no random bytes for a nonce", s->session_id);
            n = rtsp_make_response(s, response, resp_size, Seq, status_internal_error, flags_with_session, nullptr);
            *resp_len = n > 0 ? static_cast<size_t>(n) : 0;
            return status_internal_error;
        }
        memcpy(s->nonce, nonce, sizeof s->nonce);
        const size_t len = strnlen(realm, sizeof s->realm - 1);
        memcpy(s->realm, realm, len);
        s->realm[len] = '\0';
        n = rtsp_make_response(s, response, resp_size, Seq, status_unauthorized, flags_plain,
                               "WWW-Authenticate: Digest realm=\"%s\",nonce=\"%s\"\r\n", s->realm, s->nonce);
    } else {
        n = rtsp_make_response(s, response, resp_size, Seq, status_unauthorized, flags_plain,
                               "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm);
    }
    *resp_len = n > 0 ? static_cast<size_t>(n) : 0;
    return status_unauthorized;
}

}  // namespace

extern "C" {

int rtsp_check_auth(rtsp_srv_session_t *rtsp_session, rtsp_url_t *url, const char *request, int Seq,
                    char *response, size_t resp_size, size_t *resp_len) {
    *resp_len = 0;
    const rtsp_auth_digest_cb_t digest = hook(&rtsp_auth_digest_cb);
    const rtsp_auth_cb_t basic = hook(&rtsp_auth_cb);
    if (digest != nullptr)
        rtsp_session->auth_mode = auth_digest;
    else if (basic != nullptr)
        rtsp_session->auth_mode = auth_basic;
    else
        return 0;  // no accounts: nothing to check

    const std::string_view text = request != nullptr ? std::string_view(request) : std::string_view();
    attempt a;
    const int result = rtsp_session->auth_mode == auth_digest ? check_digest(rtsp_session, url, text, digest, a)
                                                              : check_basic(rtsp_session, url, text, basic, a);
    if (allowed(result)) {
        // The statistics name the user a connection authenticated as.
        if (a.credentials) rtsp_stats_set_user(rtsp_session, a.user);
        return 0;
    }
    if (a.credentials) {
        ++rtsp_session->auth_failures;
        log_failure(rtsp_session, a);
    }
    int n = 0;
    switch (result) {
        case status_unauthorized: return challenge(rtsp_session, url, Seq, response, resp_size, resp_len);
        case status_bad_request:
            n = rtsp_make_response(rtsp_session, response, resp_size, Seq, status_bad_request, flags_plain, nullptr);
            break;
#if ZMR_TLS
        case refused_clear_basic:
            n = rtsp_make_response(rtsp_session, response, resp_size, Seq, status_forbidden, flags_plain, nullptr);
            break;
#endif
        default:
            n = rtsp_make_response(rtsp_session, response, resp_size, Seq, status_internal_error, flags_with_session,
                                   nullptr);
            break;
    }
    *resp_len = n > 0 ? static_cast<size_t>(n) : 0;
#if ZMR_TLS
    if (result == refused_clear_basic) return status_forbidden;
#endif
    return result;
}

bool rtsp_auth_exhausted(const rtsp_srv_session_t *rtsp_session) {
    return rtsp_session->auth_failures > RTSP_AUTH_MAX_FAILURES;
}

bool parse_authorization_header(const char *buf, char **username, char **realm, char **nonce, char **uri,
                                char **response) {
    std::string_view value;
    if (buf == nullptr || !zmr::find_authorization(buf, "Digest", value)) return false;
    zmr::digest_items d;
    zmr::parse_digest_items(value, d);
    auto give = [](const auto &item, char **out) {
        if (out == nullptr || !item.usable()) return;
        char *copy = static_cast<char *>(malloc(item.len + 1));
        if (copy == nullptr) return;
        memcpy(copy, item.text, item.len + 1);
        *out = copy;
    };
    give(d.username, username);
    give(d.realm, realm);
    give(d.nonce, nonce);
    give(d.uri, uri);
    give(d.response, response);
    return true;
}

}  // extern "C"
