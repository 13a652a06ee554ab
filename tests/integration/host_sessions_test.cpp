// Host-driven RTP sessions through the public API: a channel streams to a destination the
// host names, without RTSP, on consecutive port pairs; the session SDP describes exactly what
// goes on the wire; bad destinations, a second start and a failing later track leave nothing
// behind.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/zmr_rtsp_adapters.h"
#include "core/rtp_sessions.h"
#include "runtime/guards.h"
#include "support/net.h"
#include "support/rlimit_keeper.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

// Media numbers that push() passes to zmr_rtsp_rtp_send(). They are not the order of the ports:
// video goes to the base port P, audio to P + 2 and metadata to P + 4.
constexpr int media_audio = 0;
constexpr int media_video = 1;
constexpr int media_metadata = 2;

// A UDP socket bound to address:port of the given family, or none.
zmr::unique_fd bound_udp(int family, const char *address, uint16_t port) {
    zmr::unique_fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, address, &in->sin_addr);
        // bind() gets the size of the family's own structure, not that of the larger
        // sockaddr_storage.
        len = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        len = sizeof *in6;
    }
    // A port that is taken yields an empty descriptor, which is how receivers::open() notices that
    // it must try another base.
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), len) != 0) fd.reset();
    return fd;
}

// The receiver's side of a host-started stream: RTP sockets on P, P + 2 and P + 4 of one
// address, bound before the library starts sending (as a player that read the SDP would be).
struct receivers {
    uint16_t base = 0;
    zmr::unique_fd rtp[3];

    // Lets the system pick a free port, rounds it down to even and tries to bind the three RTP
    // ports from there. Picking 40001 gives base 40000 and sockets on 40000, 40002 and 40004. Only
    // these are bound; the odd ports between them stay unbound.
    bool open(int family, const char *address) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            // The probe stays bound for the whole attempt. If the system picks an even port, the
            // first RTP socket collides with the probe and the loop draws again; an odd one leaves
            // the even port below it to try.
            const zmr::unique_fd probe = bound_udp(family, address, 0);
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            // No further attempts here: if even a port of the system's choice cannot be bound, the
            // address is unusable, and the IPv6 test skips on this result.
            if (!probe || getsockname(probe.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0) return false;
            const uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&a)->sin_port
                                                          : reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
            base = static_cast<uint16_t>(port & ~1u);
            // Three pairs need base to base + 5, so 65530 is the highest usable base, ending at
            // 65535. A base of 0 would make bind() choose a port by itself.
            if (base == 0 || base > 65530) continue;
            bool all = true;
            for (int t = 0; t < 3 && all; ++t) {
                rtp[t] = bound_udp(family, address, static_cast<uint16_t>(base + 2 * t));
                all = static_cast<bool>(rtp[t]);
            }
            if (all) return true;
        }
        return false;
    }
};

// The payload type of an RTP packet.
int payload_type(const std::string &packet) {
    // The fixed RTP header is 12 bytes, and its second byte holds the marker bit above the seven
    // bits of the type: 0xE0 masks to 0x60, which is 96. A shorter packet gives -1, which equals
    // no expected type.
    return packet.size() >= 12 ? static_cast<unsigned char>(packet[1]) & 0x7F : -1;
}

sockaddr_in ipv4(const char *address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

sockaddr_in6 ipv6(const char *address, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a.sin6_addr);
    return a;
}

// The API's parameter is an IPv4 pointer for both families. The family field lies at the same
// place in both structures, so it can be read first to tell which one is really there.
const sockaddr_in *as_dest(const sockaddr_in6 &a) { return reinterpret_cast<const sockaddr_in *>(&a); }

// Host-started sessions in the RTP registry.
int host_sessions() {
    // Held for the whole walk, so the list cannot change under it through code that takes the same
    // lock.
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    int n = 0;
    // A nonzero preconf_id marks a session the host started; sessions without one are passed over.
    for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (p->preconf_id != 0) ++n;
    return n;
}

