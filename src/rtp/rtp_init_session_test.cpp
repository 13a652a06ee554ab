// Preconfigured RTP sessions on real loopback sockets with their real threads: ports, media and
// reports on the wire, holders and identities, clean failure, and the end of a session.
#include "rtp/rtp_init_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rtp_sessions.h"
#include "core/rtsp_server_state.h"
#include "net/socket.h"
#include "rtp/rtsp_send.h"
#include "runtime/FromWin.h"
#include "runtime/guards.h"
#include "runtime/rtsp_misc.h"
#include "runtime/thread_glue.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/rlimit_keeper.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using zmr_test::mapped_loopback;
using zmr_test::rlimit_keeper;
using zmr_test::wait_until;

const sockaddr_in *as_dest(const sockaddr_in6 &a) { return reinterpret_cast<const sockaddr_in *>(&a); }

bool bind_udp6(int fd, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// An even port P such that P and P + 1 were free a moment ago on the IPv6 wildcard, the way
// the sessions bind them.
uint16_t free_port_pair() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto p = static_cast<uint16_t>(20000 + 2 * (Random() % 20000));
        zmr::unique_fd a(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        zmr::unique_fd b(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (bind_udp6(a.get(), p) && bind_udp6(b.get(), static_cast<uint16_t>(p + 1))) return p;
    }
    return 0;
}

uint16_t local_port(int fd) {
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return ntohs(a.sin6_port);
}

// The registry lock guards the links and the holder counts; the tests read and change them
// under it, as the connection threads do.
bool registered(const rtp_session_list_item_t *item) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (p == item) return true;
    return false;
}

rtp_session_list_item_t *registered_by_id(int id) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    for (rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (p->preconf_id == id) return p;
    return nullptr;
}

int sessions_of(const rtp_media_t *media) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    int n = 0;
    for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (p->media == media) ++n;
    return n;
}

struct counts {
    unsigned int ref_count;
    unsigned int acount;
    bool sactive;
    u_int32 n_rtp_pkt;
    bool operator==(const counts &o) const {
        return ref_count == o.ref_count && acount == o.acount && sactive == o.sactive;
    }
};

counts counts_of(const rtp_session_list_item_t *item) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    return counts{item->ref_count, item->acount, item->sactive, item->session.n_rtp_pkt};
}

// What the connections do under the registry lock: a SETUP that attaches to a shared session
// adds a hold, PLAY adds a player, TEARDOWN and connection end take them back.
void change_holders(rtp_session_list_item_t *item, int holds, int players) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    item->ref_count = static_cast<unsigned int>(static_cast<int>(item->ref_count) + holds);
    item->acount = static_cast<unsigned int>(static_cast<int>(item->acount) + players);
}

// Sockets, SSRC and name: written before the session's thread starts and never changed while
// the session is registered; read under the registry lock.
struct session_view {
    int socket_rtp;
    int socket_rtcp;
    int socket_rtcp_out;
    u_int32 ssrc;
    std::string name;
};

session_view view_of(const rtp_session_list_item_t *item) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    const rtp_session_t &s = item->session;
    return session_view{s.socket_rtp, s.socket_rtcp, s.socket_rtcp_out, s.ssrc, s.name};
}

// The destination ports. The session's thread changes the RTCP port when a receiver reports
// from another one, so this is read only while no report has come in.
std::pair<uint16_t, uint16_t> endpoint_ports(const rtp_session_list_item_t *item) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    return {ntohs(item->session.rtp_endpoint.sin6_port), ntohs(item->session.rtcp_endpoint.sin6_port)};
}

// Every datagram on the loopback interface, seen as IPv4 packets, so that the test sees what
// the sessions send whatever socket it lands on. Needs CAP_NET_RAW.
class loopback_capture {
public:
    struct udp_datagram {
        uint16_t src_port;
        uint16_t dst_port;
        bytes payload;
    };

    loopback_capture() {
        fd_.reset(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
        if (!fd_) return;
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) fd_.reset();
    }
    bool available() const { return static_cast<bool>(fd_); }

