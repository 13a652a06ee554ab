/*
 * Drives the clock reference of one track record with made-up times, so no real clock or waiting
 * is involved.
 */
#include "rtp/rtp_clock.h"

#include <gtest/gtest.h>

namespace {

TEST(RtpClock, TellsTheRtpTimeOfALaterMoment) {
    // Zeroed, so the reference counter is 0, which readers take as no frame.
    rtp_media_t media{};
    media.timescale = 90000;
    uint32_t at = 0;
    EXPECT_FALSE(rtp_clock_at(&media, 1000, &at)) << "no frame yet";
    EXPECT_FALSE(rtp_clock_fresh(&media, 1000, 1000));

    struct clock_case {
        uint32_t timescale;
        uint32_t frame_time;
        uint32_t frame_ms;
        uint32_t now_ms;
        uint32_t expected;
    };
    // Expected is frame_time plus elapsed ms * timescale / 1000: 40 ms at 90000 gives 3600; from
    // 0xffffffff to 9 is 10 ms, giving 900.
    const clock_case cases[] = {
        {90000, 1000, 5000, 5040, 1000 + 3600},
        {8000, 0xfffffff0u, 100, 101, 0xfffffff0u + 8},     // the RTP time wraps
        {90000, 7, 0xffffffffu, 9, 7 + 900},               // the millisecond clock wraps
        {16000, 500, 2000, 2000, 500},
    };
    for (const clock_case &c : cases) {
        media.timescale = c.timescale;
        rtp_clock_note(&media, c.frame_time, c.frame_ms);
        ASSERT_TRUE(rtp_clock_at(&media, c.now_ms, &at));
        EXPECT_EQ(at, c.expected) << c.timescale << " " << c.frame_time;
        EXPECT_TRUE(rtp_clock_fresh(&media, c.now_ms, 1000));
        // Ages here run from 2000 to 2040 ms, past the 1000 limit.
        EXPECT_FALSE(rtp_clock_fresh(&media, c.now_ms + 2000, 1000));
    }
}

}  // namespace
