// Preconfigured RTP sessions while the real server runs, and their end when it stops.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>

#include <string>

#include "core/rtp_sessions.h"
#include "rtp/rtp_init_session.h"
#include "runtime/guards.h"
#include "runtime/rtsp_misc.h"
#include "support/net.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

std::string name_of(const rtp_session_list_item_t *item) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    return item->session.name;
}

// The sessions run on a track owned by the test, which outlives their threads (the fixture's
// TearDown waits for them).
class PreconfSessionServer : public server_fixture {
protected:
    void SetUp() override {
        server_fixture::SetUp();
        media.track_name = "trackID=0";
        media.payload = 96;
        media.timescale = 90000;
    }
    rtp_media_t media{};
};

TEST_F(PreconfSessionServer, ServerStopClosesEveryPreconfiguredSessionAndEmptiesTheRegistry) {
    ASSERT_EQ(start({h264_channel("/live")}), 0);

    // A host-started session that plays and one as the first multicast SETUP makes it (not
    // playing). Should a port pair be taken, the sessions bind another one; the test does not
    // depend on the ports.
    const auto base = static_cast<uint16_t>(20000 + 2 * (Random() % 20000));
    const sockaddr_in6 host_dest = mapped_loopback(base);
    const sockaddr_in6 setup_dest = mapped_loopback(static_cast<uint16_t>(base + 2));
    int id = 0;
    ASSERT_EQ(rtp_start_session(&media, reinterpret_cast<const sockaddr_in *>(&host_dest), &id), 0);
    rtp_session_list_item_t *created = nullptr;
    ASSERT_EQ(rtp_init_session(&media, reinterpret_cast<const sockaddr_in *>(&setup_dest), 0, &created), 0);
    ASSERT_NE(created, nullptr);

    const std::string host_name = "trackID=0 to 127.0.0.1:" + std::to_string(base);
    const std::string setup_name = name_of(created);
    EXPECT_EQ(setup_name, "trackID=0 to 127.0.0.1:" + std::to_string(base + 2));
    EXPECT_TRUE(log->contains("RTP session '" + host_name + "' started"));

    stop();
    for (const std::string &name : {host_name, setup_name}) {
        const std::string closed = "RTP session '" + name + "': closed";
        EXPECT_TRUE(log->wait_for(closed, 3s)) << closed;
        EXPECT_EQ(log->count(closed), 1);
    }
    EXPECT_TRUE(wait_until(
        [] {
            zmr::sm4_guard lock(&rtp_sessions_sm4);
            return rtp_sessions == nullptr;
        },
        3s));
    EXPECT_EQ(rtp_stop_session(id), -EINVAL) << "the identity of an ended session names nothing";
}

}  // namespace
}  // namespace zmr_test
