// escape_string, vexo_inet_ntop, Random and its seed, the clock seam and the RAII owners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "clock.h"
#include "debug_utils.h"
#include "guards.h"
#include "rtsp_misc.h"
#include "support/emulation.h"
#include "support/process.h"

namespace {

struct escape_case {
    std::string input;
    int in_size;
    size_t size;
    const char *expected;
};

class EscapeString : public ::testing::TestWithParam<escape_case> {};

TEST_P(EscapeString, MakesPrintableText) {
    const escape_case &c = GetParam();
    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(escape_string(c.input.data(), c.in_size, buffer, c.size), buffer);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_LT(strlen(buffer), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    DebugUtils, EscapeString,
    ::testing::Values(escape_case{"a\r\n", 3, 64, "a\\r\\n"}, escape_case{std::string("\x01", 1), 1, 64, "\\001"},
                      escape_case{std::string("x\0y", 3), 3, 64, "x\\0y"},        // counted input keeps NULs
                      escape_case{std::string("x\0y", 3), 0, 64, "x"},            // uncounted ends at the NUL
                      escape_case{"tab\there", -1, 64, "tab\\there"},
                      escape_case{"\xff\x7f", 2, 64, "\\377\\177"},
                      escape_case{"abcdefghij", 10, 10, "abcdefgh"},  // stops with fewer than 3 bytes left
                      escape_case{"abcdefg\x01", 8, 10, "abcdefg\\0"},  // an escape that does not fit is cut
                      escape_case{"ab", 2, 2, ""}, escape_case{"", 0, 64, ""}));

TEST(DebugUtils, EscapeStringLeavesAZeroSizedBufferAlone) {
    char c = '#';
    EXPECT_EQ(escape_string("abc", 3, &c, 0), &c);
    EXPECT_EQ(c, '#');
}

struct log_escape_case {
    const char *name;
    std::string input;
    size_t size;  // of the output buffer
    const char *expected;
};

class LogEscape : public ::testing::TestWithParam<log_escape_case> {};

// Outside text on its way into a log line: nothing that could drive a terminal or end the
// line survives, UTF-8 text does, and an escape is never cut in half.
TEST_P(LogEscape, KeepsTextAndEscapesTheRest) {
    const log_escape_case &c = GetParam();
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(zm_log_escape(c.input.data(), c.input.size(), out, c.size), strlen(c.expected));
    EXPECT_STREQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    DebugUtils, LogEscape,
    ::testing::Values(
        log_escape_case{"printable", "GET /a?b=c%20d RTSP/1.0", 64, "GET /a?b=c%20d RTSP/1.0"},
        log_escape_case{"line_ends_and_backslash", "a\r\nb\tc\\", 64, "a\\r\\nb\\tc\\\\"},
        log_escape_case{"terminal_controls", "\x1b[31m\x07\x7f", 64, "\\x1B[31m\\x07\\x7F"},
        log_escape_case{"nul_counted", std::string("x\0y", 3), 64, "x\\x00y"},
        log_escape_case{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", 64,
                        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
        log_escape_case{"c1_csi", "\xc2\x9b" "2J", 64, "\\xC2\\x9B2J"},
        log_escape_case{"overlong_slash", "\xc0\xaf", 64, "\\xC0\\xAF"},
        log_escape_case{"surrogate", "\xed\xa0\x80", 64, "\\xED\\xA0\\x80"},
        log_escape_case{"above_u10ffff", "\xf4\x90\x80\x80", 64, "\\xF4\\x90\\x80\\x80"},
        log_escape_case{"truncated_sequence", "ok\xe2\x82", 64, "ok\\xE2\\x82"},
        log_escape_case{"lone_continuation", "\x80z", 64, "\\x80z"},
        log_escape_case{"escape_not_cut", "abcd\x01", 8, "abcd"},
        log_escape_case{"utf8_not_cut", "ab\xe2\x82\xac", 5, "ab"},
        log_escape_case{"one_byte_buffer", "abc", 1, ""}),
    [](const ::testing::TestParamInfo<log_escape_case> &p) { return p.param.name; });

struct ntop_case {
    int family;
    const char *address;  // parsed with inet_pton(family)
    size_t size;
    const char *expected;
};

class InetNtop : public ::testing::TestWithParam<ntop_case> {};

TEST_P(InetNtop, WritesMappedAddressesAsIpv4) {
    const ntop_case &c = GetParam();
    unsigned char addr[16] = {};
    ASSERT_EQ(inet_pton(c.family, c.address, addr), 1);
    char dst[64] = "untouched";
    EXPECT_EQ(vexo_inet_ntop(c.family, addr, dst, c.size), dst);
    EXPECT_STREQ(dst, c.expected);
}

INSTANTIATE_TEST_SUITE_P(RtspMisc, InetNtop,
                         ::testing::Values(ntop_case{AF_INET, "192.0.2.1", 16, "192.0.2.1"},
                                           ntop_case{AF_INET6, "::ffff:192.0.2.1", 64, "192.0.2.1"},
                                           ntop_case{AF_INET6, "::ffff:192.0.2.1", 16, "192.0.2.1"},
                                           ntop_case{AF_INET6, "::ffff:192.0.2.1", 8, "192.0.2"},
                                           ntop_case{AF_INET6, "2001:db8::1", 64, "2001:db8::1"},
                                           ntop_case{AF_INET6, "::1", 64, "::1"},
                                           ntop_case{AF_INET6, "::192.0.2.1", 64, "::192.0.2.1"}));

TEST(RtspMisc, OtherFamiliesLeaveTheTextAlone) {
    unsigned char addr[16] = {};
    char dst[16] = "untouched";
    EXPECT_EQ(vexo_inet_ntop(AF_UNIX, addr, dst, sizeof dst), dst);
    EXPECT_STREQ(dst, "untouched");
}

TEST(RtspMisc, RandomStaysInRangeAndVaries) {
    long first = Random();
    bool varied = false;
    for (int i = 0; i < 100; ++i) {
        long v = Random();
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 0x7fffffffL);
        varied = varied || v != first;
    }
    EXPECT_TRUE(varied);
}

// The library used to seed libc's process-wide generator with srandom() and draw from it:
// a host's own random() sequence changed as soon as the library handed out an identifier.
TEST(RtspMisc, HostRandomSequenceIsNotTouched) {
    constexpr int n = 16;
    srandom(20270103u);
    long expected[n];
    for (long &v : expected) v = random();
    srandom(20270103u);
    char token[17];
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(random(), expected[i]) << i;
        Random();
        rtsp_random64();
        rtsp_new_session_token(token, sizeof token);
    }
}

// Session identifiers carry 64 random bits (RFC 2326 3.4: at least eight octets, chosen
// randomly); they used to be 31-bit random() values. Every bit varies, and none repeats.
TEST(RtspMisc, SessionTokensAreDistinct64BitValues) {
    constexpr int n = 10000;
    std::set<std::string> seen;
    uint64_t any = 0;
    uint64_t all = ~uint64_t{0};
    for (int i = 0; i < n; ++i) {
        char token[17];
        rtsp_new_session_token(token, sizeof token);
        const std::string text(token);
        ASSERT_EQ(text.size(), 16u) << text;
        ASSERT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
        const uint64_t v = std::stoull(text, nullptr, 16);
        any |= v;
        all &= v;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(n));
    EXPECT_EQ(any, ~uint64_t{0}) << "bits that never were 1";
    EXPECT_EQ(all, uint64_t{0}) << "bits that never were 0";
}

// Prints the first number a fresh process draws; run on its own, in processes of its own, by
// the test below.
TEST(RtspMisc, DISABLED_FirstDrawOfAProcess) { printf("first draw %ld\n", Random()); }

// The generator used to be seeded with the time in seconds: processes started in the same
// second (two servers, or cameras booting without a clock) drew the same numbers, so they
// handed out the same session identifiers, SSRCs and UDP ports.
TEST(RtspMisc, ProcessesStartedTogetherDrawDifferentNumbers) {
    if (zmr_test::emulated()) GTEST_SKIP() << "the emulator does not start this program again by itself";
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';
    std::set<std::string> draws;
    constexpr int processes = 4;  // within a second or two: most share their second
    for (int i = 0; i < processes; ++i) {
        const zmr_test::process_result r = zmr_test::run_process(
            {self, "--gtest_also_run_disabled_tests", "--gtest_filter=RtspMisc.DISABLED_FirstDrawOfAProcess"}, 60);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const size_t at = r.output.find("first draw ");
        ASSERT_NE(at, std::string::npos) << r.output;
        draws.insert(r.output.substr(at, r.output.find('\n', at) - at));
    }
    EXPECT_EQ(draws.size(), static_cast<size_t>(processes));
}

time_t fixed_clock() { return 1234567; }

TEST(Clock, SourceCanBeReplacedAndRestored) {
    zm_set_clock(fixed_clock);
    EXPECT_EQ(zm_now(), 1234567);
    zm_set_clock(nullptr);
    time_t now = time(nullptr);
    EXPECT_LE(std::abs(static_cast<long>(zm_now() - now)), 2);
}

TEST(Guards, UniqueFdClosesOnDestructionUnlessReleased) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        zmr::unique_fd a(fds[0]);
        zmr::unique_fd b(fds[1]);
        zmr::unique_fd moved(std::move(b));
        EXPECT_EQ(b.get(), -1);
        EXPECT_EQ(moved.get(), fds[1]);
        EXPECT_EQ(a.release(), fds[0]);
    }
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);  // closed by its owner
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);  // released, still open
    zmr::unique_fd c(fds[0]);
    c.reset();
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
}

TEST(Guards, HandleRefAndCsGuard) {
    HANDLE ev = CreateEvent(nullptr, 1, 0, nullptr);
    ASSERT_NE(ev, nullptr);
    {
        zmr::handle_ref ref(ev);
        EXPECT_EQ(ref.get(), ev);
        zmr::handle_ref other(std::move(ref));
        EXPECT_FALSE(ref);
        EXPECT_TRUE(other);
    }  // freed here; ASan reports a leak otherwise

    CRITICAL_SECTION cs;
    ASSERT_EQ(InitializeCriticalSection(&cs), 0);
    {
        zmr::cs_guard guard(&cs);
        EXPECT_TRUE(guard.owns());
    }
    EXPECT_EQ(TryEnterCriticalSection(&cs), 1);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

}  // namespace
