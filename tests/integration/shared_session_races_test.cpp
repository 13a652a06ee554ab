// Races around a track's shared multicast session and the channel's records, driven on
// purpose: viewers that report on it over their RTSP connection, first SETUPs that arrive
// together, viewers that leave together, and a reconfiguration that rewrites the track's
// destination while SETUPs read it. The server runs in this process's own namespace: none of
// these viewers plays, so the session never sends to the group.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "net/socket.h"
#include "rtcp/rtcp_tools.h"
#include "runtime/guards.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char *group_a = "239.255.71.1";
constexpr const char *group_b = "239.255.72.2";

// An even UDP port P with P and P + 1 free a moment ago; 0 when none was found.
uint16_t free_even_udp_port() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        zmr::unique_fd probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        socklen_t len = sizeof a;
        if (!probe || bind(probe.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(probe.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return 0;
        const uint16_t p = static_cast<uint16_t>(ntohs(a.sin6_port) & ~1u);
        probe.reset();
        bool free_pair = p != 0 && p != 0xfffe;
        for (uint16_t q = p; free_pair && q <= p + 1; ++q) {
            zmr::unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in6 b{};
            b.sin6_family = AF_INET6;
            b.sin6_port = htons(q);
            free_pair = fd && bind(fd.get(), reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
        }
        if (free_pair) return p;
    }
    return 0;
}

std::vector<const rtp_session_list_item_t *> multicast_sessions() {
    std::vector<const rtp_session_list_item_t *> found;
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (isMulticast(&p->session.rtp_endpoint) == 1) found.push_back(p);
    return found;
}

bool registry_empty() {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    return rtp_sessions == nullptr;
}

void put32(std::string &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
}

// An interleaved frame on channel 1, the RTCP channel of the connection's first session:
// an empty receiver report from `ssrc`, and a BYE of it when `bye`.
std::string report_frame(uint32_t ssrc, bool bye) {
    std::string rtcp("\x80\xC9\x00\x01", 4);  // RR, no blocks, one word behind the header
    put32(rtcp, ssrc);
    if (bye) {
        rtcp += std::string("\x81\xCB\x00\x01", 4);  // BYE of one SSRC
        put32(rtcp, ssrc);
    }
    std::string frame("$\x01", 2);
    frame += static_cast<char>(rtcp.size() >> 8);
    frame += static_cast<char>(rtcp.size() & 0xFF);
    return frame + rtcp;
}

// The RTCP clock, moved on by a stepping thread: members that reported or said BYE expire
// (after 15 s and 5 s) within milliseconds of real time.
std::atomic<long> clock_offset_seconds{0};
void stepped_clock(struct timeval *tv) {
    gettimeofday(tv, nullptr);
    tv->tv_sec += static_cast<time_t>(clock_offset_seconds.load(std::memory_order_relaxed));
}

class SharedSessionRaces : public server_fixture {
protected:
    void SetUp() override {
        server_fixture::SetUp();
        group_port = free_even_udp_port();
        ASSERT_NE(group_port, 0);
        ASSERT_EQ(start({channel(group_a, group_port)}, 64), 0);
    }

    void TearDown() override {
        rtcp_set_clock(nullptr);
        server_fixture::TearDown();
    }

    static zmr_rtsp_ch_params_t channel(const char *group, uint16_t port) {
        zmr_rtsp_ch_params_t ch = h264_channel("/live");
        ch.video_dest.sin.sin_family = AF_INET;
        ch.video_dest.sin.sin_port = htons(port);
        inet_pton(AF_INET, group, &ch.video_dest.sin.sin_addr);
        ch.mcast_ttl = 1;
        return ch;
    }

    std::string url(const std::string &path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + path; }

    // Connects, describes the stream and, unless `describe_only`, sets up the video track as
    // multicast; the SETUP reply ("" when none came).
    std::string join(rtsp_client &c, bool describe_only = false) {
        if (!c.connect(port)) return "";
        const auto d = c.exchange("DESCRIBE " + url("/live") + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        if (!d || d->rfind("RTSP/1.0 200 OK", 0) != 0 || describe_only) return d.value_or("");
        return setup(c);
    }
    std::string setup(rtsp_client &c) {
        const auto r = c.exchange("SETUP " + url("/live/trackID=0") +
                                  " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;multicast\r\n\r\n");
        return r.value_or("");
    }

    uint16_t group_port = 0;
};

// The members of a shared session belong to its own thread, which expires and frees them;
// its viewers' reports reach it over UDP. Viewers that reported over their RTSP connection
// used to write into that table from their connection threads while it freed members: with
// members expiring all the time, a write into a freed member.
TEST_F(SharedSessionRaces, InterleavedReportsOfViewersLeaveTheSharedMembersAlone) {
    std::array<rtsp_client, 2> viewers;
    for (rtsp_client &v : viewers) ASSERT_EQ(join(v).rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_EQ(multicast_sessions().size(), 1u);

    rtcp_set_clock(stepped_clock);
    std::atomic<bool> stop{false};
    std::thread stepper([&] {
        while (!stop.load()) {
            clock_offset_seconds.fetch_add(3);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto end = clock_type::now() + 2s;
    std::vector<std::thread> senders;
    for (rtsp_client &v : viewers)
        senders.emplace_back([&v, end] {
            // Report, leave and report again, for a few SSRCs both viewers use.
            for (uint32_t round = 0; clock_type::now() < end; ++round) {
                const uint32_t ssrc = 0x5EED0000u + round % 4;
                std::string burst;
                for (int i = 0; i < 8; ++i) burst += report_frame(ssrc, i % 2 == 1);
                if (!v.send(burst)) return;
            }
        });
    for (std::thread &t : senders) t.join();
    stop = true;
    stepper.join();

    // A last report of each SSRC from each viewer, on a clock that stands still; a request
    // behind it shows that the connection has read it.
    for (rtsp_client &v : viewers) {
        std::string burst;
        for (uint32_t i = 0; i < 4; ++i) burst += report_frame(0x5EED0000u + i, false);
        const auto r = v.exchange(burst + "OPTIONS " + url("/live") + " RTSP/1.0\r\nCSeq: 9\r\n\r\n", 10s);
        ASSERT_TRUE(r) << "no reply behind the reports";
    }
    const auto shared = multicast_sessions();
    ASSERT_EQ(shared.size(), 1u);
    rtp_session_t &s = const_cast<rtp_session_list_item_t *>(shared[0])->session;
    std::vector<uint32_t> members;
    {
        zmr::cs_guard lock(&s.src_mutex);
        for (const source_item_t *m = s.sources; m != nullptr; m = m->next) members.push_back(ntohl(m->ssrc));
    }
    EXPECT_TRUE(members.empty()) << members.size() << " members came from interleaved reports, e.g. " << std::hex
                                 << members[0];
}

// Viewers arrive together and leave together, round after round: exactly one session serves
// them all (two first SETUPs used to find none and start one each), and it ends with the last.
TEST_F(SharedSessionRaces, ViewersArrivingAndLeavingTogetherShareOneSession) {
    constexpr int viewers_per_round = 6;
    const auto end = clock_type::now() + 4s;
    int rounds = 0;
    while (clock_type::now() < end || rounds < 3) {
        std::vector<std::unique_ptr<rtsp_client>> viewers;
        for (int i = 0; i < viewers_per_round; ++i) {
            viewers.push_back(std::make_unique<rtsp_client>());
            ASSERT_EQ(join(*viewers.back(), true).rfind("RTSP/1.0 200 OK", 0), 0u);
        }
        std::atomic<int> ready{0};
        std::vector<std::string> replies(viewers_per_round);
        std::vector<std::thread> threads;
        for (int i = 0; i < viewers_per_round; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < viewers_per_round) {
                }
                replies[i] = setup(*viewers[i]);
            });
        for (std::thread &t : threads) t.join();

        static const std::regex ssrc_field(";ssrc=([0-9a-f]{8})\r\n");
        std::set<std::string> ssrcs;
        for (const std::string &r : replies) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r, m, ssrc_field)) << r;
            ssrcs.insert(m[1]);
        }
        EXPECT_EQ(ssrcs.size(), 1u) << "round " << rounds << ": viewers got different sessions";
        EXPECT_EQ(multicast_sessions().size(), 1u) << "round " << rounds;

        threads.clear();
        ready = 0;
        for (int i = 0; i < viewers_per_round; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < viewers_per_round) {
                }
                viewers[i]->close();
            });
        for (std::thread &t : threads) t.join();
        ASSERT_TRUE(wait_until([] { return registry_empty(); }, 10s)) << "round " << rounds;
        ASSERT_TRUE(wait_until([&] { return registered_sessions() == 0; }, 10s));
        ++rounds;
        if (HasFailure()) break;
    }
}

