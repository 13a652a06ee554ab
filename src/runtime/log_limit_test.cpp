// The per-peer log rate limit: its window, the "suppressed" line, and lines that pass through
// the thread's current limiter.
#include "runtime/log_limit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errlog.h"
#include "support/log_capture.h"
#include "support/net.h"

namespace {

TEST(LogLimit, WindowLetsTenLinesThroughThenCountsTheRest) {
    zm_log_limit_t limit;
    zm_log_limit_init(&limit, "RTSP session 7");
    struct step {
        uint32_t now_ms;
        int priority;
        int allowed;
        unsigned int report;
        int report_priority;
    };
    std::vector<step> steps;
    // Starts at a time just below the 32-bit wrap: windows are measured across it.
    const uint32_t t0 = 0xFFFFFF00u;
    for (int i = 0; i < 10; ++i) steps.push_back({t0 + static_cast<uint32_t>(i), 7, 1, 0, 7});
    steps.push_back({t0 + 20, 7, 0, 0, 7});
    steps.push_back({t0 + 30, 3, 0, 0, 3});
    steps.push_back({t0 + 999, 7, 0, 0, 7});
    // A new window: the first line goes out behind the account of the three held back, whose
    // most urgent priority was 3.
    steps.push_back({t0 + 1000, 7, 1, 3, 3});
    steps.push_back({t0 + 1001, 7, 1, 0, 7});
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        unsigned int report = 99;
        int report_priority = -1;
        EXPECT_EQ(zm_log_limit_take(&limit, steps[i].now_ms, steps[i].priority, &report, &report_priority),
                  steps[i].allowed);
        EXPECT_EQ(report, steps[i].report);
        if (report > 0) {
            EXPECT_EQ(report_priority, steps[i].report_priority);
        }
    }
}

TEST(LogLimit, LinesOfAThreadPassThroughItsCurrentLimiter) {
    zmr_test::log_capture log;
    zm_log_limit_t limit;
    zm_log_limit_init(&limit, "RTSP session 42");
    {
        zmr::log_limit_scope scope(&limit);
        EXPECT_EQ(zm_log_limit_current(), &limit);
        for (int i = 0; i < 100; ++i) __log_error(nullptr, "hostile packet %d", i);
        // Lines the level filter drops do not count.
        for (int i = 0; i < 100; ++i) __log_debug(nullptr, 5, "filtered %d", i);
    }
    EXPECT_EQ(zm_log_limit_current(), nullptr);
    __log_info(nullptr, "outside the scope");
    EXPECT_EQ(log.count("hostile packet"), 10);
    EXPECT_EQ(log.count("filtered"), 0);
    EXPECT_TRUE(log.contains("outside the scope"));
    EXPECT_FALSE(log.contains("suppressed"));
    zm_log_limit_flush(&limit);
    EXPECT_TRUE(log.contains("<3> RTSP session 42: 90 similar lines suppressed")) << log.text();
    zm_log_limit_flush(&limit);
    EXPECT_EQ(log.count("similar lines suppressed"), 1);
}

sockaddr_in v4(const char *text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// A client that reconnects gets a fresh connection limiter every time, so the lines of one
// address are limited once more, whatever its port: a burst, then a steady rate, with the
// account of what was held back. Other addresses keep their own budget, and debug lines
// (off by default) pass.
TEST(LogLimit, LinesOfOneAddressShareABurstAndARate) {
    zmr_test::log_capture log;
    zm_log_sources_flush(1);
    const sockaddr_in flooder_a = v4("192.0.2.7", 1000);
    const sockaddr_in flooder_b = v4("192.0.2.7", 2000);  // the same host, another connection
    const sockaddr_in other = v4("198.51.100.1", 1000);
    sockaddr_in6 other6{};
    other6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:198.51.100.1", &other6.sin6_addr);  // the same host, mapped
    {
        const zmr::log_limit_scope scope(nullptr, &flooder_a);
        for (int i = 0; i < 30; ++i) __log_info(nullptr, "flood line %d", i);
    }
    {
        const zmr::log_limit_scope scope(nullptr, &flooder_b);
        for (int i = 30; i < 200; ++i) __log_warning(nullptr, "flood line %d", i);
        for (int i = 0; i < 50; ++i) __log_debug(nullptr, 0, "debug line %d", i);
    }
    {
        const zmr::log_limit_scope scope(nullptr, &other);
        for (int i = 0; i < 20; ++i) __log_info(nullptr, "neighbour line %d", i);
    }
    {
        const zmr::log_limit_scope scope(nullptr, &other6);
        for (int i = 20; i < 40; ++i) __log_info(nullptr, "neighbour line %d", i);
    }
    const int flood_lines = log.count("flood line");
    EXPECT_GE(flood_lines, static_cast<int>(ZM_LOG_SOURCE_BURST));
    EXPECT_LE(flood_lines, static_cast<int>(ZM_LOG_SOURCE_BURST) + 2) << "only the burst, and what refilled meanwhile";
    EXPECT_EQ(log.count("debug line"), 50);
    EXPECT_EQ(log.count("neighbour line"), 40);
    EXPECT_FALSE(log.contains("suppressed"));
    // The flooder's account comes once its window has passed, in the most urgent priority it
    // held back.
    EXPECT_TRUE(zmr_test::wait_until(
        [&] {
            zm_log_sources_flush(0);
            return log.contains("<4> client 192.0.2.7: ");
        },
        std::chrono::seconds(5)))
        << log.text();
    EXPECT_TRUE(log.contains(": " + std::to_string(200 - flood_lines) + " similar lines suppressed")) << log.text();
    // The bucket refills: a line gets through again within a fraction of a second.
    EXPECT_TRUE(zmr_test::wait_until(
        [&] {
            const zmr::log_limit_scope scope(nullptr, &flooder_a);
            __log_info(nullptr, "later line");
            return log.contains("later line");
        },
        std::chrono::seconds(2)));
    zm_log_sources_flush(1);
}

// Many threads logging for one address at once, as connection threads do for datagrams that
// one sprayer sends to many sessions' ports. Each reads the clock before it takes the table's
// lock, so one with an earlier reading may come second: that reading used to count as an
// interval of almost 50 days and fill the bucket again, and about one line in twenty got
// through instead of ten a second.
TEST(LogLimit, ManyThreadsOfOneAddressShareItsRate) {
    zmr_test::log_capture log;
    zm_log_sources_flush(1);
    const sockaddr_in sprayer = v4("192.0.2.9", 4000);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            const zmr::log_limit_scope scope(nullptr, &sprayer);
            while (!stop.load()) __log_info(nullptr, "sprayed line");
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread &t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double bound = ZM_LOG_SOURCE_BURST + ZM_LOG_SOURCE_LINES * (seconds + 0.5);
    EXPECT_LE(log.count("sprayed line"), bound) << "in " << seconds << " s";
    zm_log_sources_flush(1);
}

}  // namespace
