// The shared multicast RTP session of a track, seen from another host: the server runs in one
// network namespace, its RTSP clients and a receiver joined to the group in another, joined by
// a veth pair. The server does not loop its multicast back, so only such a receiver shows what
// goes on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "core/zmr_rtsp_srv_int.h"
#include "net/socket.h"
#include "rtp/rtsp_send.h"
#include "runtime/guards.h"
#include "support/h265_clip.h"
#include "support/netns.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

constexpr const char *group = "239.1.2.3";
constexpr unsigned char group_ttl = 3;  // neither the default 1 nor a common system default
constexpr uint8_t h264_payload_type = 96;
constexpr uint8_t rtcp_sender_report = 200;

uint32_t be32(const std::string &b, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Every UDP datagram that the namespace it was opened in delivers locally, seen through a raw
// socket: it needs no port of its own, so it also sees what arrives on ports the server holds.
class udp_sniffer {
public:
    udp_sniffer() = default;
    ~udp_sniffer() { close(); }
    udp_sniffer(const udp_sniffer &) = delete;
    udp_sniffer &operator=(const udp_sniffer &) = delete;

    bool open() {
        close();
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
        return fd_ >= 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Datagrams to group_address on port or port + 1 among those that arrive within
    // `timeout` (the raw socket gets the IPv4 header, then the UDP header).
    int count_to(const char *group_address, uint16_t port, std::chrono::milliseconds timeout) {
        in_addr want{};
        inet_pton(AF_INET, group_address, &want);
        int n = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return n;
            unsigned char buf[65536];
            const ssize_t got = recv(fd_, buf, sizeof buf, 0);
            if (got < 20) continue;
            const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if (static_cast<size_t>(got) < ihl + 8 || memcmp(&buf[16], &want, 4) != 0) continue;
            const unsigned int to_port = (static_cast<unsigned int>(buf[ihl + 2]) << 8) | buf[ihl + 3];
            if (to_port == port || to_port == port + 1u) ++n;
        }
    }

private:
    int fd_ = -1;
};

// A UDP socket of the calling thread's namespace bound to `port` (0: any), or none.
zmr::unique_fd bound_udp6(uint16_t port) {
    zmr::unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (fd && bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fd.reset();
    return fd;
}

// An even UDP port P with P and P + 1 free in the calling thread's namespace; 0 when none.
uint16_t free_even_udp_pair() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint16_t p = 0;
        {
            const zmr::unique_fd probe = bound_udp6(0);
            sockaddr_in6 a{};
            socklen_t len = sizeof a;
            if (!probe || getsockname(probe.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
            p = static_cast<uint16_t>(ntohs(a.sin6_port) & ~1u);
        }
        if (p == 0 || p == 0xfffe) continue;
        if (bound_udp6(p) && bound_udp6(static_cast<uint16_t>(p + 1))) return p;
    }
    return 0;
}

// Multicast sessions in the RTP registry.
int multicast_sessions() {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    int n = 0;
    for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (isMulticast(&p->session.rtp_endpoint) == 1) ++n;
    return n;
}

bool registry_empty() {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    return rtp_sessions == nullptr;
}

// The SSRC field of a Transport reply; "" when there is none.
std::string ssrc_of(const std::string &reply) {
    static const std::regex field(";ssrc=([0-9a-f]{8})\r\n");
    std::smatch m;
    return std::regex_search(reply, m, field) ? std::string(m[1]) : std::string();
}

// How the first of the two viewers leaves.
struct leave_case {
    const char *name;
    bool teardown;  // TEARDOWN, or the connection just closes
};
void PrintTo(const leave_case &c, std::ostream *os) { *os << c.name; }

// Server in namespace A with a multicast video track; receivers joined to the group in B.
class MulticastNamespaces : public server_fixture {
protected:
    void SetUp() override {
        if (const std::string why = netns_pair::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        net = std::make_unique<netns_pair>();
        if (!net->ok() && net->error().find("Operation not permitted") != std::string::npos)
            GTEST_SKIP() << "ip netns is unavailable: " << net->error();
        ASSERT_TRUE(net->ok()) << net->error();
        // The namespaces' descriptors are open before the fixture counts descriptors, and
        // are closed after it checked them.
        server_fixture::SetUp();
        fixture_set_up = true;

        ASSERT_TRUE(run_in_netns(net->a().fd, [&] { group_port = free_even_udp_pair(); }));
        ASSERT_NE(group_port, 0);
        zmr_rtsp_ch_params_t ch = live_channel();
        ch.video_dest.sin.sin_family = AF_INET;
        ch.video_dest.sin.sin_port = htons(group_port);
        ASSERT_EQ(inet_pton(AF_INET, group, &ch.video_dest.sin.sin_addr), 1);
        ch.mcast_ttl = group_ttl;
        // The server thread starts on a thread inside namespace A, so it and every thread and
        // socket it makes live there.
        int rc = -1;
        ASSERT_TRUE(run_in_netns(net->a().fd, [&] { rc = start({ch}); }));
        ASSERT_EQ(rc, 0);
        ASSERT_NO_FATAL_FAILURE(started());

        bool receivers = false;
        ASSERT_TRUE(run_in_netns(net->b().fd, [&] {
            receivers = rtp_rx.open(group_port, group, net->b().address) &&
                        rtcp_rx.open(static_cast<uint16_t>(group_port + 1), group, net->b().address);
        }));
        ASSERT_TRUE(receivers) << "cannot join " << group << " in " << net->b().ns;
    }

    void TearDown() override {
        for (rtsp_client &v : viewers) v.close();
        rtp_rx.close();
        rtcp_rx.close();
        if (fixture_set_up) server_fixture::TearDown();
        net.reset();
    }

    std::string url(const std::string &path) const {
        return "rtsp://" + net->a().address + ":" + std::to_string(port) + path;
    }

    // Connects viewer i from a thread inside namespace B to the server's veth address.
    bool connect_viewer(int i) {
        bool connected = false;
        return run_in_netns(net->b().fd, [&] { connected = viewers[i].connect_to(net->a().address, port); }) &&
               connected;
    }

    // The reply to one request of viewer i, with the session id masked (and stored in *id).
    std::string ask(int i, const std::string &method, const std::string &path, int cseq, const std::string &headers,
                    std::string *id = nullptr) {
        const auto reply = viewers[i].exchange(method + " " + url(path) + " RTSP/1.0\r\nCSeq: " +
                                               std::to_string(cseq) + "\r\n" + headers + "\r\n");
        return reply ? mask_session(*reply, id) : std::string();
    }

    // DESCRIBE and a multicast SETUP of the video track; the SETUP reply.
    std::string describe_and_setup(int i, std::string *id) {
        const std::string described = ask(i, "DESCRIBE", "/live", 1, "Accept: application/sdp\r\n");
        EXPECT_EQ(described.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << described;
        return ask(i, "SETUP", "/live/trackID=0", 2, "Transport: RTP/AVP;multicast\r\n", id);
    }

    std::string multicast_reply(int cseq, const std::string &ssrc) const {
        return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) +
               "\r\nSession: <id>;timeout=60\r\nTransport: RTP/AVP;multicast;destination=" + group +
               ";port=" + std::to_string(group_port) + "-" + std::to_string(group_port + 1) +
               ";ttl=" + std::to_string(group_ttl) + ";ssrc=" + ssrc + "\r\n\r\n";
    }

    // The channel at /live (H.264), and what follows its start-up.
    virtual zmr_rtsp_ch_params_t live_channel() const { return h264_channel("/live"); }
    virtual void started() {}
    // One small IDR access unit; it fits one RTP packet, which then carries the NAL unit as
    // it is.
    virtual std::string frame() const { return std::string("\0\0\0\1", 4) + nal_unit(); }

    // One frame through the host's entry point.
    void push_frame() {
        std::string f = frame();
        zmr_rtsp_rtp_send(0, 1, f.data(), static_cast<int>(f.size()), timestamp, 1000, 1);
        timestamp += 3600;
    }
    static std::string nal_unit() {
        std::string nal(1, '\x65');
        for (int i = 0; i < 80; ++i) nal += static_cast<char>('A' + i % 26);
        return nal;
    }

    // Pushes frames until one reaches the receiver in namespace B.
    std::optional<datagram> push_until_received(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            push_frame();
            if (auto d = rtp_rx.next(100ms)) return d;
        }
        return std::nullopt;
    }

    // Pushes frames until a sender report of `ssrc` reaches the group's RTCP port in B.
    std::optional<datagram> wait_for_report(uint32_t ssrc, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            push_frame();
            rtp_rx.drain(0ms);
            std::optional<datagram> d = rtcp_rx.next(200ms);
            if (d && d->bytes.size() >= 8 && static_cast<unsigned char>(d->bytes[1]) == rtcp_sender_report &&
                be32(d->bytes, 4) == ssrc)
                return d;
        }
        return std::nullopt;
    }

    // The packet left namespace A by the veth, from the session's own port, with the group's
    // hop limit, and carries the session's SSRC and the H.264 payload type.
    void expect_session_packet(const datagram &d, uint32_t ssrc) const {
        ASSERT_GE(d.bytes.size(), 12u + nal_unit().size());
        EXPECT_EQ(static_cast<unsigned char>(d.bytes[0]) >> 6, 2) << "RTP version";
        EXPECT_EQ(static_cast<unsigned char>(d.bytes[1]) & 0x7F, h264_payload_type);
        EXPECT_EQ(be32(d.bytes, 8), ssrc);
        EXPECT_EQ(d.bytes.substr(12), nal_unit()) << "single NAL unit packet";
        EXPECT_EQ(d.ttl, group_ttl);
        EXPECT_EQ(d.source, net->a().address);
        EXPECT_EQ(d.source_port, group_port);
    }

    std::unique_ptr<netns_pair> net;
    bool fixture_set_up = false;
    uint16_t group_port = 0;
    uint32_t timestamp = 90000;
    std::array<rtsp_client, 2> viewers;
    udp_receiver rtp_rx;
    udp_receiver rtcp_rx;
};

class MulticastViewers : public MulticastNamespaces, public ::testing::WithParamInterface<leave_case> {};

TEST_P(MulticastViewers, SharedSessionServesBothViewersAndEndsWithTheLast) {
    const std::string name = std::string("trackID=0 to ") + group + ":" + std::to_string(group_port);
    const std::string started = "RTP session '" + name + "' started";
    const std::string attached = "Multicast RTP session " + name + " is attached, ref_count=";
    const std::string closed = "RTP session '" + name + "': closed";

    // The first viewer's SETUP creates the shared session.
    ASSERT_TRUE(connect_viewer(0)) << "connect to " << net->a().address << ":" << port;
    std::string id0;
    const std::string first = describe_and_setup(0, &id0);
    const std::string ssrc_text = ssrc_of(first);
    ASSERT_FALSE(ssrc_text.empty()) << first;
    const uint32_t ssrc = static_cast<uint32_t>(std::stoul(ssrc_text, nullptr, 16));
    EXPECT_EQ(first, multicast_reply(2, ssrc_text));
    EXPECT_EQ(log->count(started), 1) << log->text();
    EXPECT_EQ(log->count("is attached"), 0);

    // The second viewer attaches to it: same group, ports and SSRC, no second session.
    ASSERT_TRUE(connect_viewer(1));
    std::string id1;
    const std::string second = describe_and_setup(1, &id1);
    EXPECT_EQ(second, multicast_reply(2, ssrc_text));
    EXPECT_NE(id0, id1);
    EXPECT_EQ(log->count(attached + "2"), 1) << log->text();
    EXPECT_EQ(log->count("is attached"), 1);
    EXPECT_EQ(log->count("' started"), 1);
    EXPECT_EQ(multicast_sessions(), 1);

    for (int i = 0; i < 2; ++i) {
        const std::string played = ask(i, "PLAY", "/live", 3, "Session: " + (i == 0 ? id0 : id1) + "\r\n");
        EXPECT_EQ(played.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << played;
    }

    // Media reach the group in namespace B, and so do the session's sender reports.
    const std::optional<datagram> playing = push_until_received();
    ASSERT_TRUE(playing) << "no RTP from the group in " << net->b().ns;
    expect_session_packet(*playing, ssrc);
    const std::optional<datagram> report = wait_for_report(ssrc);
    ASSERT_TRUE(report) << "no sender report on port " << group_port + 1;
    EXPECT_EQ(report->source_port, group_port + 1);

    // The first viewer leaves; the session goes on for the second.
    if (GetParam().teardown) {
        const std::string reply = ask(0, "TEARDOWN", "/live", 4, "Session: " + id0 + "\r\n");
        EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    } else {
        viewers[0].close();
    }
    EXPECT_TRUE(wait_until([&] { return registered_sessions() == 1; }, 5s)) << "first viewer's connection did not end";
    EXPECT_EQ(multicast_sessions(), 1);
    EXPECT_FALSE(log->contains(closed));
    EXPECT_TRUE(rtp_rx.drain(200ms));
    const std::optional<datagram> still = push_until_received();
    ASSERT_TRUE(still) << "the session stopped with its first viewer";
    expect_session_packet(*still, ssrc);

    // The last viewer leaves: the session closes and leaves the registry.
    const std::string reply = ask(1, "TEARDOWN", "/live", 4, "Session: " + id1 + "\r\n");
    EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    EXPECT_TRUE(log->wait_for(closed, 5s)) << log->text();
    EXPECT_TRUE(wait_until(registry_empty, 5s));
    EXPECT_EQ(log->count(closed), 1);

    // Nothing reaches the group any more, whether pushed by the host or handed to the track.
    EXPECT_TRUE(rtp_rx.drain(200ms));
    for (int i = 0; i < 5; ++i) {
        push_frame();
        std::string raw = nal_unit();
        rtp_send(&rtsp_urls[0].media[0], raw.data(), static_cast<int>(raw.size()), timestamp, 1000, 1);
        EXPECT_FALSE(rtp_rx.next(100ms)) << "RTP after the session closed";
    }

    // The hold counts were released exactly once each.
    for (const char *fault : {"acount is zero", "account is zero", "ref_count is zero", "still referenced",
                              "failed to init multicast"})
        EXPECT_FALSE(log->contains(fault)) << fault << "\n" << log->text();
}

// The session's sockets are joined to the group, and what the server sends must not come back
// to them: that would be its own RTP, and its own sender reports read as another member's.
TEST_F(MulticastNamespaces, NothingLoopsBackIntoTheServersNamespace) {
    udp_sniffer own;
    bool opened = false;
    ASSERT_TRUE(run_in_netns(net->a().fd, [&] { opened = own.open(); }));
    ASSERT_TRUE(opened);

    ASSERT_TRUE(connect_viewer(0));
    std::string id;
    const std::string reply = describe_and_setup(0, &id);
    const std::string ssrc_text = ssrc_of(reply);
    ASSERT_FALSE(ssrc_text.empty()) << reply;
    const uint32_t ssrc = static_cast<uint32_t>(std::stoul(ssrc_text, nullptr, 16));
    const std::string played = ask(0, "PLAY", "/live", 3, "Session: " + id + "\r\n");
    ASSERT_EQ(played.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << played;

    // RTP and a sender report went out by the veth ...
    ASSERT_TRUE(push_until_received()) << "no RTP from the group in " << net->b().ns;
    ASSERT_TRUE(wait_for_report(ssrc)) << "no sender report on port " << group_port + 1;
    // ... and none of it was delivered inside the server's namespace.
    EXPECT_EQ(own.count_to(group, group_port, 200ms), 0) << "multicast looped back into " << net->a().ns;
    char own_report[48];
    snprintf(own_report, sizeof own_report, "Sender report from 0x%08X", ssrc);
    EXPECT_FALSE(log->wait_for(own_report, 500ms)) << "the session read its own sender report";

    const std::string down = ask(0, "TEARDOWN", "/live", 4, "Session: " + id + "\r\n");
    EXPECT_EQ(down, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    EXPECT_TRUE(log->wait_for("RTP session 'trackID=0 to " + std::string(group) + ":" + std::to_string(group_port) +
                                  "': closed",
                              5s));
}

// Sessions the host starts to a group without RTSP, seen from the other namespace.
class HostMulticast : public MulticastNamespaces {
protected:
    // zmr_start_rtp_session of channel 0 to group_address:p, called inside namespace A where
    // its sockets must live; errno into *err.
    int host_start(const char *group_address, uint16_t p, int *err = nullptr) {
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(p);
        inet_pton(AF_INET, group_address, &dest.sin_addr);
        int rc = -2;
        int e = 0;
        run_in_netns(net->a().fd, [&] {
            rc = zmr_start_rtp_session(0, &dest);
            e = errno;
        });
        if (err != nullptr) *err = e;
        return rc;
    }

    // The host-started video session's SSRC and local RTP port.
    std::pair<uint32_t, uint16_t> host_video_session() const {
        const int id = __atomic_load_n(&zmr_url_data[0].rtp_video_id, __ATOMIC_RELAXED);
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next) {
            if (id == 0 || p->preconf_id != id) continue;
            sockaddr_in6 a{};
            socklen_t len = sizeof a;
            getsockname(p->session.socket_rtp, reinterpret_cast<sockaddr *>(&a), &len);
            return {ntohl(p->session.ssrc), ntohs(a.sin6_port)};
        }
        return {0, 0};
    }

    std::string session_sdp() {
        char buf[2048];
        return zmr_get_session_sdp(0, buf, sizeof buf, nullptr, nullptr) == 0 ? std::string(buf) : std::string();
    }
};

TEST_F(HostMulticast, StreamReachesTheGroupAndASetupSharesItPastTheHostsStop) {
    ASSERT_EQ(host_start(group, group_port), 0);
    const auto [ssrc, local] = host_video_session();
    EXPECT_EQ(local, group_port) << "a group's session sends from the group's port";
    const std::optional<datagram> d = push_until_received();
    ASSERT_TRUE(d) << "no RTP from the group in " << net->b().ns;
    expect_session_packet(*d, ssrc);
    const std::string sdp = session_sdp();
    EXPECT_NE(sdp.find("\r\nc=IN IP4 " + std::string(group) + "/" + std::to_string(group_ttl) + "\r\n"),
              std::string::npos)
        << sdp;
    EXPECT_NE(sdp.find("\r\nm=video " + std::to_string(group_port) + " RTP/AVP 96\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("\r\nm=audio " + std::to_string(group_port + 2) + " RTP/AVP 0\r\n"), std::string::npos) << sdp;

    // The track's own group: a multicast SETUP shares the host's session.
    ASSERT_TRUE(connect_viewer(0));
    std::string id;
    char ssrc_text[9];
    snprintf(ssrc_text, sizeof ssrc_text, "%08x", ssrc);
    EXPECT_EQ(describe_and_setup(0, &id), multicast_reply(2, ssrc_text));
    EXPECT_EQ(log->count("is attached, ref_count=2"), 1) << log->text();
    const std::string played = ask(0, "PLAY", "/live", 3, "Session: " + id + "\r\n");
    EXPECT_EQ(played.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << played;

    // The host stops: the viewer still holds the video session, which goes on for it.
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
    EXPECT_TRUE(rtp_rx.drain(200ms));
    const std::optional<datagram> still = push_until_received();
    ASSERT_TRUE(still) << "the session stopped with the host's hold";
    expect_session_packet(*still, ssrc);
    const std::string down = ask(0, "TEARDOWN", "/live", 4, "Session: " + id + "\r\n");
    EXPECT_EQ(down, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    EXPECT_TRUE(wait_until(registry_empty, 5s));
}

TEST_F(HostMulticast, SetupNeverAttachesToAHostSessionOfAnotherGroup) {
    uint16_t other_port = 0;
    ASSERT_TRUE(run_in_netns(net->a().fd, [&] { other_port = free_even_udp_pair(); }));
    ASSERT_EQ(host_start("239.1.2.4", other_port), 0);
    const uint32_t host_ssrc = host_video_session().first;

    ASSERT_TRUE(connect_viewer(0));
    std::string id;
    const std::string reply = describe_and_setup(0, &id);
    const std::string ssrc_text = ssrc_of(reply);
    ASSERT_FALSE(ssrc_text.empty()) << reply;
    EXPECT_EQ(reply, multicast_reply(2, ssrc_text)) << "the reply names the track's group";
    EXPECT_NE(std::stoul(ssrc_text, nullptr, 16), host_ssrc);
    EXPECT_EQ(log->count("is attached"), 0) << log->text();
    EXPECT_EQ(multicast_sessions(), 3) << "the host's video and audio, and the SETUP's own";
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
}

TEST_F(HostMulticast, AGroupASetupSendsToIsBusyAndAStoppedGroupIsFreeAtOnce) {
    ASSERT_TRUE(connect_viewer(0));
    std::string id;
    ASSERT_FALSE(ssrc_of(describe_and_setup(0, &id)).empty());
    int err = 0;
    EXPECT_EQ(host_start(group, group_port, &err), -1);
    EXPECT_EQ(err, EBUSY);
    EXPECT_EQ(multicast_sessions(), 1);

    // Another group: started, stopped, and started again at once on the same ports, which
    // the stop freed before it returned.
    uint16_t other_port = 0;
    ASSERT_TRUE(run_in_netns(net->a().fd, [&] { other_port = free_even_udp_pair(); }));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(host_start("239.1.2.4", other_port, &err), 0) << strerror(err);
        EXPECT_EQ(host_video_session().second, other_port) << "round " << round;
        EXPECT_EQ(zmr_stop_rtp_session(0), 0);
    }
    EXPECT_EQ(multicast_sessions(), 1);
}

// The same shared session for an H.265 channel: the group gets the aggregate of the parameter
// sets and the IRAP slice of each frame.
class MulticastH265 : public MulticastNamespaces {
protected:
    zmr_rtsp_ch_params_t live_channel() const override { return h265_channel("/live"); }
    void started() override {
        const std::string sets = frame();
        ASSERT_EQ(zmr_set_h265_parameter_sets(0, sets.data(), sets.size()), 0);
    }
    std::string frame() const override {
        return std::string("\0\0\0\1", 4) + vps + std::string("\0\0\0\1", 4) + sps + std::string("\0\0\1", 3) +
               pps + std::string("\0\0\1", 3) + idr;
    }
    // The parameter sets of samples/clip.h265 and a small IDR slice.
    const std::string vps{"\x40\x01\x0c\x01\xff\xff\x01\x60\x00\x00\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x3f\x92\x80\x90", 24};
    const std::string sps{"\x42\x01\x01\x01\x60\x00\x00\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x3f\xa0\x05\x02\x01\x69\x65"
                          "\x92\xa4\x93\x2b\xc0\x5a\x02\x00\x00\x03\x00\x02\x00\x00\x03\x00\x32\x10",
                          42};
    const std::string pps{"\x44\x01\xc1\x72\xb4\x62\x40", 7};
    const std::string idr{"\x26\x01\xaf\x09\x40\x55\x66\x77", 8};
};

TEST_F(MulticastH265, GroupGetsTheAggregateOfEachIrapFrame) {
    ASSERT_TRUE(connect_viewer(0));
    std::string id;
    const std::string reply = describe_and_setup(0, &id);
    ASSERT_FALSE(ssrc_of(reply).empty()) << reply;
    EXPECT_EQ(ask(0, "PLAY", "/live", 3, "Session: " + id + "\r\n").rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    const std::optional<datagram> d = push_until_received();
    ASSERT_TRUE(d) << "no RTP from the group in " << net->b().ns;
    auto sized = [](const std::string &u) { return std::string{static_cast<char>(u.size() >> 8), static_cast<char>(u.size())} + u; };
    EXPECT_EQ(d->bytes.substr(12), std::string("\x60\x01", 2) + sized(vps) + sized(sps) + sized(pps) + sized(idr));
    EXPECT_EQ(static_cast<unsigned char>(d->bytes[1]) >> 7, 1) << "the frame's only packet has the marker";
    EXPECT_EQ(d->ttl, group_ttl);
}

INSTANTIATE_TEST_SUITE_P(FirstViewerLeaves, MulticastViewers,
                         ::testing::Values(leave_case{"ByTeardown", true}, leave_case{"ByClosingItsConnection", false}),
                         [](const ::testing::TestParamInfo<leave_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zmr_test