    // The next UDP datagram to dst_port within the time-out.
    std::optional<udp_datagram> next_to(uint16_t dst_port, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            uint8_t buf[2048];
            sockaddr_ll from{};
            socklen_t from_len = sizeof from;
            const ssize_t n =
                recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            // A looped-back packet is seen leaving and arriving; the arriving copy counts.
            if (n < 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
            const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if ((buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP || static_cast<size_t>(n) < ihl + 8) continue;
            const uint8_t *udp = buf + ihl;
            udp_datagram d;
            d.src_port = static_cast<uint16_t>(udp[0] << 8 | udp[1]);
            d.dst_port = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
            if (d.dst_port != dst_port) continue;
            d.payload.assign(udp + 8, static_cast<const uint8_t *>(buf) + n);
            return d;
        }
    }

private:
    zmr::unique_fd fd_;
};

// One datagram that reached the session's own RTP socket (the loopback destination is the
// session itself), with the source port; nothing else reads that socket.
std::optional<std::pair<uint16_t, bytes>> receive_on(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    uint8_t buf[2048];
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return std::nullopt;
    return std::make_pair(ntohs(from.sin6_port), bytes(buf, buf + n));
}

bytes ssrc_bytes(u_int32 ssrc) {
    bytes b(4);
    memcpy(b.data(), &ssrc, 4);  // held in the order in which it goes on the wire
    return b;
}

// Sessions of this file run on a test-owned track with the server flag set, without a server.
class PreconfSession : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::make_unique<zmr_test::log_capture>(7);
        ASSERT_EQ(rtp_sessions_registry_init(), 0);
        media.track_name = "trackID=0";
        media.payload = 96;
        media.timescale = 90000;
        media.mcast_ttl = 4;
        fds_before = zmr_test::open_fd_count();
        threads_before = get_thread_counter(RTSP_THR_COMMON);
        rtsp_set_state(1);
    }
    void TearDown() override {
        rtsp_set_state(0);
        EXPECT_TRUE(wait_until([&] { return sessions_of(&media) == 0; }, 5s)) << "sessions left registered";
        EXPECT_TRUE(wait_until([&] { return get_thread_counter(RTSP_THR_COMMON) == threads_before; }, 5s))
            << "session threads left running";
        EXPECT_TRUE(wait_until([&] { return zmr_test::open_fd_count() == fds_before; }, 5s))
            << "descriptors before " << fds_before << ", now " << zmr_test::open_fd_count();
        if (HasFailure()) log->print();
        log.reset();
    }

    // A host start to the odd port P + 1 of a free pair; retried when another process took
    // the pair meanwhile (the socket opener then falls back to a random pair).
    rtp_session_list_item_t *host_start(int *id, uint16_t *pair) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t p = free_port_pair();
            if (p == 0) continue;
            const sockaddr_in6 dest = mapped_loopback(static_cast<uint16_t>(p + 1));
            if (rtp_start_session(&media, as_dest(dest), id) != 0) continue;
            rtp_session_list_item_t *item = registered_by_id(*id);
            if (item != nullptr && local_port(view_of(item).socket_rtp) == p) {
                *pair = p;
                return item;
            }
            rtp_stop_session(*id);
            wait_until([&] { return registered_by_id(*id) == nullptr; }, 5s);
        }
        return nullptr;
    }

    // A session created inactive (as the first multicast SETUP makes one) to a free pair P,
    // whose ports it binds itself; retried when another process took the pair meanwhile,
    // since the session then binds another pair and would send to one it does not own.
    rtp_session_list_item_t *inactive_start(uint16_t *pair) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t p = free_port_pair();
            if (p == 0) continue;
            const sockaddr_in6 dest = mapped_loopback(p);
            rtp_session_list_item_t *item = nullptr;
            if (rtp_init_session(&media, as_dest(dest), 0, &item) != 0 || item == nullptr) continue;
            if (local_port(view_of(item).socket_rtp) == p) {
                *pair = p;
                return item;
            }
            change_holders(item, -1, 0);  // its creator lets go: its thread ends it
            wait_until([&] { return !registered(item); }, 5s);
        }
        return nullptr;
    }

    // One key frame of 100 bytes; the media clock advances one frame at 25 frames/s.
    int push_frame() {
        char frame[100];
        memset(frame, 0x5A, sizeof frame);
        rtp_ts += 3600;
        return rtp_send(&media, frame, sizeof frame, rtp_ts, 1000, 1);
    }

    bool closed_logged(const std::string &name) const {
        return log->contains("RTP session '" + name + "': closed");
    }

    std::unique_ptr<zmr_test::log_capture> log;
    rtp_media_t media{};
    u_int32 rtp_ts = 90000;
    int fds_before = 0;
    int threads_before = 0;
};