// What the host's session_list_changed callback was told, in order.
std::mutex reports_mutex;
std::vector<std::pair<int, int>> reports;
// Each entry is the channel and its session count at that moment. The lock lets the callback add
// entries while a test is reading them.
void record_report(const int ch, int n_session, void *) {
    std::lock_guard<std::mutex> lock(reports_mutex);
    reports.emplace_back(ch, n_session);
}
// Returns a copy, so the caller can examine it without holding the lock, but must call again to
// see later reports.
std::vector<std::pair<int, int>> reports_so_far() {
    std::lock_guard<std::mutex> lock(reports_mutex);
    return reports;
}

// /live with video, audio and metadata; /video with video only.
class HostSessions : public server_fixture {
protected:
    void SetUp() override {
        server_fixture::SetUp();
        {
            // The list is global and outlives each test. It is emptied before start(), so the
            // counts a test sees are its own.
            std::lock_guard<std::mutex> lock(reports_mutex);
            reports.clear();
        }
        params.session_list_changed = record_report;
        // The order given to start() below sets the channel numbers the tests use: /live is 0 and
        // /video is 1.
        zmr_rtsp_ch_params_t live = h264_channel("/live");
        live.event_enabled = ZM_EVENT_ONVIF;
        ASSERT_EQ(start({live, h264_channel("/video")}), 0);
    }

    // One frame of each kind on channel ch: a small IDR picture (one RTP packet), 20 ms of
    // G.711 and a metadata document.
    void push(int ch) {
        // The length is given because the text begins with zero bytes, at which a plain conversion
        // would stop. After the start code, 0x65 has 5 in its low five bits, the H.264 type of an
        // IDR slice.
        std::string video("\0\0\0\1\x65", 5);
        video.append(60, 'V');
        // G.711 carries 8000 one-byte samples a second, so 160 bytes are 20 ms; 0xFF is silence in
        // mu-law.
        std::string audio(160, '\xFF');
        std::string meta = "<tt:MetadataStream/>";
        zmr_rtsp_rtp_send(ch, media_video, video.data(), static_cast<int>(video.size()), ts_, 1000, 1);
        zmr_rtsp_rtp_send(ch, media_audio, audio.data(), static_cast<int>(audio.size()), ts_, 64, 0);
        zmr_rtsp_rtp_send(ch, media_metadata, meta.data(), static_cast<int>(meta.size()), ts_, 10, 1);
        // 3600 ticks of a 90 kHz clock are 40 ms, the time receive() waits between two pushes.
        ts_ += 3600;
    }

    // Pushes frames until a packet arrives on fd; its bytes.
    std::optional<std::string> receive(int ch, int fd) {
        // Frames are pushed again and again rather than once, so a frame that yields no packet on
        // fd does not fail the test. Each round sends all three kinds, so the other tracks'
        // sockets receive data as well. After 5 seconds the caller gets no value.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            push(ch);
            if (auto d = recv_datagram(fd, 40ms)) return d;
        }
        return std::nullopt;
    }

    // A failure comes back as text with its errno, so a comparison with an expected description
    // fails and shows the error in its message.
    std::string session_sdp(int ch, const char *user = nullptr, const char *src = nullptr) {
        char buf[4096];
        if (zmr_get_session_sdp(ch, buf, sizeof buf, user, src) != 0) return "error " + std::to_string(errno);
        return buf;
    }

    // The SDP of /live's sessions to `connection` (the c= address) on base port P.
    std::string expected_live_sdp(const std::string &origin, const std::string &connection, unsigned int p) const {
        const std::string id = std::to_string(rtsp_urls[0].id) + " " + std::to_string(rtsp_urls[0].version);
        return "v=0\r\no=" + origin.substr(0, origin.find(' ')) + " " + id + " IN " + origin.substr(origin.find(' ') + 1) +
               "\r\ns=RTSP Server\r\ni=audio video live media server\r\na=type:broadcast\r\nc=IN " + connection +
               "\r\nt=0 0\r\n"
               "m=video " + std::to_string(p) + " RTP/AVP 96\r\ni=Video channel in H264 VBR format\r\n"
               "a=mpeg4-esid:201\r\na=control:trackID=0\r\na=rtpmap:96 H264/90000\r\n"
               "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;"
               "sprop-parameter-sets=Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==,aM48gA==\r\n"
               "m=audio " + std::to_string(p == 0 ? 0 : p + 2) +
               " RTP/AVP 0\r\ni=Audio channel in standard mu-law (G711) format\r\na=control:trackID=1\r\n"
               "m=application " + std::to_string(p == 0 ? 0 : p + 4) +
               " RTP/AVP 107\r\ni=ONVIF metadata\r\na=control:events\r\na=sendonly\r\n"
               "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";
    }

    uint32_t ts_ = 90000;
};

