// Client side of HTTP authentication for RTSP (RFC 2617): reading a WWW-Authenticate
// challenge and writing the Authorization header for Basic and Digest (with and without
// qop=auth, MD5 and MD5-sess).
#ifndef ZMR_TOOLS_LOAD_AUTH_H
#define ZMR_TOOLS_LOAD_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace zmr::load {

struct auth_challenge {
    enum class scheme : uint8_t { none, basic, digest } kind = scheme::none;
    std::string realm, nonce, opaque, algorithm;
    bool qop_auth = false;  // the server offers qop "auth"
    bool sess = false;      // algorithm MD5-sess
};

// Reads one WWW-Authenticate value into `out`; false for an unknown scheme or a Digest
// challenge without a nonce.
bool parse_challenge(std::string_view value, auth_challenge &out);

// True when `candidate` should replace `current` (Digest beats Basic).
bool better_challenge(const auth_challenge &candidate, const auth_challenge &current);

class auth_state {
public:
    void set_credentials(std::string user, std::string password);
    bool has_credentials() const { return has_credentials_; }
    // Takes a challenge for the following requests; the nonce count starts over. `cnonce`
    // (at most 32 characters) is the client nonce for qop=auth.
    void challenge(const auth_challenge &c, std::string_view cnonce);
    bool active() const { return challenge_.kind != auth_challenge::scheme::none; }
    void forget() { challenge_ = auth_challenge{}; }
    // Writes "Authorization: ...\r\n" for a request of `method` on `uri`. Returns the length,
    // 0 when no challenge was taken, -1 when it does not fit into `size`.
    int header(std::string_view method, std::string_view uri, char *out, size_t size);

private:
    std::string user_, password_;
    bool has_credentials_ = false;
    auth_challenge challenge_;
    uint32_t nc_ = 0;
    std::string cnonce_;
};

// Lower-case hexadecimal MD5 of `text` into `hex` (33 bytes with the NUL).
void md5_hex(std::string_view text, char hex[33]);

}  // namespace zmr::load

#endif
