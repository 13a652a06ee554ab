// The channel's session count as the host hears it while clients come and go at once: each
// report carries the count it was made with and the reports arrive in that order, so once
// the clients are gone the last report says 0, the channel's count says 0, and a change that
// does not wait goes ahead.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/rtp_sessions.h"
#include "core/zmr_rtsp_srv_int.h"
#include "runtime/guards.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

using clock_type = std::chrono::steady_clock;

// The host's callback: a host that does a little work per report (logging, a message to
// another task) takes a varying while; the count it keeps is the one it was told last.
std::mutex reports_mutex;
int last_reported = -1;
int reports = 0;
void slow_host_report(const int ch, int n_session, void *) {
    if (ch != 0) return;
    thread_local std::minstd_rand rng(std::hash<std::thread::id>()(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    std::lock_guard<std::mutex> lock(reports_mutex);
    last_reported = n_session;
    ++reports;
}

bool registry_empty() {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    return rtp_sessions == nullptr;
}

class SessionCountOrder : public server_fixture {};

// Used to go wrong: the count was made under the registry lock and reported after it, so a
// report of 1 made before the last session ended could arrive after the report of 0.
TEST_F(SessionCountOrder, LastReportAfterClientsLeftTogetherIsZero) {
    {
        std::lock_guard<std::mutex> lock(reports_mutex);
        last_reported = -1;
        reports = 0;
    }
    params.session_list_changed = slow_host_report;
    ASSERT_EQ(start({h264_channel("/live")}, 64), 0);
    const std::string u = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";

    // Rounds: eight clients set up a session each, then all leave at the same moment.
    constexpr int per_round = 8;
    const auto end = clock_type::now() + 3s;
    for (int round = 0; clock_type::now() < end || round < 3; ++round) {
        std::vector<std::unique_ptr<rtsp_client>> clients;
        for (int i = 0; i < per_round; ++i) {
            clients.push_back(std::make_unique<rtsp_client>());
            rtsp_client &c = *clients.back();
            ASSERT_TRUE(c.connect(port));
            const auto d = c.exchange("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
            ASSERT_TRUE(d && d->rfind("RTSP/1.0 200 OK", 0) == 0) << d.value_or("no DESCRIBE reply");
            const std::string ports = std::to_string(40000 + 2 * i) + "-" + std::to_string(40001 + 2 * i);
            const auto s = c.exchange("SETUP " + u + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                                      ports + "\r\n\r\n");
            ASSERT_TRUE(s && s->rfind("RTSP/1.0 200 OK", 0) == 0) << s.value_or("no SETUP reply");
        }
        std::atomic<int> ready{0};
        std::vector<std::thread> leaving;
        for (int i = 0; i < per_round; ++i)
            leaving.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < per_round) {
                }
                clients[i]->close();
            });
        for (std::thread &t : leaving) t.join();

        ASSERT_TRUE(wait_until([] { return registry_empty(); }, 10s));
        // A connection has made its report by the time it leaves the list of sessions.
        ASSERT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 10s));
        int last;
        int count;
        {
            std::lock_guard<std::mutex> lock(reports_mutex);
            last = last_reported;
            count = reports;
        }
        ASSERT_EQ(last, 0) << "round " << round << ", after " << count << " reports";
        ASSERT_EQ(__atomic_load_n(&zmr_url_data[0].common.n_session, __ATOMIC_RELAXED), 0) << "round " << round;
    }
    zmr_rtsp_ch_params_t again = h264_channel("/live");
    EXPECT_EQ(zmr_change_ch_params(0, &again, 0, 0), 0) << "errno " << errno;
}

}  // namespace
}  // namespace zmr_test
