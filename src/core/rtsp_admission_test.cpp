// The failed-authentication table per client address: the delay schedule, one host per
// address whatever its family, and the bound on the table.
#include "core/rtsp_admission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

sockaddr_in v4(const std::string &text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const std::string &text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
    return a;
}

const sockaddr *sa(const sockaddr_in &a) { return reinterpret_cast<const sockaddr *>(&a); }
const sockaddr *sa(const sockaddr_in6 &a) { return reinterpret_cast<const sockaddr *>(&a); }

class AuthFailureTable : public ::testing::Test {
protected:
    void SetUp() override {
        rtsp_auth_failures_clear();
        rtsp_set_auth_delay_max_ms(RTSP_AUTH_DELAY_MAX_MS_DEFAULT);
    }
    void TearDown() override { rtsp_auth_failures_clear(); }
};

// The delay before each failure's reply: none for the first five, then 1 s doubling up to the
// bound.
TEST_F(AuthFailureTable, DelayGrowsAfterFiveFailuresUpToItsBound) {
    const sockaddr_in guesser = v4("192.0.2.7");
    const unsigned int expected[] = {0, 0, 0, 0, 0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (unsigned int i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        unsigned int failures = 0;
        EXPECT_EQ(rtsp_auth_failure_delay_ms(sa(guesser), &failures), expected[i]) << "failure " << i + 1;
        EXPECT_EQ(failures, i + 1);
    }
    rtsp_set_auth_delay_max_ms(0);
    EXPECT_EQ(rtsp_auth_failure_delay_ms(sa(guesser), nullptr), 0u);
}

// IPv4 and its IPv4-mapped IPv6 form are one host; another address starts at no failure.
TEST_F(AuthFailureTable, CountsPerHostWhateverTheFamily) {
    for (int i = 0; i < 5; ++i) rtsp_auth_failure_delay_ms(sa(v4("192.0.2.7")), nullptr);
    EXPECT_EQ(rtsp_auth_failure_delay_ms(sa(v6("::ffff:192.0.2.7")), nullptr), 1000u);
    unsigned int failures = 0;
    EXPECT_EQ(rtsp_auth_failure_delay_ms(sa(v4("192.0.2.8")), &failures), 0u);
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(rtsp_same_host(sa(v4("10.0.0.1")), sa(v6("::ffff:10.0.0.1"))));
    EXPECT_FALSE(rtsp_same_host(sa(v6("2001:db8::1")), sa(v6("2001:db8::2"))));
}

// The table is bounded: a full table forgets the address whose last failure is oldest.
TEST_F(AuthFailureTable, FullTableForgetsTheOldestAddress) {
    const sockaddr_in6 first = v6("2001:db8::1");
    const sockaddr_in6 recent = v6("2001:db8::2");
    for (int i = 0; i < 5; ++i) rtsp_auth_failure_delay_ms(sa(first), nullptr);
    for (int i = 0; i < 5; ++i) rtsp_auth_failure_delay_ms(sa(recent), nullptr);
    for (unsigned int i = 0; i < RTSP_AUTH_TABLE_SIZE - 2; ++i) {
        rtsp_auth_failure_delay_ms(sa(recent), nullptr);  // stays the most recent
        rtsp_auth_failure_delay_ms(sa(v4("198.51.100." + std::to_string(i % 250))), nullptr);
    }
    // 2 + 250 addresses so far; four more fill the table, and a fifth pushes `first` out.
    for (int i = 0; i < 5; ++i) rtsp_auth_failure_delay_ms(sa(v4("203.0.113." + std::to_string(i))), nullptr);
    unsigned int failures = 0;
    rtsp_auth_failure_delay_ms(sa(recent), &failures);
    EXPECT_GT(failures, 5u) << "a recent address was forgotten";
    rtsp_auth_failure_delay_ms(sa(first), &failures);
    EXPECT_EQ(failures, 1u) << "the oldest address was kept";
}

}  // namespace