// A reconfiguration moves the track between two groups and ports while viewers keep setting
// it up: every SETUP that is answered names one of the two destinations whole, never the
// group of one with the port of the other.
TEST_F(SharedSessionRaces, SetupsDuringReconfigurationSeeWholeDestinations) {
    const uint16_t port_b = free_even_udp_port();
    ASSERT_NE(port_b, 0);
    const zmr_rtsp_ch_params_t a = channel(group_a, group_port);
    const zmr_rtsp_ch_params_t b = channel(group_b, port_b);
    const std::set<std::string> whole = {
        std::string(group_a) + ";port=" + std::to_string(group_port) + "-" + std::to_string(group_port + 1),
        std::string(group_b) + ";port=" + std::to_string(port_b) + "-" + std::to_string(port_b + 1)};

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> viewers;
    for (int i = 0; i < 4; ++i)
        viewers.emplace_back([&] {
            static const std::regex destination_field("destination=([0-9.]+;port=[0-9]+-[0-9]+)");
            while (!stop.load()) {
                rtsp_client c;
                const std::string reply = join(c);
                std::smatch m;
                if (reply.rfind("RTSP/1.0 200 OK", 0) != 0 || !std::regex_search(reply, m, destination_field))
                    continue;  // refused while the change runs, or closed by it
                EXPECT_EQ(whole.count(m[1]), 1u) << m[1] << " is neither " << *whole.begin() << " nor " << *whole.rbegin();
                answered.fetch_add(1);
            }
        });
    const auto end = clock_type::now() + 3s;
    for (int i = 0; clock_type::now() < end; ++i) {
        const zmr_rtsp_ch_params_t &next = i % 2 == 0 ? b : a;
        EXPECT_EQ(zmr_change_ch_params(0, &next, 1, 5), 0) << "change " << i;
    }
    stop = true;
    for (std::thread &t : viewers) t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(wait_until([] { return registry_empty(); }, 10s));
}

}  // namespace
}  // namespace zmr_test