TEST_F(PreconfSession, HostStartSendsRtpToTheEvenPortAndReportsToTheNextFromThePair) {
    loopback_capture wire;
    int id = 0;
    uint16_t p = 0;
    rtp_session_list_item_t *item = host_start(&id, &p);
    ASSERT_NE(item, nullptr);
    EXPECT_NE(id, 0);

    const session_view v = view_of(item);
    EXPECT_EQ(local_port(v.socket_rtp), p);
    EXPECT_EQ(local_port(v.socket_rtcp), p + 1);
    EXPECT_EQ(v.socket_rtcp_out, v.socket_rtcp);
    EXPECT_EQ(endpoint_ports(item), std::make_pair(p, static_cast<uint16_t>(p + 1)));
    EXPECT_EQ(v.name, "trackID=0 to 127.0.0.1:" + std::to_string(p));
    EXPECT_TRUE(log->contains("RTP session '" + v.name + "' started"));
    EXPECT_EQ(counts_of(item), (counts{1, 1, true, 0}));

    // The destination is the session's own RTP socket: it receives what the session sends.
    ASSERT_EQ(push_frame(), 0);
    const auto rtp = receive_on(v.socket_rtp, 2000ms);
    ASSERT_TRUE(rtp.has_value());
    EXPECT_EQ(rtp->first, p) << "RTP must leave from the even port";
    ASSERT_GE(rtp->second.size(), 12u + 100u);
    EXPECT_EQ(rtp->second[0], 0x80);
    EXPECT_EQ(rtp->second[1], 0x80 | 96);  // one packet: marker set
    EXPECT_EQ(bytes(rtp->second.begin() + 8, rtp->second.begin() + 12), ssrc_bytes(v.ssrc));

    if (!wire.available()) {
        // Without a packet capture, the report shows where the session reads its own RTCP port.
        char line[256];
        snprintf(line, sizeof line, "RTP session '%s': Sender report from 0x%08X", v.name.c_str(), ntohl(v.ssrc));
        EXPECT_TRUE(wait_until([&] { return push_frame() == 0 && log->contains(line); }, 5s)) << line;
        GTEST_SKIP() << "no packet capture on this host (needs CAP_NET_RAW): wire ports not checked";
    }

    std::optional<loopback_capture::udp_datagram> sr;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!sr && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(push_frame(), 0);
        sr = wire.next_to(static_cast<uint16_t>(p + 1), 100ms);
    }
    ASSERT_TRUE(sr.has_value()) << "no sender report while media flowed";
    EXPECT_EQ(sr->src_port, p + 1);
    ASSERT_GE(sr->payload.size(), 28u);
    EXPECT_EQ(sr->payload[0], 0x80);
    EXPECT_EQ(sr->payload[1], 200);
    EXPECT_EQ(bytes(sr->payload.begin() + 4, sr->payload.begin() + 8), ssrc_bytes(v.ssrc));
    // The CNAME of a preconfigured session is its whole name.
    const std::string wire_text(sr->payload.begin(), sr->payload.end());
    EXPECT_NE(wire_text.find(v.name), std::string::npos);

    // The capture sees every process's loopback traffic and may drop some of it on a busy
    // host: frames are pushed until one of them is seen.
    std::optional<loopback_capture::udp_datagram> media_packet;
    const auto media_deadline = std::chrono::steady_clock::now() + 5s;
    while (!media_packet && std::chrono::steady_clock::now() < media_deadline) {
        ASSERT_EQ(push_frame(), 0);
        media_packet = wire.next_to(p, 100ms);
    }
    ASSERT_TRUE(media_packet.has_value()) << "no RTP packet seen on the wire while media flowed";
    EXPECT_EQ(media_packet->src_port, p);

    EXPECT_EQ(rtp_stop_session(id), 0);
    EXPECT_TRUE(wait_until([&] { return !registered(item); }, 3s));
    EXPECT_TRUE(closed_logged(v.name));
}

