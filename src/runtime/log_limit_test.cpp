// The per-peer log rate limit: its window, the "suppressed" line, and lines that pass through
// the thread's current limiter.
#include "runtime/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/errlog.h"
#include "support/log_capture.h"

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

}  // namespace
