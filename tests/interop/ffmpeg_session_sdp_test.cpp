// ffmpeg plays the SDP file the sample camera writes for its host-started stream of /live,
// unicast on loopback and from a multicast group in another network namespace, and decodes
// video and audio; the file's ports and connection line are those of the packets on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "runtime/guards.h"
#include "support/net.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

constexpr uint8_t h264_payload_type = 96;
constexpr uint8_t pcmu_payload_type = 0;
constexpr int camera_ttl = 16;  // the sample camera's mcast_ttl

// What the SDP says about where the media go.
struct sdp_facts {
    std::string connection;  // the c= address, with "/ttl" for a group
    int video_port = -1;
    int audio_port = -1;
};

sdp_facts facts_of(const std::string &sdp) {
    sdp_facts f;
    std::smatch m;
    if (std::regex_search(sdp, m, std::regex("\r\nc=IN IP4 ([^\r]+)\r\n"))) f.connection = m[1];
    if (std::regex_search(sdp, m, std::regex("\r\nm=video ([0-9]+) RTP/AVP 96\r\n"))) f.video_port = std::stoi(m[1]);
    if (std::regex_search(sdp, m, std::regex("\r\nm=audio ([0-9]+) RTP/AVP 0\r\n"))) f.audio_port = std::stoi(m[1]);
    return f;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int payload_type(const datagram &d) {
    return d.bytes.size() >= 12 ? static_cast<unsigned char>(d.bytes[1]) & 0x7F : -1;
}

// Decoded frames per stream, from ffmpeg's framecrc lines ("0, ..." video, "1, ..." audio).
struct decoded {
    int video = 0;
    int audio = 0;
};

decoded count_frames(const std::string &framecrc) {
    decoded d;
    std::istringstream lines(framecrc);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0,", 0) == 0) ++d.video;
        if (line.rfind("1,", 0) == 0) ++d.audio;
    }
    return d;
}

// An even port P with P to P + 3 free on 127.0.0.1 a moment ago.
uint16_t free_port_block() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        udp_receiver probe;
        const auto p = static_cast<uint16_t>(20000 + 2 * (static_cast<unsigned>(rand()) % 20000));
        udp_receiver b, c, d;
        if (probe.open(p) && b.open(static_cast<uint16_t>(p + 1)) && c.open(static_cast<uint16_t>(p + 2)) &&
            d.open(static_cast<uint16_t>(p + 3)))
            return p;
    }
    return 0;
}