TEST_F(PreconfSession, InactiveSessionSendsNothingUntilAHolderPlaysIt) {
    uint16_t p = 0;
    rtp_session_list_item_t *item = inactive_start(&p);
    ASSERT_NE(item, nullptr);
    EXPECT_NE(item->preconf_id, 0);
    const session_view v = view_of(item);
    EXPECT_EQ(counts_of(item), (counts{1, 0, false, 0}));

    // Frames pushed for longer than an idle pass of the thread reach no socket and no report.
    const uint16_t seq_before = media.data.seq;
    const bool something_sent = wait_until(
        [&] {
            push_frame();
            return receive_on(v.socket_rtp, 0ms).has_value() || counts_of(item).n_rtp_pkt != 0 ||
                   log->contains("RTP session '" + v.name + "': send RTCP packet") ||
                   log->contains("RTP session '" + v.name + "': new interval");
        },
        1500ms);
    EXPECT_FALSE(something_sent);
    EXPECT_EQ(media.data.seq, seq_before) << "no packet is numbered while no session plays";

    change_holders(item, 0, +1);  // PLAY of the connection that created it
    EXPECT_EQ(counts_of(item), (counts{1, 1, false, 0}));
    EXPECT_TRUE(wait_until([&] { return push_frame() == 0 && receive_on(v.socket_rtp, 20ms).has_value(); }, 3s));
    EXPECT_TRUE(wait_until(
        [&] {
            push_frame();
            return log->contains("RTP session '" + v.name + "': send RTCP packet");
        },
        5s));

    change_holders(item, -1, -1);  // the connection ends: its play and its hold go
    EXPECT_TRUE(wait_until([&] { return !registered(item); }, 3s));
    EXPECT_TRUE(closed_logged(v.name));
}

TEST_F(PreconfSession, HostStopReleasesOnlyTheHostHoldAndASecondStopIsRefused) {
    int id = 0;
    uint16_t p = 0;
    rtp_session_list_item_t *item = host_start(&id, &p);
    ASSERT_NE(item, nullptr);
    const session_view v = view_of(item);
    change_holders(item, +1, +1);  // a client set up the shared session and plays it
    EXPECT_EQ(counts_of(item), (counts{2, 2, true, 0}));

    EXPECT_EQ(rtp_stop_session(id), 0);
    EXPECT_EQ(counts_of(item), (counts{1, 1, false, 0}));
    const std::string refused = "Trying to stop RTP session that has not been started: " + v.name;
    EXPECT_EQ(rtp_stop_session(id), -EINVAL);
    EXPECT_EQ(log->count(refused), 1);
    EXPECT_EQ(counts_of(item), (counts{1, 1, false, 0})) << "a refused stop must change nothing";

    // The client's hold keeps the session alive and fed for longer than a pass of its thread.
    EXPECT_FALSE(wait_until([&] { return closed_logged(v.name) || !registered(item); }, 1500ms));
    while (receive_on(v.socket_rtp, 0ms)) {
    }
    EXPECT_TRUE(wait_until([&] { return push_frame() == 0 && receive_on(v.socket_rtp, 20ms).has_value(); }, 2s));

    change_holders(item, -1, -1);  // the client tears down
    EXPECT_TRUE(wait_until([&] { return !registered(item); }, 3s)) << "the last holder let go";
    EXPECT_TRUE(closed_logged(v.name));
    EXPECT_EQ(rtp_stop_session(id), -EINVAL);
    EXPECT_EQ(log->count(refused), 1) << "an ended session's identity names nothing";
}

TEST_F(PreconfSession, IdentitiesNameOneSessionAndGoStaleWhenItEnds) {
    int first = 0;
    uint16_t p = 0;
    rtp_session_list_item_t *item = host_start(&first, &p);
    ASSERT_NE(item, nullptr);
    const std::string first_name = view_of(item).name;

    for (int never_issued : {0, -1, INT_MIN, first + 1000})
        EXPECT_EQ(rtp_stop_session(never_issued), -EINVAL) << never_issued;
    EXPECT_EQ(counts_of(item), (counts{1, 1, true, 0})) << "unknown identities touch no session";

    EXPECT_EQ(rtp_stop_session(first), 0);
    EXPECT_TRUE(wait_until([&] { return !registered(item); }, 3s));

    // A second session, also to the same destination: a new identity, and the old one stays
    // stale instead of naming the new session.
    int second = 0;
    const sockaddr_in6 dest = mapped_loopback(static_cast<uint16_t>(p + 1));
    ASSERT_EQ(rtp_start_session(&media, as_dest(dest), &second), 0);
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    rtp_session_list_item_t *again = registered_by_id(second);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(rtp_stop_session(first), -EINVAL);
    EXPECT_EQ(counts_of(again), (counts{1, 1, true, 0}));
    EXPECT_FALSE(log->contains("not been started")) << "a stale identity is not mistaken for a session";

    // Every start makes its own session, also while one to the same destination runs.
    int third = 0;
    ASSERT_EQ(rtp_start_session(&media, as_dest(dest), &third), 0);
    EXPECT_NE(third, second);
    EXPECT_EQ(sessions_of(&media), 2);
    EXPECT_EQ(rtp_stop_session(second), 0);
    EXPECT_EQ(rtp_stop_session(third), 0);
    EXPECT_TRUE(wait_until([&] { return sessions_of(&media) == 0; }, 3s));
}

