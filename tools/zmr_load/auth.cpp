// HTTP Basic and Digest authentication, client side (RFC 2617 sections 2, 3.2.1, 3.2.2).
#include "auth.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "auth/crypto_md5.h"
#include "zmr_rtsp_srv.h"

namespace zmr::load {
namespace {

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

void skip_blanks(std::string_view &s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) s.remove_prefix(1);
}

// One auth-param: name=token or name="quoted string" (with backslash escapes).
bool next_param(std::string_view &s, std::string_view &name, std::string &value) {
    skip_blanks(s);
    if (s.empty()) return false;
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;
    name = s.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    s.remove_prefix(eq + 1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    value.clear();
    if (!s.empty() && s.front() == '"') {
        s.remove_prefix(1);
        while (!s.empty() && s.front() != '"') {
            if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
            value += s.front();
            s.remove_prefix(1);
        }
        if (s.empty()) return false;
        s.remove_prefix(1);
    } else {
        const size_t end = s.find_first_of(", \t");
        value = std::string(s.substr(0, end));
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    return true;
}

}  // namespace

void md5_hex(std::string_view text, char hex[33]) {
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_simple(digest, text.data(), text.size());
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < CRYPTO_MD5_DIGEST_SIZE; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    hex[32] = '\0';
}

bool parse_challenge(std::string_view value, auth_challenge &out) {
    out = auth_challenge{};
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    const size_t sp = value.find(' ');
    const std::string_view scheme = value.substr(0, sp);
    std::string_view params = sp == std::string_view::npos ? std::string_view() : value.substr(sp + 1);
    if (equal_nocase(scheme, "Basic")) {
        out.kind = auth_challenge::scheme::basic;
    } else if (equal_nocase(scheme, "Digest")) {
        out.kind = auth_challenge::scheme::digest;
    } else {
        return false;
    }
    std::string_view name;
    std::string v;
    while (next_param(params, name, v)) {
        if (equal_nocase(name, "realm")) {
            out.realm = v;
        } else if (equal_nocase(name, "nonce")) {
            out.nonce = v;
        } else if (equal_nocase(name, "opaque")) {
            out.opaque = v;
        } else if (equal_nocase(name, "algorithm")) {
            out.algorithm = v;
            out.sess = equal_nocase(v, "MD5-sess");
        } else if (equal_nocase(name, "qop")) {
            std::string_view list = v;
            while (!list.empty()) {
                const size_t comma = list.find(',');
                std::string_view item = list.substr(0, comma);
                while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
                while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
                if (equal_nocase(item, "auth")) out.qop_auth = true;
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        }
    }
    if (out.kind == auth_challenge::scheme::digest) {
        if (out.nonce.empty()) return false;
        if (!out.algorithm.empty() && !equal_nocase(out.algorithm, "MD5") && !out.sess) return false;
    }
    return true;
}

bool better_challenge(const auth_challenge &candidate, const auth_challenge &current) {
    return static_cast<int>(candidate.kind) > static_cast<int>(current.kind);
}

void auth_state::set_credentials(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
    has_credentials_ = true;
}

void auth_state::challenge(const auth_challenge &c, std::string_view cnonce) {
    challenge_ = c;
    nc_ = 0;
    cnonce_ = std::string(cnonce.substr(0, 32));
}

int auth_state::header(std::string_view method, std::string_view uri, char *out, size_t size) {
    if (challenge_.kind == auth_challenge::scheme::none) return 0;
    if (challenge_.kind == auth_challenge::scheme::basic) {
        std::string plain = user_ + ":" + password_;
        char encoded[1024];
        const int n = Encode64_2(encoded, static_cast<int>(sizeof encoded) - 1, plain.data(),
                                 static_cast<int>(plain.size()));
        if (n < 0 || n >= static_cast<int>(sizeof encoded) - 1) return -1;
        encoded[n] = '\0';
        const int len = snprintf(out, size, "Authorization: Basic %s\r\n", encoded);
        return len < 0 || static_cast<size_t>(len) >= size ? -1 : len;
    }
    // HA1 = MD5(user:realm:password), for MD5-sess MD5(that:nonce:cnonce);
    // HA2 = MD5(method:uri); response = MD5(HA1:nonce:HA2), or with qop=auth
    // MD5(HA1:nonce:nc:cnonce:auth:HA2).
    char ha1[33], ha2[33], response[33], nc[9];
    md5_hex(user_ + ":" + challenge_.realm + ":" + password_, ha1);
    if (challenge_.sess) md5_hex(std::string(ha1) + ":" + challenge_.nonce + ":" + cnonce_, ha1);
    md5_hex(std::string(method) + ":" + std::string(uri), ha2);
    ++nc_;
    snprintf(nc, sizeof nc, "%08x", nc_);
    if (challenge_.qop_auth)
        md5_hex(std::string(ha1) + ":" + challenge_.nonce + ":" + nc + ":" + cnonce_ + ":auth:" + ha2, response);
    else
        md5_hex(std::string(ha1) + ":" + challenge_.nonce + ":" + ha2, response);
    // Quoted items first: some servers stop reading at the first unquoted value.
    std::string h = "Authorization: Digest username=\"" + user_ + "\", realm=\"" + challenge_.realm + "\", nonce=\"" +
                    challenge_.nonce + "\", uri=\"" + std::string(uri) + "\", response=\"" + response + "\"";
    if (!challenge_.opaque.empty()) h += ", opaque=\"" + challenge_.opaque + "\"";
    if (challenge_.qop_auth) h += ", cnonce=\"" + cnonce_ + "\", qop=auth, nc=" + nc;
    if (!challenge_.algorithm.empty()) h += ", algorithm=" + challenge_.algorithm;
    h += "\r\n";
    if (h.size() >= size) return -1;
    memcpy(out, h.data(), h.size() + 1);
    return static_cast<int>(h.size());
}

}  // namespace zmr::load
