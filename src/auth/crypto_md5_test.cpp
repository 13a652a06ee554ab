// MD5: the RFC 1321 test suite, messages around the padding boundary, a multi-block message,
// and the same digests when the message is appended in pieces of every size.
#include "auth/crypto_md5.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Digests are checked as hexadecimal text by two routes: one call over the whole message, and a
// context started once, fed slices and finished. The table of known digests drives both routes in
// the first two tests. The later tests use inputs the table lacks, and some drive a context by
// hand to control the order of start, append and finish.
std::string hex(const uint8_t digest[CRYPTO_MD5_DIGEST_SIZE]) {
    std::string out;
    // Room for two digits and the NUL that snprintf adds; the zero-padded format keeps a byte such
    // as 0x0a two characters wide.
    char two[3];
    for (int i = 0; i < CRYPTO_MD5_DIGEST_SIZE; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

std::string md5_simple(const std::string &message) {
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_simple(digest, message.data(), message.size());
    return hex(digest);
}

// Appends `message` in pieces whose sizes cycle through `sizes`.
std::string md5_pieces(const std::string &message, const std::vector<size_t> &sizes) {
    // `sizes` must hold at least one entry, since its size is a divisor, and not only zeros, or
    // `at` would never advance. An empty message makes no append at all, so finish follows start
    // directly.
    crypto_md5_ctx ctx;
    crypto_md5_start(&ctx);
    size_t at = 0;
    for (size_t i = 0; at < message.size(); ++i) {
        // Caps the last piece at what is left: 65 bytes with sizes {64, 63} go in as 64 and then
        // 1.
        const size_t n = std::min(sizes[i % sizes.size()], message.size() - at);
        crypto_md5_append(&ctx, message.data() + at, n);
        at += n;
    }
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_finish(&ctx, digest);
    return hex(digest);
}

struct golden {
    std::string message;
    const char *digest;
};

// Built on the first call and kept for the whole run, so the returned reference stays valid for
// each caller.
const std::vector<golden> &goldens() {
    static const std::vector<golden> table = {
        // RFC 1321, appendix A.5.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Around the padding boundary: 55 bytes still take the length in the same block,
        // 56 to 63 need a second one, 64 fill a block exactly.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    };
    return table;
}

TEST(CryptoMd5, GoldenDigestsInOneCall) {
    for (const auto &g : goldens()) {
        SCOPED_TRACE(g.message.size());
        EXPECT_EQ(md5_simple(g.message), g.digest) << g.message;
    }
}

TEST(CryptoMd5, PiecesOfEverySizeGiveTheSameDigest) {
    for (const auto &g : goldens()) {
        SCOPED_TRACE(g.message);
        // Ends with the piece as long as the message. For the empty message this loop does not
        // run, and only the uneven list below covers it.
        for (size_t piece = 1; piece <= g.message.size(); ++piece)
            ASSERT_EQ(md5_pieces(g.message, {piece}), g.digest) << "pieces of " << piece;
        // Uneven pieces cross the block boundary at every offset.
        ASSERT_EQ(md5_pieces(g.message, {1, 2, 3, 5, 7, 11, 13, 17, 64, 63}), g.digest);
    }
}

TEST(CryptoMd5, EmptyAppendsChangeNothing) {
    crypto_md5_ctx ctx;
    crypto_md5_start(&ctx);
    // A size of 0 returns before the pointer is used, so null is allowed here; the digest below is
    // that of "abc".
    crypto_md5_append(&ctx, nullptr, 0);
    crypto_md5_append(&ctx, "ab", 2);
    crypto_md5_append(&ctx, "", 0);
    crypto_md5_append(&ctx, "c", 1);
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_finish(&ctx, digest);
    EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptoMd5, MillionCharactersInPieces) {
    const std::string message(1000000, 'a');
    const char *expected = "7707d6ae4e027c70eea2a935c2296f21";
    EXPECT_EQ(md5_simple(message), expected);
    // 997 is 15 * 64 + 37, so the fill level of the block buffer shifts by 37 bytes from one
    // append to the next.
    EXPECT_EQ(md5_pieces(message, {997}), expected);
    // The large piece is 1024 whole blocks and bypasses the buffer. The single byte is then
    // buffered, and 4095 bytes complete that block with 63 and leave exactly 63 whole blocks.
    EXPECT_EQ(md5_pieces(message, {64 * 1024, 1, 4095}), expected);
}

// 512 MiB and one byte: the bit count passes 2^32, so its high word must take the carry.
TEST(CryptoMd5, LengthBeyondFourGigabitsCarriesIntoTheHighWord) {
    const std::vector<uint8_t> chunk(1u << 20, 0);
    crypto_md5_ctx ctx;
    crypto_md5_start(&ctx);
    for (int i = 0; i < 512; ++i) crypto_md5_append(&ctx, chunk.data(), chunk.size());
    // 512 chunks of 2^20 bytes are 2^29 bytes or 2^32 bits, so the last append wraps the low word
    // to 0 and carries 1 into the high word.
    EXPECT_EQ(ctx.bits[0], 0u);
    EXPECT_EQ(ctx.bits[1], 1u);
    const uint8_t one = 1;
    // One more byte makes the low word 8, so both length words are nonzero when finish writes them
    // into the padding.
    crypto_md5_append(&ctx, &one, 1);
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_finish(&ctx, digest);
    EXPECT_EQ(hex(digest), "9932b6f331cd5232c4b73f8ffba768b2");
}

TEST(CryptoMd5, ContextCanBeStartedAgain) {
    crypto_md5_ctx ctx;
    crypto_md5_start(&ctx);
    crypto_md5_append(&ctx, "something else", 14);
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    crypto_md5_finish(&ctx, digest);
    // Finish leaves the state and bit count of the old message in place. Start resets both; the
    // stale bytes in the block buffer do no harm, because a count of 0 marks it as empty.
    crypto_md5_start(&ctx);
    crypto_md5_append(&ctx, "message digest", 14);
    crypto_md5_finish(&ctx, digest);
    EXPECT_EQ(hex(digest), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