int refuse_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

TEST_F(PreconfSession, CreationFailuresLeaveNoSocketRegistryEntryOrThread) {
    const uint16_t p = free_port_pair();
    ASSERT_NE(p, 0);
    const sockaddr_in6 good = mapped_loopback(p);
    sockaddr_in6 bad_family = good;
    bad_family.sin6_family = AF_UNIX;
    rtp_media_t unnamed = media;
    unnamed.track_name = nullptr;

    struct failure_case {
        const char *what;
        rtp_media_t *media;
        const sockaddr_in6 *dest;
        bool host_start;
        bool thread_fails;
        int result;
        const char *logged;  // null: nothing to log
    };
    const failure_case cases[] = {
        {"destination of another family", &media, &bad_family, false, false, -1,
         "rtp_init_session(): Invalid destination address"},
        {"no destination", &media, nullptr, false, false, -1, nullptr},
        {"thread cannot start", &media, &good, false, true, -1,
         "rtp_init_session(): can't create thread for new session"},
        {"host start, thread cannot start", &media, &good, true, true, -1,
         "rtp_init_session(): can't create thread for new session"},
        {"host start without media", nullptr, &good, true, false, -EINVAL, nullptr},
        {"host start of a track without name", &unnamed, &good, true, false, -EINVAL, nullptr},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        const int fds = zmr_test::open_fd_count();
        const int logged_before = c.logged != nullptr ? log->count(c.logged) : 0;
        rtsp_pthread_create_t saved = nullptr;
        if (c.thread_fails) saved = rtsp_set_pthread_create(refuse_thread);
        const sockaddr_in *dest = c.dest != nullptr ? as_dest(*c.dest) : nullptr;
        int id = 12345;
        rtp_session_list_item_t *item = nullptr;
        const int rc = c.host_start ? rtp_start_session(c.media, dest, &id) : rtp_init_session(c.media, dest, 0, &item);
        if (c.thread_fails) rtsp_set_pthread_create(saved);

        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(id, 12345) << "no identity is handed out";
        EXPECT_EQ(item, nullptr);
        if (c.logged != nullptr) {
            EXPECT_EQ(log->count(c.logged), logged_before + 1);
        }
        EXPECT_EQ(sessions_of(&media) + sessions_of(&unnamed), 0);
        EXPECT_EQ(get_thread_counter(RTSP_THR_COMMON), threads_before);
        EXPECT_EQ(zmr_test::open_fd_count(), fds);
    }
    // The pair is free again: nothing kept it bound.
    zmr::unique_fd a(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    zmr::unique_fd b(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(bind_udp6(a.get(), p) && bind_udp6(b.get(), static_cast<uint16_t>(p + 1)));
}

TEST_F(PreconfSession, PlainIpv4DestinationIsUsedInMappedForm) {
    const uint16_t p = free_port_pair();
    ASSERT_NE(p, 0);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(p);
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int id = 0;
    ASSERT_EQ(rtp_start_session(&media, &dest, &id), 0);
    rtp_session_list_item_t *item = registered_by_id(id);
    ASSERT_NE(item, nullptr);
    const session_view v = view_of(item);
    EXPECT_EQ(v.name, "trackID=0 to 127.0.0.1:" + std::to_string(p));
    if (local_port(v.socket_rtp) == p) {
        EXPECT_TRUE(wait_until([&] { return push_frame() == 0 && receive_on(v.socket_rtp, 20ms).has_value(); }, 2s));
    }
    EXPECT_EQ(rtp_stop_session(id), 0);
}

// A receiver report (RFC 3550 6.4.2) from `ssrc` with one block about `about`.
bytes receiver_report(uint32_t ssrc, u_int32 about_wire) {
    bytes b = {0x81, 201, 0, 7};
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(ssrc >> shift));
    const bytes about = ssrc_bytes(about_wire);
    b.insert(b.end(), about.begin(), about.end());
    b.resize(b.size() + 20, 0);  // fraction, lost, highest sequence, jitter, LSR, DLSR
    return b;
}

// The session's sockets numbered far above FD_SETSIZE (1024): its thread must still wait on and
// read its RTCP socket. A receiver report from another port redirects the reports there, so
// the test also sees them leave the session's odd port.
TEST_F(PreconfSession, ReceiverReportsAreReadOnDescriptorsAboveFdSetsize) {
    constexpr int filler_count = 1100;
    rlimit_keeper limit;
    if (!limit.at_least(filler_count + 100)) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
    std::vector<zmr::unique_fd> fillers;
    for (int i = 0; i < filler_count; ++i) {
        fillers.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fillers.back()) << strerror(errno);
    }

    int id = 0;
    uint16_t p = 0;
    rtp_session_list_item_t *item = host_start(&id, &p);
    ASSERT_NE(item, nullptr);
    const session_view v = view_of(item);
    ASSERT_GT(v.socket_rtcp, 1024);

    zmr::unique_fd receiver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    ASSERT_EQ(getsockname(receiver.get(), reinterpret_cast<sockaddr *>(&local), &len), 0);
    sockaddr_in to = local;
    to.sin_port = htons(static_cast<uint16_t>(p + 1));
    const bytes rr = receiver_report(0x11223344, v.ssrc);
    ASSERT_EQ(sendto(receiver.get(), rr.data(), rr.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(rr.size()));

    char learned[256];
    snprintf(learned, sizeof learned, "RTP session '%s': Change RTCP destination port %u->%u", v.name.c_str(),
             static_cast<unsigned>(p + 1), static_cast<unsigned>(ntohs(local.sin_port)));
    EXPECT_TRUE(log->wait_for(learned, 3s)) << learned;

    bytes sr;
    uint16_t from_port = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            push_frame();
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            uint8_t buf[512];
            pollfd pfd{receiver.get(), POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) return false;
            const ssize_t n =
                recvfrom(receiver.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 28 || buf[1] != 200) return false;
            sr.assign(buf, buf + n);
            from_port = ntohs(from.sin_port);
            return true;
        },
        5s))
        << "no sender report reached the port the receiver reported from";
    EXPECT_EQ(from_port, p + 1);
    ASSERT_GE(sr.size(), 8u);
    EXPECT_EQ(bytes(sr.begin() + 4, sr.begin() + 8), ssrc_bytes(v.ssrc));

    EXPECT_EQ(rtp_stop_session(id), 0);
    EXPECT_TRUE(wait_until([&] { return !registered(item); }, 3s));
}

