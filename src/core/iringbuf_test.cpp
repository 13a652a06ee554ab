// Unit tests of the byte ring buffer: each operation and flag, the wrap at the end of the
// storage, a randomized comparison against std::deque, and counters that cross 2^32.
#include "core/iringbuf.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// A ring over storage owned by the fixture object, filled with a marker byte so that
// bytes the ring never wrote are visible.
struct Ring {
    // A null buffer is passed for capacity 0 because irb_init accepts one only with size 0. The
    // ring keeps a bare pointer into storage, so the vector must not be resized, nor the object
    // copied, while rb is in use.
    explicit Ring(size_t capacity) : storage(capacity, '#') {
        EXPECT_EQ(irb_init(&rb, capacity ? storage.data() : nullptr, capacity), 0);
    }
    // Returns the bytes the ring accepted, which may be fewer than s holds. An empty string still
    // has a non-null data(), so a zero-byte write does not run into the null base check.
    size_t write(const std::string &s, int flags = 0) { return irb_write(&rb, s.data(), s.size(), flags); }
    // The buffer starts as n question marks and is cut to the count irb_read reports. With
    // IRB_NO_COPY the result would therefore be question marks, not ring content.
    std::string read(size_t n, int flags = 0, size_t *got = nullptr) {
        std::string out(n, '?');
        const size_t r = irb_read(&rb, out.data(), n, flags);
        if (got) *got = r;
        return out.substr(0, r);
    }
    // The raw storage in index order, not in FIFO order: bytes already read still show until they
    // are overwritten.
    std::string stored() const { return std::string(storage.begin(), storage.end()); }
    std::vector<char> storage;
    // Its buffer belongs to the vector above, so this ring must not be given to irb_free, which
    // would call free() on that memory.
    i_ring_buffer_t rb{};
};

// Counts up from first and starts over after 26 characters: pattern(28) ends in "zab". Different
// values of first keep two runs of bytes distinguishable in one ring.
std::string pattern(size_t n, char first = 'a') {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
    return s;
}

// irb_alloc cannot be asked for an impossible size under a sanitizer: its allocator aborts
// instead of returning null. Nor on a 32-bit target: the largest size that is not negative,
// 2 GB, may well be granted there (it is, under the emulator), so no size is sure to fail.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool huge_alloc_returns_null = false;
#else
constexpr bool huge_alloc_returns_null = sizeof(size_t) >= 8;
#endif

