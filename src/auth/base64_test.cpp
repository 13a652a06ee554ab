// Base64 codec: the RFC 4648 vectors both ways, the reverse table, broken input, and the
// output limits of all four functions checked on buffers of exactly the stated room, so that
// AddressSanitizer catches any store beyond it.
#include "auth/base64.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A heap buffer of exactly `room` bytes, filled with a marker.
struct room_buffer {
    explicit room_buffer(int room) : size(room > 0 ? room : 0), data(new char[size > 0 ? size : 1]) {
        memset(data.get(), '#', static_cast<size_t>(size > 0 ? size : 1));
    }
    std::string bytes(int n) const { return std::string(data.get(), static_cast<size_t>(n)); }
    int size;
    std::unique_ptr<char[]> data;
};

struct vector_case {
    const char *plain;
    const char *encoded;
};

// RFC 4648 section 10.
const vector_case rfc4648_vectors[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsEncodeAndDecode) {
    for (const auto &v : rfc4648_vectors) {
        SCOPED_TRACE(v.plain);
        const int plain_len = static_cast<int>(strlen(v.plain));
        const int enc_len = static_cast<int>(strlen(v.encoded));

        // Room for the text and its terminator.
        room_buffer enc(enc_len + 1);
        EXPECT_EQ(Encode64_2(enc.data.get(), enc.size, const_cast<char *>(v.plain), plain_len), enc_len);
        EXPECT_STREQ(enc.data.get(), v.encoded);

        room_buffer enc2(enc_len + 1);
        Encode64(enc2.data.get(), const_cast<char *>(v.plain), enc2.size);
        EXPECT_STREQ(enc2.data.get(), v.encoded);

        // Exactly the decoded length: Decode64_2 writes no terminator.
        room_buffer dec(plain_len);
        EXPECT_EQ(Decode64_2(dec.data.get(), dec.size, v.encoded, enc_len), plain_len);
        EXPECT_EQ(dec.bytes(plain_len), v.plain);

        room_buffer dec2(plain_len + 1);
        EXPECT_EQ(Decode64(dec2.data.get(), const_cast<char *>(v.encoded), dec2.size), plain_len);
        EXPECT_STREQ(dec2.data.get(), v.plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
    for (size_t len = 0; len <= bytes.size(); len += 1) {
        const int n = static_cast<int>(len);
        const int enc_len = (n + 2) / 3 * 4;
        room_buffer enc(enc_len + 1);
        ASSERT_EQ(Encode64_2(enc.data.get(), enc.size, bytes.data(), n), enc_len) << len;
        room_buffer dec(n);
        ASSERT_EQ(Decode64_2(dec.data.get(), dec.size, enc.data.get(), enc_len), n) << len;
        ASSERT_EQ(dec.bytes(n), bytes.substr(0, len));
    }
}

TEST(Base64, ReverseTableMatchesTheAlphabet) {
    ASSERT_EQ(strlen(alphabet64), 64u);
    EXPECT_STREQ(alphabet64, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    for (int c = 0; c < 256; ++c) {
        const char *at = c == 0 ? nullptr : strchr(alphabet64, c);
        const int expected = at != nullptr ? static_cast<int>(at - alphabet64) : MAP64_INVALID;
        EXPECT_EQ(map64[c], expected) << "byte " << c;
    }
}

// What the decoder makes of odd and broken input; the room is always ample.
struct decode_case {
    const char *name;
    std::string input;
    int result;             // of Decode64_2
    std::string output;     // bytes written (on failure: those of the groups before the fault)
    int decode64_result;    // of Decode64 (which stops at a NUL)
};

TEST(Base64, DecodesOddAndBrokenInputAsSpecified) {
    const decode_case cases[] = {
        {"data after padding is ignored", "Zm8=Zm9v", 2, "fo", 2},
        {"data after double padding is ignored", "Zg==Zm9v", 1, "f", 1},
        {"padding first gives nothing", "=Zm9v", 0, "", 0},
        {"unpadded tail still decodes", "Zm9vYmE", 5, "fooba", 5},
        {"five characters: the fifth is ignored", "Zm9vY", 3, "foo", 3},
        {"a lone character gives nothing", "Z", 0, "", 0},
        {"blank in the second group", "Zm9v Zm9v", -5, "foo", -1},
        {"CR at the end", "Zm9v\r", -5, "foo", -1},
        {"LF in the first group", "Zm\n9v", -3, "", -1},
        {"invalid first character", "*Zm9", -1, "", -1},
        {"high byte (signed char)", std::string("Zm9v\xc3\xa9", 6), -5, "foo", -1},
        {"URL-safe alphabet is not accepted", "Zm-_", -3, "", -1},
        {"NUL inside the counted length", std::string("Zm9v\0Zm9v", 9), -5, "foo", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[32];
        memset(out, '#', sizeof out);
        const int n = Decode64_2(out, sizeof out, c.input.data(), static_cast<int>(c.input.size()));
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(std::string(out, c.output.size()), c.output);
        EXPECT_EQ(out[c.output.size()], '#') << "nothing written past the decoded bytes";

        char out2[32];
        std::string text = c.input;  // Decode64 reads up to the NUL
        EXPECT_EQ(Decode64(out2, text.data(), sizeof out2), c.decode64_result);
        if (c.decode64_result >= 0) {
            EXPECT_EQ(std::string(out2), c.output.substr(0, static_cast<size_t>(c.decode64_result)));
        }
    }
}

TEST(Base64, DecodeCountsOnlyTheGivenLength) {
    // No terminator needed: only the first inlen characters are read.
    const char text[] = {'Z', 'm', '9', 'v', 'Y', 'm', 'F', 'y'};
    room_buffer out(8);
    EXPECT_EQ(Decode64_2(out.data.get(), out.size, text, 4), 3);
    EXPECT_EQ(out.bytes(3), "foo");
    EXPECT_EQ(Decode64_2(out.data.get(), out.size, text, 0), 0);
    EXPECT_EQ(Decode64_2(out.data.get(), out.size, text, -4), 0);
    EXPECT_EQ(Decode64_2(out.data.get(), out.size, nullptr, 0), 0);
}

TEST(Base64, DecodeStopsAtTheRoom) {
    // "foobar": six bytes. Every room short of it writes the bytes up to the limit only.
    const std::string input = "Zm9vYmFy";
    for (int room = -1; room <= 7; ++room) {
        SCOPED_TRACE(room);
        room_buffer out(room);
        const int n = Decode64_2(out.data.get(), room, input.data(), static_cast<int>(input.size()));
        const int fits = room < 0 ? 0 : room;
        if (fits >= 6) {
            EXPECT_EQ(n, 6);
            EXPECT_EQ(out.bytes(6), "foobar");
        } else {
            EXPECT_EQ(n, fits + 1);
            EXPECT_EQ(out.bytes(fits), std::string("foobar").substr(0, static_cast<size_t>(fits)));
        }
    }
}

TEST(Base64, Decode64NeedsRoomForTheTerminator) {
    char input[] = "Zm9v";  // 3 bytes
    for (int room = -1; room <= 5; ++room) {
        SCOPED_TRACE(room);
        room_buffer out(room);
        const int n = Decode64(out.data.get(), input, room);
        if (room >= 4) {
            EXPECT_EQ(n, 3);
            EXPECT_STREQ(out.data.get(), "foo");
        } else {
            EXPECT_EQ(n, -2);  // room 3: the bytes fit, the terminator does not
        }
    }
    char broken[] = "Zm9v\r\n";
    char out[16];
    EXPECT_EQ(Decode64(out, broken, sizeof out), -1);
}

TEST(Base64, EncodeStopsAtTheRoom) {
    // Two bytes give three characters and one "=", then a terminator when there is room.
    char input[] = "fo";
    for (int room = -1; room <= 6; ++room) {
        SCOPED_TRACE(room);
        room_buffer out(room);
        const int n = Encode64_2(out.data.get(), room, input, 2);
        const int fits = room < 0 ? 0 : room;
        if (fits >= 4) {
            EXPECT_EQ(n, 4);
            EXPECT_EQ(out.bytes(4), "Zm8=");
            if (fits >= 5) {
                EXPECT_EQ(out.data[4], '\0');
            }
        } else {
            EXPECT_EQ(n, fits + 1);
            // Characters up to the limit; the first one may be the initial terminator's place.
            EXPECT_EQ(out.bytes(fits), std::string("Zm8=").substr(0, static_cast<size_t>(fits)));
        }
    }
    // Several groups: the terminator follows each whole group that fits.
    char longer[] = "foobar";
    room_buffer out(6);
    EXPECT_EQ(Encode64_2(out.data.get(), out.size, longer, 6), 7);
    EXPECT_EQ(out.bytes(6), "Zm9vYm");
    room_buffer empty(1);
    EXPECT_EQ(Encode64_2(empty.data.get(), empty.size, longer, 0), 0);
    EXPECT_EQ(empty.data[0], '\0');
}

TEST(Base64, Encode64AlwaysTerminatesWithinTheRoom) {
    struct encode_case {
        const char *input;
        int room;
        const char *expected;
    };
    const encode_case cases[] = {
        {"foo", 5, "Zm9v"},  // exact fit with the terminator
        {"foo", 4, "Zm9"},   // four characters do not leave room for the terminator
        {"foobar", 6, "Zm9vY"},
        {"foob", 8, "Zm9vYg="},
        {"foob", 9, "Zm9vYg=="},
        {"f", 1, ""},
        {"", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " in " + std::to_string(c.room));
        room_buffer out(c.room);
        Encode64(out.data.get(), const_cast<char *>(c.input), c.room);
        EXPECT_STREQ(out.data.get(), c.expected);
    }
    // No room: nothing is written at all.
    char marker[1] = {'#'};
    Encode64(marker, const_cast<char *>("foo"), 0);
    EXPECT_EQ(marker[0], '#');
    Encode64_2(marker, 0, const_cast<char *>("foo"), 3);
    EXPECT_EQ(marker[0], '#');
}

}  // namespace
