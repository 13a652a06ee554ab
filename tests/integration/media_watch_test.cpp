// The media watch of playing connections, through the public API with the real server thread:
// when the host stops pushing frames, every playing session closes once its media has been
// still for more than five seconds, and not before, whatever its transport (a UDP connection
// sleeps until something is due rather than looking every half second).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/clip_fixture.h"
#include "support/rtsp_client.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

using namespace std::chrono;
using clock_type = steady_clock;

class MediaWatch : public clip_fixture {
protected:
    std::string request(const std::string &method, const std::string &path, int cseq, const std::string &headers = "") {
        return method + " " + url(path) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }
    static bool ok(const std::optional<std::string> &reply) {
        return reply.has_value() && reply->rfind("RTSP/1.0 200 OK", 0) == 0;
    }
    // DESCRIBE, SETUP of the video track with `transport` and PLAY on `c`.
    void play(rtsp_client &c, const std::string &transport) {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(ok(c.exchange(request("DESCRIBE", "/live", 1))));
        const auto setup = c.exchange(request("SETUP", "/live/trackID=0", 2, "Transport: " + transport + "\r\n"));
        ASSERT_TRUE(ok(setup)) << setup.value_or("no reply");
        std::string id;
        mask_session(*setup, &id);
        ASSERT_TRUE(ok(c.exchange(request("PLAY", "/live", 3, "Session: " + id + "\r\n"))));
    }
};

TEST_F(MediaWatch, PlayingSessionsCloseAfterMoreThanFiveSecondsWithoutFrames) {
    ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    udp_pair sink;
    ASSERT_TRUE(sink.ok());
    rtsp_client over_udp, interleaved;
    ASSERT_NO_FATAL_FAILURE(play(over_udp, "RTP/AVP;unicast;client_port=" + std::to_string(sink.rtp_port()) + "-" +
                                               std::to_string(sink.rtcp_port())));
    ASSERT_NO_FATAL_FAILURE(play(interleaved, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    ASSERT_TRUE(sink.rtp(3s)) << "no media over UDP";
    // Longer than a sender report's interval, so that the UDP connection has slept through
    // the moments it would have looked at before.
    EXPECT_TRUE(over_udp.silent_for(6s)) << "a flowing stream was closed";

    pusher_->stop();
    const auto stopped = clock_type::now();
    EXPECT_TRUE(over_udp.closed_within(9s));
    const auto udp_closed = clock_type::now() - stopped;
    EXPECT_TRUE(interleaved.closed_within(9s - duration_cast<milliseconds>(clock_type::now() - stopped)));
    const auto interleaved_closed = clock_type::now() - stopped;
    for (const auto closed : {udp_closed, interleaved_closed}) {
        EXPECT_GE(duration_cast<milliseconds>(closed).count(), 4900);
        EXPECT_LE(duration_cast<milliseconds>(closed).count(), 8000);
    }
    EXPECT_EQ(log->count("no input data for 5 seconds; session closed"), 2) << log->text();
}

}  // namespace
}  // namespace zmr_test