// A stand-in for a connection thread that still holds a shared session when the server stops.
int blocked_connection(void *ev) {
    WaitForSingleObject(ev, 10000);
    return 0;
}

TEST_F(PreconfSession, ServerStopEndsTheSessionOnceAttachedConnectionsReleasedIt) {
    int id = 0;
    uint16_t p = 0;
    rtp_session_list_item_t *item = host_start(&id, &p);
    ASSERT_NE(item, nullptr);
    const std::string name = view_of(item).name;
    HANDLE release = CreateEvent(nullptr, 1, 0, nullptr);
    ASSERT_NE(release, nullptr);
    HANDLE conn = rtsp_create_thread(release, blocked_connection, nullptr, RTSP_THR_SRV);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_SRV) == 1; }, 5s));
    change_holders(item, +1, +1);

    // Freeing the session now would leave the connection a dangling pointer for its release.
    rtsp_set_state(0);
    EXPECT_FALSE(wait_until([&] { return closed_logged(name) || !registered(item); }, 1500ms));
    change_holders(item, -1, -1);  // the connection closes and releases its slot
    EXPECT_TRUE(wait_until([&] { return !registered(item); }, 3s));
    EXPECT_TRUE(closed_logged(name));

    SetEvent(release);
    EXPECT_EQ(rtsp_thread_wait_exit(conn, 5000), 0);
    CloseHandle(conn);
    CloseHandle(release);
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_SRV) == 0; }, 5s));
    EXPECT_EQ(rtp_stop_session(id), -EINVAL);
}

}  // namespace