// Follows one channel through a whole life: described while idle, started, received on each port,
// described again, stopped, and started once more on the same destination.
TEST_F(HostSessions, EveryTrackStreamsToItsPortPairAndTheSdpNamesExactlyThose) {
    EXPECT_EQ(session_sdp(0), expected_live_sdp("- IP4 0.0.0.0", "IP4 0.0.0.0", 0)) << "no sessions: port 0";

    receivers rx;
    ASSERT_TRUE(rx.open(AF_INET, "127.0.0.1"));
    const sockaddr_in dest = ipv4("127.0.0.1", rx.base);
    ASSERT_EQ(zmr_start_rtp_session(0, &dest), 0) << strerror(errno);
    // The count is reported before the call returns, not only when the sessions end.
    EXPECT_EQ(reports_so_far().size(), 3u);
    // One report for each of the three tracks, the last giving the full count for channel 0.
    EXPECT_EQ(reports_so_far().back(), std::make_pair(0, 3));
    EXPECT_EQ(host_sessions(), 3);

    // In port order: H.264 video on P, G.711 audio on P + 2, metadata on P + 4.
    const int expected_pt[3] = {96, 0, 107};
    for (int t = 0; t < 3; ++t) {
        const auto packet = receive(0, rx.rtp[t].get());
        ASSERT_TRUE(packet) << "nothing on port " << rx.base + 2 * t;
        EXPECT_EQ(payload_type(*packet), expected_pt[t]) << "port " << rx.base + 2 * t;
    }
    // The two addresses differ on purpose: the origin line must show the source address passed in,
    // and the connection line the destination the packets go to.
    EXPECT_EQ(session_sdp(0, "cam", "192.0.2.7"), expected_live_sdp("cam IP4 192.0.2.7", "IP4 127.0.0.1", rx.base));

    // Stopped twice: the second call has nothing to stop.
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
    EXPECT_EQ(host_sessions(), 0) << "the stop returns once the sessions have ended";
    // The registry must be empty as soon as the stop returns, but the report of zero sessions may
    // follow later, so it is waited for.
    EXPECT_TRUE(wait_until([] { return reports_so_far().back() == std::make_pair(0, 0); }, 3s));
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
    EXPECT_EQ(session_sdp(0), expected_live_sdp("- IP4 0.0.0.0", "IP4 0.0.0.0", 0));
    // And it can start again at once.
    ASSERT_EQ(zmr_start_rtp_session(0, &dest), 0) << strerror(errno);
    EXPECT_TRUE(receive(0, rx.rtp[0].get()));
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
}

