// A client that plays an interleaved stream and then stops reading. At a camera's usual rates
// the kernel takes the media into a send buffer it grows for a minute or more, so the server's
// writes keep succeeding; the connection must still end, without a request or a failed write
// from the client's side, once its data has waited unacknowledged for 20 s.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "support/clip_fixture.h"
#include "support/net.h"
#include "support/rtsp_client.h"

namespace zmr_test {
namespace {

using namespace std::chrono;

class StalledReader : public clip_fixture {
protected:
    void SetUp() override {
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/live"));
    }
};

TEST_F(StalledReader, ConnectionEndsWhenItsDataWaitsUnacknowledged) {
    rtsp_client c;
    ASSERT_TRUE(c.connect(port));
    const int rcvbuf = 4096;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const std::string u = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    auto r = c.exchange("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
    r = c.exchange("SETUP " + u + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
    std::string id;
    mask_session(*r, &id);
    r = c.exchange("PLAY " + u + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
    ASSERT_TRUE(r && r->rfind("RTSP/1.0 200 OK", 0) == 0);
    const auto stalled = steady_clock::now();
    // From here on nothing is read.
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 0; }, seconds(35)))
        << "a client that stopped reading was still served after 35 s";
    EXPECT_GE(steady_clock::now() - stalled, seconds(15));
}

}  // namespace
}  // namespace zmr_test
