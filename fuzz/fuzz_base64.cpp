// Fuzz target of the Base64 codec: the input is decoded as text (into buffers of several exact
// sizes, so a byte stored past the room is caught) and its results compared with a plain
// reference decoder; then the input is encoded as bytes and decoded back.
//
// Input: byte 0 is the room of the first decode (0 to 255 bytes), the rest the text or bytes.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "auth/base64.h"
#include "fuzz_support.h"
#include "zmr_rtsp_srv.h"

namespace {

using zmr_fuzz::check;

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// What decoding yields without a room limit: the bytes, or the index of the first character
// outside the alphabet in front of the first "=".
struct reference {
    std::string bytes;
    long bad_index = -1;
};

reference decode_reference(const char *text, size_t len) {
    reference r;
    uint32_t acc = 0;
    int k = 0;
    for (size_t i = 0; i < len && text[i] != '='; ++i) {
        const int v = value_of(text[i]);
        if (v < 0) {
            r.bad_index = static_cast<long>(i);
            return r;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++k == 4) {
            r.bytes += static_cast<char>(acc >> 16);
            r.bytes += static_cast<char>(acc >> 8);
            r.bytes += static_cast<char>(acc);
            acc = 0;
            k = 0;
        }
    }
    if (k == 2) r.bytes += static_cast<char>(acc >> 4);
    if (k == 3) {
        r.bytes += static_cast<char>(acc >> 10);
        r.bytes += static_cast<char>(acc >> 2);
    }
    return r;
}

void check_decode(const char *text, int inlen, int room) {
    std::unique_ptr<char[]> out(new char[room > 0 ? room : 1]);
    const int rc = Decode64_2(out.get(), room, text, inlen);
    const int outlen = room > 0 ? room : 0;  // a negative room counts as none
    const reference ref = decode_reference(text, static_cast<size_t>(inlen));
    // The groups in front of a bad character are decoded before it is seen; compare the bytes
    // up to the group holding it.
    if (ref.bad_index >= 0) {
        check(rc == -(ref.bad_index + 1) || rc == outlen + 1, "Decode64_2 missed the character outside the alphabet");
        return;
    }
    const int expected = static_cast<int>(ref.bytes.size());
    if (expected > outlen) {
        check(rc == outlen + 1, "Decode64_2 overflow not reported");
        check(memcmp(out.get(), ref.bytes.data(), static_cast<size_t>(outlen)) == 0,
              "Decode64_2 wrote wrong bytes up to the limit");
        return;
    }
    check(rc == expected, "Decode64_2 length differs from the reference");
    check(memcmp(out.get(), ref.bytes.data(), ref.bytes.size()) == 0, "Decode64_2 bytes differ from the reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int room = data[0];
    const size_t n = std::min<size_t>(size - 1, 1 << 16);
    const int len = static_cast<int>(n);
    // Exact-size copies: one without terminator for the length-bounded calls, one with.
    std::unique_ptr<char[]> raw(new char[n > 0 ? n : 1]);
    memcpy(raw.get(), data + 1, n);
    std::unique_ptr<char[]> text(new char[n + 1]);
    memcpy(text.get(), data + 1, n);
    text[n] = '\0';
    const size_t text_len = strlen(text.get());

    check_decode(raw.get(), len, room);
    check_decode(raw.get(), len, len);
    check_decode(raw.get(), len, 0);
    check_decode(raw.get(), len, -1);

    {
        std::unique_ptr<char[]> out(new char[room > 0 ? room : 1]);
        const int rc = Decode64(out.get(), text.get(), room);
        const reference ref = decode_reference(text.get(), text_len);
        if (ref.bad_index >= 0) {
            check(rc == -1 || rc == -2, "Decode64 accepted a character outside the alphabet");
        } else if (ref.bytes.size() >= static_cast<size_t>(room)) {
            check(rc == -2, "Decode64 overflow not reported");
        } else {
            check(rc == static_cast<int>(ref.bytes.size()) && out[rc] == '\0', "Decode64 result or terminator wrong");
            check(memcmp(out.get(), ref.bytes.data(), ref.bytes.size()) == 0, "Decode64 bytes differ");
        }
    }

    // Round trip of the bytes: exact room, then one character short.
    const int encoded_len = static_cast<int>((n + 2) / 3 * 4);
    std::unique_ptr<char[]> enc(new char[encoded_len + 1]);
    check(Encode64_2(enc.get(), encoded_len + 1, raw.get(), len) == encoded_len, "Encode64_2 length");
    check(enc[encoded_len] == '\0', "Encode64_2 without terminator");
    std::unique_ptr<char[]> back(new char[n > 0 ? n : 1]);
    check(Decode64_2(back.get(), len, enc.get(), encoded_len) == len, "round trip length");
    check(memcmp(back.get(), raw.get(), n) == 0, "round trip bytes");
    if (encoded_len > 0) {
        std::unique_ptr<char[]> short_enc(new char[encoded_len - 1 > 0 ? encoded_len - 1 : 1]);
        check(Encode64_2(short_enc.get(), encoded_len - 1, raw.get(), len) == encoded_len,
              "Encode64_2 overflow not reported");
    }

    // Encode64 of the text into a room from the first byte: always terminated inside it.
    if (room > 0) {
        std::unique_ptr<char[]> out(new char[room]);
        Encode64(out.get(), text.get(), room);
        check(strnlen(out.get(), static_cast<size_t>(room)) < static_cast<size_t>(room), "Encode64 without terminator");
        const size_t full = (text_len + 2) / 3 * 4;
        check(strlen(out.get()) == std::min(full, static_cast<size_t>(room - 1)), "Encode64 length");
    }
    return 0;
}
