// Fuzz target of request authentication: the Authorization header reader and the whole check
// (rtsp_check_auth) with the library's own adapters in front of a host with one account
// ("admin", password "secret"), with the library started (channels "/ch0", "/ch1", "/ch2/sub";
// the host opens "/ch2/sub" to everybody).
//
// Input: byte 0 chooses the case, the rest is the request text (NUL-terminated in an
// exact-size heap copy, so a read past its end is caught).
//   bit 0     1 Digest (the host's password callback), 0 Basic (its Basic callback)
//   bit 1     the session answered a challenge before: nonce 0123...cdef, realm "/ch0"
//   bits 2-3  the stream: channel 0, 1 or 2, or 3 for none
//   bit 4     the client is on IPv6 (for the address in the failure log line)
// Checks besides the sanitizers: a request without credentials never passes on a protected
// channel; a refusal is one whole reply of the status returned, a 401 with exactly one
// challenge of the scheme in force whose realm stays inside its quotes, and a new 32-digit
// nonce for Digest; the header reader's items stay within their rooms.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "auth/rtsp_auth_header.h"
#include "auth/rtsp_check_auth.h"
#include "core/rtsp.h"
#include "core/zmr_rtsp_srv_int.h"
#include "fuzz_support.h"
#include "zmr_rtsp_srv.h"

namespace {

using zmr_fuzz::check;

constexpr int open_channel = 2;
constexpr char nonce[] = "0123456789abcdef0123456789abcdef";

int basic_host(int ch, const char *user, const char *password) {
    if (user == nullptr) return ch == open_channel ? 200 : 401;
    check(password != nullptr, "Basic user without password");
    if (strcmp(user, "admin") != 0) return 401;
    // Statuses other than accept and refuse, chosen by the password.
    if (strcmp(password, "bad") == 0) return 400;
    if (strcmp(password, "odd") == 0) return 299;
    return strcmp(password, "secret") == 0 ? 200 : 401;
}

int digest_host(int ch, const char *user, char *password) {
    if (user == nullptr) {
        if (ch == open_channel) password[0] = '\0';
        return 200;
    }
    if (strcmp(user, "admin") != 0) return 401;
    memcpy(password, "secret", 7);
    return 200;
}

template <size_t N>
void check_item(const zmr::auth_item<N> &item) {
    check(item.len < N && item.text[item.len] == '\0', "item outside its room");
    if (!item.present || item.too_long) check(item.len == 0, "item text without a usable value");
}

void check_reply(const std::string &reply, int status, bool digest, const rtsp_srv_session_t &s) {
    const std::string line = "RTSP/1.0 " + std::to_string(status) + " ";
    check(reply.rfind(line, 0) == 0, "reply of another status than returned");
    check(reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0, "reply not ended by an empty line");
    check(reply.find("\r\n\r\n") == reply.size() - 4, "more than one message in the reply");
    const size_t challenge = reply.find("WWW-Authenticate: ");
    if (status != 401) {
        check(challenge == std::string::npos, "challenge in a reply other than 401");
        return;
    }
    check(challenge != std::string::npos, "401 without a challenge");
    check(reply.find("WWW-Authenticate: ", challenge + 1) == std::string::npos, "two challenges");
    const std::string scheme = digest ? "Digest realm=\"" : "Basic realm=\"";
    check(reply.compare(challenge + 18, scheme.size(), scheme) == 0, "challenge of the wrong scheme");
    const size_t realm = challenge + 18 + scheme.size();
    const size_t close = reply.find('"', realm);
    check(close != std::string::npos && reply.find("\r\n", realm) > close, "realm runs out of its quotes");
    if (digest) {
        check(strlen(s.nonce) == 32 && strspn(s.nonce, "0123456789abcdef") == 32, "nonce is not 32 hex digits");
        check(strcmp(s.nonce, nonce) != 0, "challenge kept the old nonce");
        const std::string tail = "\",nonce=\"" + std::string(s.nonce) + "\"\r\n";
        check(reply.compare(close, tail.size(), tail) == 0, "Digest challenge is not realm then nonce");
        check(reply.compare(realm, close - realm, s.realm) == 0, "challenge realm differs from the session's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool digest = (data[0] & 1) != 0;
    const bool challenged = (data[0] & 2) != 0;
    const int channel = (data[0] >> 2) & 3;
    const size_t text_size = std::min<size_t>(size - 1, RTSP_RECV_BUFFER_SIZE - 1);
    std::unique_ptr<char[]> text(new char[text_size + 1]);
    memcpy(text.get(), data + 1, text_size);
    text[text_size] = '\0';
    const std::string_view request(text.get());

    // The reader alone.
    std::string_view value;
    const bool has_digest = zmr::find_authorization(request, "Digest", value);
    if (has_digest) {
        check(value.data() >= text.get() && value.data() + value.size() <= text.get() + text_size,
              "header value outside the request");
        zmr::digest_items d;
        zmr::parse_digest_items(value, d);
        check_item(d.username);
        check_item(d.realm);
        check_item(d.nonce);
        check_item(d.uri);
        check_item(d.response);
        check_item(d.algorithm);
    }
    const bool has_basic = zmr::find_authorization(request, "Basic", value);

    // The whole check, as the request handler runs it.
    if (digest) {
        zmr_rtsp_digest_authentication_init(digest_host);
    } else {
        zmr_rtsp_digest_authentication_init(nullptr);
        zmr_rtsp_authentication_init(basic_host);
    }
    rtsp_session_list_item_t item{};
    rtsp_srv_session_t &s = item.session;
    s.session_id = 4711;
    zmr_fuzz::set_addresses(&s, (data[0] & 0x10) != 0);
    if (challenged) {
        memcpy(s.nonce, nonce, sizeof nonce);
        memcpy(s.realm, "/ch0", 5);
    }
    rtsp_url_t *url = channel < n_channels ? &rtsp_urls[channel] : nullptr;
    char response[RTSP_RESPONSE_BUFFER_SIZE];
    size_t len = 12345;
    const int rc = rtsp_check_auth(&s, url, text.get(), 7, response, sizeof response, &len);
    if (rc == 0) {
        check(len == 0, "reply built for a request that may proceed");
        if (channel != open_channel && url != nullptr)
            check(digest ? has_digest : has_basic, "a protected channel let a request without credentials through");
    } else {
        check(len > 0 && len < sizeof response, "refusal without a reply");
        check_reply(std::string(response, len), rc == 400 || rc == 401 ? rc : 500, digest, s);
    }
    check(s.auth_failures <= 1, "one check counted more than one failure");

    // The allocating form of the reader.
    char *items[5] = {};
    const bool found = parse_authorization_header(text.get(), &items[0], &items[1], &items[2], &items[3], &items[4]);
    check(found == has_digest, "the two readers disagree");
    for (char *p : items) free(p);
    return 0;
}