class SessionSdpPlay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/test.sh installs it)";
        char dir[] = "/tmp/zmr_sdp.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        sdp_path_ = dir_ + "/live.sdp";
    }
    void TearDown() override {
        camera_.stop(5);
        if (!dir_.empty()) {
            unlink(sdp_path_.c_str());
            rmdir(dir_.c_str());
        }
    }

    // Runs the sample camera (inside namespace `ns` when given) streaming /live to `dest`.
    void start_camera(const std::string &dest, const std::string &ns = "") {
        std::vector<std::string> argv;
        if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
        for (const std::string &a : {std::string(ZMR_CAMERA_BINARY), std::string("--port"),
                                     std::to_string(free_tcp_port()), std::string("--http-port"), std::string("0"),
                                     std::string("--stream-to"), dest,
                                     std::string("--sdp-out"), sdp_path_})
            argv.push_back(a);
        ASSERT_TRUE(camera_.start(argv));
        ASSERT_TRUE(wait_until([&] { return access(sdp_path_.c_str(), R_OK) == 0; }, 20s))
            << "no SDP file written\n"
            << camera_.output();
        sdp_ = read_text(sdp_path_);
    }

    // ffmpeg (inside namespace `ns` when given) plays the SDP file for 3 seconds.
    decoded play(const std::string &ns = "") {
        std::vector<std::string> argv;
        if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
        for (const char *a : {"ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                              "-i", sdp_path_.c_str(), "-t", "3", "-map", "0", "-f", "framecrc", "-"})
            argv.emplace_back(a);
        const process_result r = run_process(argv, 30);
        output_ = r.output;
        return count_frames(r.output);
    }

    // The camera ends cleanly and its sessions closed.
    void stop_camera(const std::string &video_session) {
        EXPECT_EQ(camera_.stop(10), 0) << camera_.output();
        EXPECT_NE(camera_.output().find("RTP session '" + video_session + "': closed"), std::string::npos)
            << camera_.output();
    }

    std::string dir_;
    std::string sdp_path_;
    std::string sdp_;
    std::string output_;
    background_process camera_;
};

TEST_F(SessionSdpPlay, UnicastOnLoopback) {
    const uint16_t p = free_port_block();
    ASSERT_NE(p, 0);
    ASSERT_NO_FATAL_FAILURE(start_camera("127.0.0.1:" + std::to_string(p)));
    const sdp_facts f = facts_of(sdp_);
    EXPECT_EQ(f.connection, "127.0.0.1") << sdp_;
    EXPECT_EQ(f.video_port, p) << sdp_;
    EXPECT_EQ(f.audio_port, p + 2) << sdp_;

    // What the SDP names is where the packets go: a receiver bound there gets them.
    udp_receiver video, audio;
    ASSERT_TRUE(video.open(static_cast<uint16_t>(f.video_port)) && audio.open(static_cast<uint16_t>(f.audio_port)));
    const auto v = video.next(3s);
    const auto a = audio.next(3s);
    ASSERT_TRUE(v && a) << camera_.output();
    EXPECT_EQ(payload_type(*v), h264_payload_type);
    EXPECT_EQ(payload_type(*a), pcmu_payload_type);
    video.close();
    audio.close();

    const decoded d = play();
    EXPECT_GE(d.video, 25) << output_;  // 3 s at 25 fps, from the first key frame on
    EXPECT_GE(d.audio, 75) << output_;  // 50 G.711 frames a second
    stop_camera("trackID=0 to 127.0.0.1:" + std::to_string(p));
}

TEST_F(SessionSdpPlay, MulticastGroupInAnotherNamespace) {
    if (const std::string why = netns_pair::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    netns_pair net;
    if (!net.ok() && net.error().find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "ip netns is unavailable: " << net.error();
    ASSERT_TRUE(net.ok()) << net.error();
    const char *group = "239.1.2.5";
    const uint16_t p = 5004;  // the namespace is new: nothing else holds its ports
    ASSERT_NO_FATAL_FAILURE(start_camera(std::string(group) + ":" + std::to_string(p), net.a().ns));
    const sdp_facts f = facts_of(sdp_);
    EXPECT_EQ(f.connection, std::string(group) + "/" + std::to_string(camera_ttl)) << sdp_;
    EXPECT_EQ(f.video_port, p) << sdp_;
    EXPECT_EQ(f.audio_port, p + 2) << sdp_;

    // On the wire in the other namespace: from the camera's veth address, with the TTL the
    // SDP names, on the SDP's ports.
    udp_receiver video, audio;
    bool joined = false;
    ASSERT_TRUE(run_in_netns(net.b().fd, [&] {
        joined = video.open(static_cast<uint16_t>(f.video_port), group, net.b().address) &&
                 audio.open(static_cast<uint16_t>(f.audio_port), group, net.b().address);
    }));
    ASSERT_TRUE(joined);
    const auto v = video.next(5s);
    const auto a = audio.next(5s);
    ASSERT_TRUE(v && a) << camera_.output();
    EXPECT_EQ(payload_type(*v), h264_payload_type);
    EXPECT_EQ(payload_type(*a), pcmu_payload_type);
    EXPECT_EQ(v->ttl, camera_ttl);
    EXPECT_EQ(v->source, net.a().address);
    video.close();
    audio.close();

    const decoded d = play(net.b().ns);
    EXPECT_GE(d.video, 25) << output_;
    EXPECT_GE(d.audio, 75) << output_;
    stop_camera(std::string("trackID=0 to ") + group + ":" + std::to_string(p));
}

}  // namespace
}  // namespace zmr_test