TEST(IRingBuffer, InitValidatesArguments) {
    char storage[4];
    struct Case {
        const char *name;
        bool null_ring;
        char *buffer;
        // The negative rows rely on the conversion to size_t: -1 becomes SIZE_MAX and -100 becomes
        // SIZE_MAX - 99, both with the top bit set, which is what irb_init tests.
        size_t size;
        int result;
        // The bufsize expected afterwards. It is 0 for the rejected rows too, because irb_init
        // zeroes the struct before it checks size and buffer.
        size_t capacity;
    } const cases[] = {
        {"null ring", true, storage, 4, -EINVAL, 0},
        {"negative size", false, storage, static_cast<size_t>(-1), -EINVAL, 0},
        {"int-negative size", false, storage, static_cast<size_t>(static_cast<int>(-100)), -EINVAL, 0},
        {"positive size, null buffer", false, nullptr, 4, -EINVAL, 0},
        {"size 0, null buffer", false, nullptr, 0, 0, 0},
        {"size 4", false, storage, 4, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        i_ring_buffer_t rb;
        // Junk values, so that the zeros checked below can only come from irb_init itself.
        rb.bufsize = 99;
        rb.rd_size = 7;
        rb.wr_size = 9;
        errno = 0;
        const int r = irb_init(c.null_ring ? nullptr : &rb, c.buffer, c.size);
        EXPECT_EQ(r, c.result);
        if (r != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
        // With a null ring the call never sees rb, which still holds the junk values.
        if (!c.null_ring) {
            EXPECT_EQ(rb.bufsize, c.capacity);
            EXPECT_EQ(rb.rd_size, 0u);
            EXPECT_EQ(rb.wr_size, 0u);
        }
    }
}

// Walks one ring struct through the refused sizes, a failed allocation, a successful one and the
// release. Reusing the struct is fine only because no failed call leaves storage in it: irb_alloc
// zeroes the struct without freeing, so a ring that owns storage must go through irb_free first.
TEST(IRingBuffer, AllocValidatesArgumentsAndOwnsStorage) {
    i_ring_buffer_t rb{};
    EXPECT_EQ(irb_alloc(nullptr, 16), -EINVAL);
    EXPECT_EQ(irb_alloc(&rb, 0), -EINVAL);
    EXPECT_EQ(irb_alloc(&rb, static_cast<size_t>(-8)), -EINVAL);
    if (huge_alloc_returns_null) {
        // SIZE_MAX / 2 is the largest size with a clear top bit, so it passes the argument check
        // and gets as far as malloc.
        EXPECT_EQ(irb_alloc(&rb, SIZE_MAX / 2), -ENOMEM);
        EXPECT_EQ(rb.buffer, nullptr);
    }

    ASSERT_EQ(irb_alloc(&rb, 10), 0);
    EXPECT_EQ(irb_get_free(&rb), 10u);
    EXPECT_EQ(irb_write(&rb, "0123456789", 10, 0), 10u);
    EXPECT_EQ(irb_get_used(&rb), 10u);
    irb_free(&rb);
    // irb_free zeroes the whole struct after releasing the storage, so the ten bytes still held
    // vanish with it: used becomes 0 - 0.
    EXPECT_EQ(rb.buffer, nullptr);
    EXPECT_EQ(rb.bufsize, 0u);
    EXPECT_EQ(irb_get_used(&rb), 0u);
    irb_free(nullptr);
}

TEST(IRingBuffer, NullRingIsRejectedByEveryOperation) {
    char b[4] = {};
    struct iovec v = {b, sizeof b};
    const struct {
        const char *name;
        // The lambdas hide the differing parameter lists, so one loop can check the return value
        // and errno for each of these operations.
        std::function<size_t()> call;
    } calls[] = {
        {"irb_write", [&] { return irb_write(nullptr, b, 4, 0); }},
        {"irb_write_iov", [&] { return irb_write_iov(nullptr, &v, 1, 0); }},
        {"irb_read", [&] { return irb_read(nullptr, b, 4, 0); }},
        {"irb_read_iov", [&] { return irb_read_iov(nullptr, &v, 1, 0); }},
        {"irb_preview", [&] { return irb_preview(nullptr, b, 4, 0); }},
        {"irb_pop_back", [&] { return irb_pop_back(nullptr, b, 4, 0); }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        // Cleared before each call, so an EINVAL left by the previous row cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(errno, EINVAL);
    }
    // These three accept a null ring quietly: they do nothing or return 0, and do not set errno.
    irb_vacuum(nullptr);
    EXPECT_EQ(irb_get_used(nullptr), 0u);
    EXPECT_EQ(irb_get_free(nullptr), 0u);
}

// Each row fills the ring with held bytes, then writes size more. With capacity 8 and 3 held there
// are 5 free: a write of 8 puts in 5, or none under IRB_ALL_OR_NOTHING, while a write of exactly 5
// succeeds with the flag as well.
TEST(IRingBuffer, WriteTakesWhatFitsOrNothing) {
    struct Case {
        const char *name;
        size_t capacity;
        size_t held;  // bytes already in the ring
        size_t size;
        int flags;
        size_t written;
    } const cases[] = {
        {"fills exactly", 8, 0, 8, 0, 8},
        {"full ring, partial", 8, 8, 1, 0, 0},
        {"full ring, all or nothing", 8, 8, 1, IRB_ALL_OR_NOTHING, 0},
        {"5 free, partial takes 5", 8, 3, 8, 0, 5},
        {"5 free, all or nothing takes none", 8, 3, 8, IRB_ALL_OR_NOTHING, 0},
        {"5 free, all or nothing that fits", 8, 3, 5, IRB_ALL_OR_NOTHING, 5},
        {"zero bytes", 8, 3, 0, 0, 0},
        {"capacity 0", 0, 0, 4, 0, 0},
        {"capacity 0, all or nothing", 0, 0, 4, IRB_ALL_OR_NOTHING, 0},
        {"capacity 0, zero bytes", 0, 0, 0, 0, 0},
        {"non-power-of-two capacity", 7, 2, 9, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(c.capacity);
        // Upper case for what was there and lower case for the new bytes, so the final read shows
        // both parts and their order, such as "ABCabcde" for 3 held and 5 written.
        const std::string first = pattern(c.held, 'A');
        ASSERT_EQ(r.write(first), c.held);
        const std::string data = pattern(c.size, 'a');
        EXPECT_EQ(r.write(data, c.flags), c.written);
        EXPECT_EQ(irb_get_used(&r.rb), c.held + c.written);
        EXPECT_EQ(irb_get_free(&r.rb), c.capacity - c.held - c.written);
        // Draining the ring proves that a cut write keeps the front of the data and leaves the
        // older bytes alone. For capacity 0 the read has length 0 and computes no ring position,
        // which would be a modulo by zero.
        EXPECT_EQ(r.read(c.capacity), first + data.substr(0, c.written));
    }
}

TEST(IRingBuffer, WriteWithNullBaseWritesNothing) {
    Ring r(8);
    errno = 0;
    EXPECT_EQ(irb_write(&r.rb, nullptr, 4, 0), 0u);
    EXPECT_EQ(errno, EINVAL);

    char a[3] = {'x', 'y', 'z'};
    // The bad vector comes second on purpose. irb_write_iov checks every base before it copies
    // anything, so the good first vector must not reach the ring either.
    struct iovec v[2] = {{a, 3}, {nullptr, 2}};
    errno = 0;
    EXPECT_EQ(irb_write_iov(&r.rb, v, 2, 0), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(irb_get_used(&r.rb), 0u);
}

TEST(IRingBuffer, ReadFlags) {
    struct Case {
        const char *name;
        size_t size;
        int flags;
        // The bytes taken or skipped, not the bytes copied: with IRB_NO_COPY the result is 3
        // although nothing lands in the buffer.
        size_t result;
        std::string copied;  // what lands in the caller's buffer
        size_t used_after;
    } const cases[] = {
        {"partial read", 3, 0, 3, "abc", 2},
        {"more than held, partial", 8, 0, 5, "abcde", 0},
        {"more than held, all or nothing", 8, IRB_ALL_OR_NOTHING, 0, "", 5},
        {"all or nothing that fits", 5, IRB_ALL_OR_NOTHING, 5, "abcde", 0},
        {"peek", 3, IRB_KEEP_COUNTER, 3, "abc", 5},
        {"skip", 3, IRB_NO_COPY, 3, "", 2},
        {"peek without copy", 3, IRB_KEEP_COUNTER | IRB_NO_COPY, 3, "", 5},
        {"peek, all or nothing, too much", 6, IRB_KEEP_COUNTER | IRB_ALL_OR_NOTHING, 0, "", 5},
        {"zero bytes", 0, 0, 0, "", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(8);
        ASSERT_EQ(r.write("abcde"), 5u);
        std::string out(8, '?');
        EXPECT_EQ(irb_read(&r.rb, out.data(), c.size, c.flags), c.result);
        EXPECT_EQ(out, c.copied + std::string(8 - c.copied.size(), '?'));
        EXPECT_EQ(irb_get_used(&r.rb), c.used_after);
        // What stays is the tail of what was written, in order.
        EXPECT_EQ(r.read(8), std::string("abcde").substr(5 - c.used_after));
    }
}

// A null buffer means something different for reading than for writing: irb_read moves the read
// counter past the bytes and skips only the copy, whereas irb_write refuses it with EINVAL.
TEST(IRingBuffer, PeekReturnsTheSameBytesTwiceAndNullBufferSkips) {
    Ring r(8);
    ASSERT_EQ(r.write("hello"), 5u);
    EXPECT_EQ(r.read(4, IRB_KEEP_COUNTER), "hell");
    EXPECT_EQ(r.read(4, IRB_KEEP_COUNTER), "hell");
    EXPECT_EQ(irb_read(&r.rb, nullptr, 2, 0), 2u);  // a null buffer consumes without copying
    EXPECT_EQ(r.read(8), "llo");
}

TEST(IRingBuffer, EmptyAndZeroCapacityRingsReadNothing) {
    // Both rings are empty, but capacity 0 is the harder case: a ring position is the counter
    // modulo the capacity, so each operation has to return or skip its copy before computing one.
    for (size_t capacity : {size_t{0}, size_t{8}}) {
        SCOPED_TRACE(capacity);
        Ring r(capacity);
        char b[4] = {'?', '?', '?', '?'};
        EXPECT_EQ(irb_read(&r.rb, b, 4, 0), 0u);
        EXPECT_EQ(irb_read(&r.rb, b, 4, IRB_KEEP_COUNTER), 0u);
        EXPECT_EQ(irb_preview(&r.rb, b, 4, 0), 0u);
        EXPECT_EQ(irb_pop_back(&r.rb, b, 4, 0), 0u);
        EXPECT_EQ(irb_get_used(&r.rb), 0u);
        EXPECT_EQ(irb_get_free(&r.rb), capacity);
        EXPECT_EQ(b[0], '?');
    }
}

TEST(IRingBuffer, WriteWrapsAtTheEndOfTheStorage) {
    Ring r(8);
    // After six bytes in and four out the write counter is 6 and the read counter 4. The next five
    // bytes start at index 6, so "vw" fills the last two places and "xyz" goes to 0 to 2. The old
    // D at index 3 survives in storage although it was read.
    ASSERT_EQ(r.write("ABCDEF"), 6u);
    ASSERT_EQ(r.read(4), "ABCD");
    ASSERT_EQ(r.write("vwxyz"), 5u);
    // Two bytes at the end of the storage, three at its start.
    EXPECT_EQ(r.stored(), "xyzDEFvw");
    // The counters are now 11 and 4, so 7 of 8 bytes are held.
    EXPECT_EQ(irb_get_free(&r.rb), 1u);
    size_t got = 0;
    EXPECT_EQ(r.read(7, 0, &got), "EFvwxyz");
    EXPECT_EQ(got, 7u);
}

// Popping 3 of "abcde" copies from counter 5 - 3 = 2, giving "cde", and lowers the write counter
// to 2, so "ab" remains. The bytes come out in written order, not reversed as from a stack.
TEST(IRingBuffer, PopBackTakesTheNewestBytesInWrittenOrder) {
    struct Case {
        const char *name;
        size_t size;
        int flags;
        size_t result;
        std::string copied;
        std::string left;  // what a full read gives afterwards
    } const cases[] = {
        {"three newest", 3, 0, 3, "cde", "ab"},
        {"more than held", 7, 0, 5, "abcde", ""},
        {"more than held, all or nothing", 7, IRB_ALL_OR_NOTHING, 0, "", "abcde"},
        {"keep counter", 2, IRB_KEEP_COUNTER, 2, "de", "abcde"},
        {"no copy", 2, IRB_NO_COPY, 2, "", "abc"},
        {"zero bytes", 0, 0, 0, "", "abcde"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(8);
        ASSERT_EQ(r.write("abcde"), 5u);
        std::string out(8, '?');
        EXPECT_EQ(irb_pop_back(&r.rb, out.data(), c.size, c.flags), c.result);
        EXPECT_EQ(out, c.copied + std::string(8 - c.copied.size(), '?'));
        EXPECT_EQ(r.read(8), c.left);
    }

    Ring r(8);
    ASSERT_EQ(r.write("abcde"), 5u);
    // As in irb_read, a null buffer suppresses the copy but the counter still moves.
    EXPECT_EQ(irb_pop_back(&r.rb, nullptr, 2, 0), 2u);  // a null buffer only removes
    EXPECT_EQ(r.read(8), "abc");
}

TEST(IRingBuffer, PopBackAcrossTheWrapKeepsOrder) {
    // Capacity 8 and 7: the newest bytes straddle the end of the storage.
    for (size_t capacity : {size_t{8}, size_t{7}}) {
        SCOPED_TRACE(capacity);
        Ring r(capacity);
        // Writing and reading capacity - 2 bytes leaves the ring empty with both counters two
        // places before the end of the storage.
        ASSERT_EQ(r.write(pattern(capacity - 2, 'A')), capacity - 2);
        ASSERT_EQ(r.read(capacity - 2).size(), capacity - 2);
        ASSERT_EQ(r.write("abcde"), 5u);  // 2 at the end of the storage, 3 at its start
        std::string out(4, '?');
        // For capacity 8 the write counter is 11, so the four newest bytes start at counter 7: "b"
        // from index 7, then "cde" from 0 to 2. The write counter falls back to 7, and "XYZ" must
        // then follow "a" across the same boundary.
        EXPECT_EQ(irb_pop_back(&r.rb, out.data(), 4, 0), 4u);
        EXPECT_EQ(out, "bcde");
        EXPECT_EQ(r.write("XYZ"), 3u);
        EXPECT_EQ(r.read(8), "aXYZ");
    }
}

TEST(IRingBuffer, PreviewCopiesFromAnOffsetWithoutConsuming) {
    struct Case {
        const char *name;
        size_t size;
        size_t offset;
        bool null_buffer;
        size_t result;
        std::string copied;
    } const cases[] = {
        {"offset 2, size 10", 10, 2, false, 3, "cde"},
        {"offset 0, size 2", 2, 0, false, 2, "ab"},
        {"offset 1, size 3 across the wrap", 3, 1, false, 3, "bcd"},
        {"offset equal to held", 4, 5, false, 0, ""},
        {"offset beyond held", 4, 6, false, 0, ""},
        {"size 0", 0, 1, false, 0, ""},
        {"null buffer", 4, 0, true, 0, ""},
    };
    // An offset beyond the held bytes needs its own early return in irb_preview, since held -
    // offset would wrap to a huge unsigned value. An offset equal to held gives 0 bytes by the
    // ordinary arithmetic.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(6);
        ASSERT_EQ(r.write("1234"), 4u);
        ASSERT_EQ(r.read(4), "1234");
        // Offset 1 with size 3 therefore starts at position 5 and copies one byte there and two
        // from the start of the storage.
        ASSERT_EQ(r.write("abcde"), 5u);  // positions 4, 5, 0, 1, 2
        std::string out(8, '?');
        EXPECT_EQ(irb_preview(&r.rb, c.null_buffer ? nullptr : out.data(), c.size, c.offset), c.result);
        EXPECT_EQ(out, c.copied + std::string(8 - c.copied.size(), '?'));
        EXPECT_EQ(irb_get_used(&r.rb), 5u);
        EXPECT_EQ(r.read(8), "abcde");
    }
}

// The oldest bytes in place: one region, or two across the end of the storage, cut to what is
// held; nothing is consumed.
TEST(IRingBuffer, PeekRegionsMapTheOldestBytesInPlace) {
    struct peek_case {
        size_t skip;     // bytes written and read first, moving the start
        size_t held;     // bytes then written
        size_t asked;
        // Expected region lengths in FIFO order; empty when nothing is held.
        std::vector<size_t> regions;
    };
    // In the row {5, 4, 4, {3, 1}} the data starts at index 5 of 8, so three bytes reach the end
    // and one sits at index 0. Asking for only 2 stays in one region. A skip of 8 brings the start
    // back to index 0, so 5 bytes need one region again.
    const peek_case cases[] = {
        {0, 6, 4, {4}}, {0, 6, 100, {6}}, {5, 4, 4, {3, 1}}, {5, 4, 2, {2}}, {8, 5, 5, {5}}, {3, 0, 4, {}},
    };
    for (const peek_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.skip << " " << c.held << " " << c.asked);
        Ring r(8);
        r.write(pattern(c.skip, 'A'));
        r.read(c.skip);
        const std::string data = pattern(c.held);
        r.write(data);
        iovec regions[2];
        // Starts at an impossible value, so the checks prove that irb_peek_regions sets it, also
        // when nothing is held.
        int count = -1;
        const size_t n = irb_peek_regions(&r.rb, c.asked, regions, &count);
        // Must stop the test on a mismatch, because the loop below indexes c.regions by count.
        ASSERT_EQ(static_cast<size_t>(count), c.regions.size());
        std::string seen;
        for (int k = 0; k < count; ++k) {
            EXPECT_EQ(regions[k].iov_len, c.regions[k]);
            seen.append(static_cast<const char *>(regions[k].iov_base), regions[k].iov_len);
        }
        EXPECT_EQ(n, seen.size());
        EXPECT_EQ(seen, data.substr(0, seen.size()));
        EXPECT_EQ(irb_get_used(&r.rb), c.held);
    }
    int count = -1;
    iovec regions[2];
    EXPECT_EQ(irb_peek_regions(nullptr, 4, regions, &count), 0u);
    // The count is zeroed before the other arguments are checked, so a caller looping over it
    // after a rejected call visits no region.
    EXPECT_EQ(count, 0);
}

TEST(IRingBuffer, WriteIovAppendsVectorsInOrderCutToTheRoom) {
    Ring r(8);
    char a[] = {'a', 'b', 'c'}, b[] = {'d', 'e', 'f'}, c[] = {'g', 'h', 'i'};
    struct iovec v[3] = {{a, 3}, {b, 3}, {c, 3}};
    // Nine bytes against a room of 8: the flag applies to the sum of the vectors, so not even the
    // first one is stored.
    EXPECT_EQ(irb_write_iov(&r.rb, v, 3, IRB_ALL_OR_NOTHING), 0u);
    EXPECT_EQ(irb_get_used(&r.rb), 0u);
    // Without the flag the cut falls inside the last vector, which contributes only "gh".
    EXPECT_EQ(irb_write_iov(&r.rb, v, 3, 0), 8u);
    EXPECT_EQ(r.read(8), "abcdefgh");
    // Now the write end sits at the end of the storage: the vectors wrap.
    EXPECT_EQ(irb_write_iov(&r.rb, v, 2, IRB_ALL_OR_NOTHING), 6u);
    EXPECT_EQ(r.read(8), "abcdef");
    EXPECT_EQ(irb_write_iov(&r.rb, v, 0, 0), 0u);
}

TEST(IRingBuffer, ReadIovLowersVectorLengthsToWhatWasCopied) {
    Ring r(8);
    ASSERT_EQ(r.write("12345"), 5u);
    ASSERT_EQ(r.read(5), "12345");
    ASSERT_EQ(r.write("abcdef"), 6u);  // wraps after "abc"

    char a[4] = {'?', '?', '?', '?'}, c[4] = {'?', '?', '?', '?'};
    struct iovec v[4] = {{a, 4}, {nullptr, 1}, {c, 4}, {a, 4}};
    // The vectors ask for 13 bytes and 6 are held, handed out front to back: 4, then 1 skipped by
    // the null base ("e"), then 1, then 0. The last vector reuses a, which keeps "abcd" because a
    // length of 0 copies nothing.
    EXPECT_EQ(irb_read_iov(&r.rb, v, 4, 0), 6u);
    EXPECT_EQ(v[0].iov_len, 4u);
    EXPECT_EQ(v[1].iov_len, 1u);  // a null base skips its bytes
    EXPECT_EQ(v[2].iov_len, 1u);
    EXPECT_EQ(v[3].iov_len, 0u);
    EXPECT_EQ(std::string(a, 4), "abcd");
    EXPECT_EQ(std::string(c, 4), "f???");
    EXPECT_EQ(irb_get_used(&r.rb), 0u);

    // All or nothing that cannot be met leaves the vectors as they were.
    ASSERT_EQ(r.write("xy"), 2u);
    struct iovec w[2] = {{a, 2}, {c, 2}};
    // The refusal comes before the loop that lowers the lengths, so the same vectors can be used
    // again unchanged.
    EXPECT_EQ(irb_read_iov(&r.rb, w, 2, IRB_ALL_OR_NOTHING), 0u);
    EXPECT_EQ(w[0].iov_len, 2u);
    EXPECT_EQ(w[1].iov_len, 2u);
    // A peek through vectors lowers the lengths too, but keeps the bytes.
    EXPECT_EQ(irb_read_iov(&r.rb, w, 2, IRB_KEEP_COUNTER), 2u);
    EXPECT_EQ(w[0].iov_len, 2u);
    EXPECT_EQ(w[1].iov_len, 0u);
    EXPECT_EQ(r.read(8), "xy");
}

TEST(IRingBuffer, VacuumEmptiesAndRestartsAtTheStorageStart) {
    Ring r(8);
    ASSERT_EQ(r.write("abcde"), 5u);
    ASSERT_EQ(r.read(3), "abc");
    // Only the counters are reset; the old bytes stay in the storage. Without the reset the next
    // write would go to index 5 instead of 0.
    irb_vacuum(&r.rb);
    EXPECT_EQ(r.rb.rd_size, 0u);
    EXPECT_EQ(r.rb.wr_size, 0u);
    EXPECT_EQ(irb_get_used(&r.rb), 0u);
    EXPECT_EQ(irb_get_free(&r.rb), 8u);
    ASSERT_EQ(r.write("XY"), 2u);
    EXPECT_EQ(r.stored().substr(0, 2), "XY");
    EXPECT_EQ(r.read(8), "XY");
}

// Counters are started just below 2^32: a 32-bit position (counter mod capacity) would jump at
// the wrap for a capacity that is not a power of two and overwrite bytes not yet read.
TEST(IRingBuffer, PositionsStayRightAcrossThe32BitWrap) {
    for (size_t capacity : {size_t{7}, size_t{8}, size_t{12}, size_t{1000}}) {
        SCOPED_TRACE(capacity);
        Ring r(capacity);
        // The first three bytes use counters below 2^32 and the fourth lands exactly on it. For
        // capacity 7 they go to indices 1, 2, 3 and then 4; a counter cut to 32 bits would
        // continue at 0.
        const uint64_t start = (uint64_t{1} << 32) - 3;
        // Equal counters mean an empty ring, so setting both fields directly stands in for having
        // streamed that many bytes.
        r.rb.rd_size = start;
        r.rb.wr_size = start;

        const std::string data = pattern(capacity, 'a');
        ASSERT_EQ(r.write(data), capacity);
        EXPECT_EQ(irb_get_used(&r.rb), capacity);
        EXPECT_EQ(irb_get_free(&r.rb), 0u);
        // Looks at the storage itself, since a write and a read sharing the same wrong position
        // could still agree with each other.
        for (size_t k = 0; k < capacity; ++k)
            ASSERT_EQ(r.storage[(start + k) % capacity], data[k]) << "byte " << k;

        std::string tail(3, '?');
        EXPECT_EQ(irb_preview(&r.rb, tail.data(), 3, capacity - 5), 3u);
        EXPECT_EQ(tail, data.substr(capacity - 5, 3));
        std::string newest(4, '?');
        // IRB_KEEP_COUNTER leaves the ring full, so the read below can still compare all of data.
        EXPECT_EQ(irb_pop_back(&r.rb, newest.data(), 4, IRB_KEEP_COUNTER), 4u);
        EXPECT_EQ(newest, data.substr(capacity - 4));

        EXPECT_EQ(r.read(capacity), data);
        EXPECT_EQ(r.rb.rd_size, start + capacity);
        // Keep streaming over the wrap in odd-sized pieces: FIFO order holds throughout.
        for (int round = 0; round < 5; ++round) {
            // A piece is just over half the capacity, so it fits the empty ring, and two of them
            // together go more than once around the storage.
            const std::string piece = pattern(capacity / 2 + 1, static_cast<char>('A' + round));
            ASSERT_EQ(r.write(piece), piece.size());
            ASSERT_EQ(r.read(piece.size()), piece);
        }
    }
}

// Random operations with random flags, checked against a std::deque of the bytes held.
TEST(IRingBuffer, BehavesLikeADequeUnderRandomOperations) {
    for (size_t capacity : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{10}, size_t{64}, size_t{100},
                            size_t{1021}}) {
        SCOPED_TRACE(capacity);
        // The seed depends only on the capacity, so a failing step comes up again on the next run
        // with the same standard library.
        std::mt19937 rng(static_cast<unsigned>(capacity) * 7919u + 1u);
        // Both ends are included: upto(7) yields each combination of the three flag bits, and
        // upto(4) selects one of five operations.
        auto upto = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
        Ring r(capacity);
        std::deque<char> model;
        // Each generated byte takes the next value, also those the ring then refuses, so
        // neighbouring bytes differ and a shift or a swap shows up.
        char next = 0;

        for (int step = 0; step < 20000; ++step) {
            SCOPED_TRACE(step);
            const int flags = static_cast<int>(upto(7));
            const size_t room = capacity - model.size();
            switch (upto(4)) {
            case 0: {  // write
                // Up to two bytes more than the capacity, so that requests too large for even an
                // empty ring occur. The read and pop sizes below are drawn the same way.
                std::string data(upto(capacity + 2), '\0');
                for (char &ch : data) ch = next++;
                const size_t expect = data.size() > room ? ((flags & IRB_ALL_OR_NOTHING) ? 0 : room)
                                                         : data.size();
                // Writes look only at IRB_ALL_OR_NOTHING; the other two flags may be set here and
                // must make no difference.
                ASSERT_EQ(r.write(data, flags), expect);
                model.insert(model.end(), data.begin(), data.begin() + static_cast<long>(expect));
                break;
            }
            case 1: {  // write through up to three vectors
                std::string parts[3];
                struct iovec v[3];
                const int count = static_cast<int>(upto(3));
                size_t sum = 0;
                for (int i = 0; i < count; ++i) {
                    parts[i].resize(upto(capacity / 2 + 1));
                    for (char &ch : parts[i]) ch = next++;
                    v[i] = {parts[i].data(), parts[i].size()};
                    sum += parts[i].size();
                }
                const size_t expect = sum > room ? ((flags & IRB_ALL_OR_NOTHING) ? 0 : room) : sum;
                ASSERT_EQ(irb_write_iov(&r.rb, v, count, flags), expect);
                // Vectors beyond count were never filled, so their strings are empty and the sum
                // is exactly what was offered, in order.
                const std::string all = parts[0] + parts[1] + parts[2];
                model.insert(model.end(), all.begin(), all.begin() + static_cast<long>(expect));
                break;
            }
            case 2: {  // read
                const size_t want = upto(capacity + 2);
                const size_t expect = want > model.size() ? ((flags & IRB_ALL_OR_NOTHING) ? 0 : model.size())
                                                          : want;
                std::string out(want, '?');
                ASSERT_EQ(irb_read(&r.rb, out.data(), want, flags), expect);
                // Without a copy the buffer still holds question marks, so only the returned count
                // can be checked. The bytes are nevertheless consumed, which is why the erase
                // below looks at IRB_KEEP_COUNTER alone.
                if (!(flags & IRB_NO_COPY)) {
                    ASSERT_EQ(out.substr(0, expect),
                              std::string(model.begin(), model.begin() + static_cast<long>(expect)));
                }
                if (!(flags & IRB_KEEP_COUNTER)) model.erase(model.begin(), model.begin() + static_cast<long>(expect));
                break;
            }
            case 3: {  // preview
                const size_t offset = upto(model.size() + 1);  // one past the end included
                const size_t want = upto(capacity + 1);
                // The offset is tested first because model.size() - offset is unsigned and would
                // wrap for the one offset past the end.
                const size_t expect = offset > model.size() ? 0 : std::min(want, model.size() - offset);
                std::string out(want + 1, '?');
                ASSERT_EQ(irb_preview(&r.rb, out.data(), want, offset), expect);
                if (expect > 0) {
                    ASSERT_EQ(out.substr(0, expect),
                              std::string(model.begin() + static_cast<long>(offset),
                                          model.begin() + static_cast<long>(offset + expect)));
                }
                break;
            }
            case 4: {  // pop back
                const size_t want = upto(capacity + 2);
                const size_t expect = want > model.size() ? ((flags & IRB_ALL_OR_NOTHING) ? 0 : model.size())
                                                          : want;
                std::string out(want, '?');
                ASSERT_EQ(irb_pop_back(&r.rb, out.data(), want, flags), expect);
                if (!(flags & IRB_NO_COPY)) {
                    ASSERT_EQ(out.substr(0, expect),
                              std::string(model.end() - static_cast<long>(expect), model.end()));
                }
                // A pop shortens the model at its back, where a read erases from the front.
                if (!(flags & IRB_KEEP_COUNTER)) model.erase(model.end() - static_cast<long>(expect), model.end());
                break;
            }
            }
            // Checked after every step, so a counter that drifts is reported at the operation that
            // caused it rather than at a later read.
            ASSERT_EQ(irb_get_used(&r.rb), model.size());
            ASSERT_EQ(irb_get_free(&r.rb), capacity - model.size());
        }
        // Drains what the random steps left and compares it whole, which also covers bytes no
        // earlier step happened to copy out.
        EXPECT_EQ(r.read(capacity), std::string(model.begin(), model.end()));
    }
}

}  // namespace