// A sockaddr_in is 16 bytes, while the final 1 of ::1 is at offset 23 of a sockaddr_in6. A
// destination copied at the IPv4 size would lose it, and neither the packet nor the c= line would
// come out right.
TEST_F(HostSessions, Ipv6DestinationIsReadWholeAndDescribedAsIp6) {
    receivers rx;
    if (!rx.open(AF_INET6, "::1")) GTEST_SKIP() << "no IPv6 loopback";
    const sockaddr_in6 dest = ipv6("::1", rx.base);
    ASSERT_EQ(zmr_start_rtp_session(1, as_dest(dest)), 0) << strerror(errno);
    const auto packet = receive(1, rx.rtp[0].get());
    ASSERT_TRUE(packet);
    EXPECT_EQ(payload_type(*packet), 96);
    // Without a user name the origin line must carry "-" in its place.
    const std::string sdp = session_sdp(1, nullptr, "2001:db8::5");
    EXPECT_NE(sdp.find("\r\no=- " + std::to_string(rtsp_urls[1].id) + " " + std::to_string(rtsp_urls[1].version) +
                       " IN IP6 2001:db8::5\r\n"),
              std::string::npos)
        << sdp;
    EXPECT_NE(sdp.find("\r\nc=IN IP6 ::1\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("\r\nm=video " + std::to_string(rx.base) + " RTP/AVP 96\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(zmr_stop_rtp_session(1), 0);
}

// A sockaddr_in6 is large enough to hold either family, so one field serves all the cases.
struct bad_destination {
    const char *name;
    int channel;
    sockaddr_in6 dest;  // read by its family; null_dest passes no destination at all
    bool null_dest;
};
// GoogleTest calls this to print the parameter; otherwise it would dump the structure's bytes.
void PrintTo(const bad_destination &c, std::ostream *os) { *os << c.name; }

// Puts an IPv4 address at the front of the larger structure, where as_dest() hands it on to be
// read as a sockaddr_in.
sockaddr_in6 v4_as_storage(const char *address, uint16_t port) {
    sockaddr_in6 s{};
    const sockaddr_in a = ipv4(address, port);
    memcpy(&s, &a, sizeof a);
    return s;
}

// The port is even and in range, which leaves the family as the reason for refusal.
sockaddr_in6 unix_family() {
    sockaddr_in6 s{};
    s.sin6_family = AF_UNIX;
    s.sin6_port = htons(5004);
    return s;
}

class HostSessionsRefused : public HostSessions, public ::testing::WithParamInterface<bad_destination> {};

TEST_P(HostSessionsRefused, WithEinvalAndNothingStarted) {
    const bad_destination &c = GetParam();
    // Cleared first, because a call that sets no error leaves the old value, and an earlier EINVAL
    // would pass for this one.
    errno = 0;
    EXPECT_EQ(zmr_start_rtp_session(c.channel, c.null_dest ? nullptr : as_dest(c.dest)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(host_sessions(), 0);
    // A refused start must not call back at all, not even with a count of 0.
    EXPECT_TRUE(reports_so_far().empty());
    EXPECT_EQ(__atomic_load_n(&zmr_url_data[0].rtp_video_id, __ATOMIC_RELAXED), 0);
}

// Port 65532 has room for video at 65532 and audio at 65534, but metadata would need 65536.
// SetUp() starts two channels, so 2 is the first number past them. The channel cases use a valid
// destination, so only the channel can be refused.
INSTANTIATE_TEST_SUITE_P(
    Destinations, HostSessionsRefused,
    ::testing::Values(bad_destination{"NullDestination", 0, {}, true},
                      bad_destination{"OtherFamily", 0, unix_family(), false},
                      bad_destination{"OddPort", 0, v4_as_storage("127.0.0.1", 5005), false},
                      bad_destination{"PortZero", 0, v4_as_storage("127.0.0.1", 0), false},
                      bad_destination{"NoRoomForTheMetadataPair", 0, v4_as_storage("127.0.0.1", 65532), false},
                      bad_destination{"UnspecifiedIpv4", 0, v4_as_storage("0.0.0.0", 5004), false},
                      bad_destination{"UnspecifiedIpv6", 0, ipv6("::", 5004), false},
                      bad_destination{"NegativeChannel", -1, v4_as_storage("127.0.0.1", 5004), false},
                      bad_destination{"ChannelPastTheTable", 2, v4_as_storage("127.0.0.1", 5004), false}),
    [](const ::testing::TestParamInfo<bad_destination> &info) { return std::string(info.param.name); });

TEST_F(HostSessions, ADestinationAlreadySentToIsBusyAndTheRunningSessionsGoOn) {
    receivers rx;
    ASSERT_TRUE(rx.open(AF_INET, "127.0.0.1"));
    const sockaddr_in dest = ipv4("127.0.0.1", rx.base);
    ASSERT_EQ(zmr_start_rtp_session(0, &dest), 0) << strerror(errno);
    // Kept to show later that the refused starts did not replace the running video session with a
    // new one.
    const int video_id = __atomic_load_n(&zmr_url_data[0].rtp_video_id, __ATOMIC_RELAXED);

    struct busy {
        int channel;
        uint16_t port;
    };
    // The same channel again (anywhere), and /video onto /live's video or metadata pair.
    for (const busy &b : {busy{0, static_cast<uint16_t>(rx.base + 100)}, busy{1, rx.base},
                          busy{1, static_cast<uint16_t>(rx.base + 4)}}) {
        const sockaddr_in d = ipv4("127.0.0.1", b.port);
        errno = 0;
        // The first case names ports well away from the running ones, so it is the channel that is
        // busy. The other two start an idle channel, so there it is the destination.
        EXPECT_EQ(zmr_start_rtp_session(b.channel, &d), -1) << "channel " << b.channel << " port " << b.port;
        EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(host_sessions(), 3);
    EXPECT_EQ(__atomic_load_n(&zmr_url_data[0].rtp_video_id, __ATOMIC_RELAXED), video_id);
    EXPECT_TRUE(receive(0, rx.rtp[0].get())) << "the running sessions were disturbed";

    // Behind /live's three pairs there is room.
    const sockaddr_in behind = ipv4("127.0.0.1", static_cast<uint16_t>(rx.base + 6));
    // The three pairs take P to P + 5, which makes P + 6 the first even port after them.
    EXPECT_EQ(zmr_start_rtp_session(1, &behind), 0) << strerror(errno);
    EXPECT_EQ(zmr_stop_rtp_session(1), 0);
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
}

// The tracks start one after the other, so a failure at the audio track finds video already
// running. The call must undo that and still return the errno of the failure.
TEST_F(HostSessions, ALaterTrackThatCannotStartTakesTheEarlierOnesDownWithIt) {
    receivers rx;
    ASSERT_TRUE(rx.open(AF_INET, "127.0.0.1"));
    const sockaddr_in dest = ipv4("127.0.0.1", rx.base);
    {
        // Room for the video session's socket pair only: the audio session's first socket
        // fails.
        rlimit_keeper limit;
        ASSERT_TRUE(limit.leave_free(2));
        errno = 0;
        EXPECT_EQ(zmr_start_rtp_session(0, &dest), -1);
        EXPECT_EQ(errno, EMFILE);
    }
    EXPECT_EQ(host_sessions(), 0) << "the video session was left running";
    EXPECT_EQ(__atomic_load_n(&zmr_url_data[0].rtp_video_id, __ATOMIC_RELAXED), 0);
    EXPECT_EQ(__atomic_load_n(&zmr_url_data[0].rtp_audio_id, __ATOMIC_RELAXED), 0);
    // The log shows that the start failed at creating a socket and not at an earlier check.
    EXPECT_TRUE(log->contains("rtp_init_session(): Can't create RTP socket")) << log->text();
    EXPECT_EQ(session_sdp(0), expected_live_sdp("- IP4 0.0.0.0", "IP4 0.0.0.0", 0));

    // The same start now succeeds. A video session left over from the failed call would make the
    // channel or its ports busy and give EBUSY instead.
    ASSERT_EQ(zmr_start_rtp_session(0, &dest), 0) << strerror(errno);
    EXPECT_EQ(host_sessions(), 3);
    EXPECT_EQ(zmr_stop_rtp_session(0), 0);
}

// size is the room the call is told it has, not the size of the real buffer, which is 512 bytes in
// each case.
struct bad_sdp_call {
    const char *name;
    const char *username;
    const char *src_addr;
    size_t size;
    int err;
};
void PrintTo(const bad_sdp_call &c, std::ostream *os) { *os << c.name; }

class SessionSdpRefused : public HostSessions, public ::testing::WithParamInterface<bad_sdp_call> {};

TEST_P(SessionSdpRefused, WithoutWritingPastItsRoom) {
    const bad_sdp_call &c = GetParam();
    // The filler shows which bytes were left untouched. The largest size used is 511, so there is
    // at least one byte behind the room to look at.
    std::string buf(512, '#');
    errno = 0;
    EXPECT_EQ(zmr_get_session_sdp(0, buf.data(), c.size, c.username, c.src_addr), -1);
    EXPECT_EQ(errno, c.err);
    if (c.err == ENOSPC) {
        // With a size of 40 the terminator must be at index 39, and the check below finds the
        // filler still at index 40.
        EXPECT_EQ(buf.find('\0'), c.size - 1) << "cut and terminated at the end of its room";
        // Searching backwards from position 0 can match only at the start, so this tests how the
        // text begins.
        EXPECT_EQ(buf.rfind("v=0\r\no=- ", 0), 0u);
    }
    EXPECT_EQ(buf[c.size], '#');
    // Looks through the whole buffer: a line break in the user name or address must not bring a
    // line of its own into the description.
    EXPECT_EQ(buf.find("a=evil"), std::string::npos);
}

// 40 bytes run out within the session lines; 300 hold those and run out among the lines of a
// track. The other cases have 511 bytes but text that must be refused.
INSTANTIATE_TEST_SUITE_P(
    Fields, SessionSdpRefused,
    ::testing::Values(bad_sdp_call{"UserWithBlank", "cam one", nullptr, 511, EINVAL},
                      bad_sdp_call{"UserWithLineBreak", "cam\r\na=evil", nullptr, 511, EINVAL},
                      bad_sdp_call{"AddressWithLineBreak", nullptr, "192.0.2.1\na=evil", 511, EINVAL},
                      bad_sdp_call{"AddressWithTab", nullptr, "192.0.2.1\t", 511, EINVAL},
                      bad_sdp_call{"SessionTextTooLong", nullptr, nullptr, 40, ENOSPC},
                      bad_sdp_call{"TrackSectionTooLong", nullptr, nullptr, 300, ENOSPC}),
    [](const ::testing::TestParamInfo<bad_sdp_call> &info) { return std::string(info.param.name); });

// Each call has one bad argument and is otherwise valid; errno is cleared before each, so an
// earlier EINVAL cannot stand in for a later one.
TEST_F(HostSessions, NullBufferAndUnknownChannelAreRefused) {
    char buf[64];
    errno = 0;
    EXPECT_EQ(zmr_get_session_sdp(0, nullptr, 64, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Channels 0 and 1 exist, so 2 is just past the end.
    EXPECT_EQ(zmr_get_session_sdp(2, buf, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zmr_stop_rtp_session(-1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A plain TEST without the fixture, so nothing here calls start(). The destination and buffer are
// valid, which leaves the library not running as the reason for EINVAL.
TEST(HostSessionsStopped, EveryCallIsRefusedBeforeStartUp) {
    const sockaddr_in dest = ipv4("127.0.0.1", 5004);
    char buf[256];
    errno = 0;
    EXPECT_EQ(zmr_start_rtp_session(0, &dest), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zmr_stop_rtp_session(0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zmr_get_session_sdp(0, buf, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace zmr_test
