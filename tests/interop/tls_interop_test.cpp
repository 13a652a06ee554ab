// The sample camera over TLS, judged by third-party clients: ffprobe and GStreamer play /live,
// /mjpeg and /h265 over rtsps:// and through the tunnel over HTTPS, with and without Digest;
// what ffmpeg copies from rtsps:// equals, NAL unit for NAL unit, what the camera pushed; and
// testssl finds nothing rated medium or worse on the rtsps:// port.
#if ZMR_TLS
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "support/h264_clip.h"
#include "support/net.h"
#include "support/process.h"

namespace zmr_test {
namespace {

using namespace std::chrono_literals;

constexpr const char *user = "viewer";
constexpr const char *password = "s3cret";

// A directory with a self-signed certificate made by `openssl req`, removed at the end.
class cert_dir {
public:
    cert_dir() {
        char pattern[] = "/tmp/zmr-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        path_ = pattern;
        const process_result r =
            run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", key(), "-out", cert(), "-days", "2", "-subj", "/CN=127.0.0.1"},
                        30);
        ok_ = r.exit_code == 0;
        output_ = r.output;
    }
    ~cert_dir() {
        if (path_.empty()) return;
        for (const std::string &f : {cert(), key(), path_ + "/testssl.json"}) unlink(f.c_str());
        rmdir(path_.c_str());
    }
    cert_dir(const cert_dir &) = delete;
    cert_dir &operator=(const cert_dir &) = delete;
    std::string cert() const { return path_ + "/cert.pem"; }
    std::string key() const { return path_ + "/key.pem"; }
    const std::string &path() const { return path_; }
    bool ok() const { return ok_; }
    const std::string &output() const { return output_; }

private:
    std::string path_;
    std::string output_;
    bool ok_ = false;
};

// The sample camera with TLS on free ports, open or behind one Digest account.
class tls_camera : public ::testing::Test {
protected:
    void start_camera(bool digest) {
#ifndef ZMR_CAMERA_BINARY
        GTEST_SKIP() << "the sample camera is not built";
#else
        if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(certs_.ok()) << certs_.output();
        rtsps_port_ = free_tcp_port();
        https_port_ = free_tcp_port();
        while (https_port_ == rtsps_port_) https_port_ = free_tcp_port();
        // The bundled clip on /live (not the live encoder), for the round trip.
        std::vector<std::string> argv = {ZMR_CAMERA_BINARY,
                                         "--clip",
                                         std::string(ZMR_SAMPLES_DIR) + "/clip.h264",
                                         "--port",
                                         std::to_string(free_tcp_port()),
                                         "--http-port",
                                         "0",
                                         "--tls-cert",
                                         certs_.cert(),
                                         "--tls-key",
                                         certs_.key(),
                                         "--rtsps-port",
                                         std::to_string(rtsps_port_),
                                         "--https-port",
                                         std::to_string(https_port_)};
        if (digest) {
            argv.push_back("--user");
            argv.push_back(std::string(user) + ":" + password);
        }
        ASSERT_TRUE(camera_.start(argv));
        ASSERT_TRUE(wait_until([&] { return camera_.output().find("Press Ctrl-C") != std::string::npos; }, 15s))
            << camera_.output();
#endif
    }
    void TearDown() override {
        if (camera_.running()) {
            EXPECT_EQ(camera_.stop(10), 0) << camera_.output();
        }
    }

    std::string rtsps_url(const std::string &path, bool with_user = false) const {
        const std::string who = with_user ? std::string(user) + ":" + password + "@" : "";
        return "rtsps://" + who + "127.0.0.1:" + std::to_string(rtsps_port_) + path;
    }

    cert_dir certs_;
    background_process camera_;
    uint16_t rtsps_port_ = 0;
    uint16_t https_port_ = 0;
};

// How the client comes in: directly over rtsps://, or through the tunnel over HTTPS.
enum class way { rtsps, https };

struct stream_case {
    const char *path;
    const char *codec;  // what ffprobe reports
    const char *gst_chain;  // depayloader to sink, for GStreamer
};

const stream_case streams[] = {
    {"/live", "h264", "rtph264depay ! h264parse ! avdec_h264"},
    {"/mjpeg", "mjpeg", "rtpjpegdepay ! jpegdec"},
    {"/h265", "hevc", "rtph265depay ! h265parse ! avdec_h265"},
};

class TlsInterop : public tls_camera, public ::testing::WithParamInterface<std::tuple<way, bool>> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_camera(std::get<1>(GetParam()))); }
    bool tunnel() const { return std::get<0>(GetParam()) == way::https; }
    bool digest() const { return std::get<1>(GetParam()); }
};

TEST_P(TlsInterop, FfprobeSeesEveryStream) {
    if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    for (const stream_case &c : streams) {
        std::vector<std::string> argv = {"ffprobe", "-v", "error", "-tls_verify", "0", "-timeout", "5000000"};
        std::string url = rtsps_url(c.path, digest());
        if (tunnel()) {
            // ffmpeg opens the tunnel over HTTPS with its "https" lower transport.
            argv.insert(argv.end(), {"-rtsp_transport", "https"});
            url = "rtsp://" + std::string(digest() ? std::string(user) + ":" + password + "@" : "") +
                  "127.0.0.1:" + std::to_string(https_port_) + c.path;
        }
        argv.insert(argv.end(), {"-show_entries", "stream=codec_name", "-of", "csv=p=0", url});
        const process_result r = run_process(argv, 60);
        EXPECT_EQ(r.exit_code, 0) << c.path << ": " << r.output;
        EXPECT_NE(r.output.find(c.codec), std::string::npos) << c.path << ": " << r.output;
    }
}

TEST_P(TlsInterop, GstreamerDecodesPictures) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    for (const stream_case &c : streams) {
        // rtspsh:// is GStreamer's scheme for RTSP tunnelled over HTTPS.
        const std::string location = tunnel() ? "rtspsh://127.0.0.1:" + std::to_string(https_port_) + c.path
                                              : rtsps_url(c.path);
        std::string pipeline = "rtspsrc location=" + location + " tls-validation-flags=0 latency=200";
        if (digest()) pipeline += std::string(" user-id=") + user + " user-pw=" + password;
        pipeline += std::string(" ! ") + c.gst_chain + " ! identity eos-after=20 ! fakesink";
        const process_result r = run_process({"sh", "-c", "gst-launch-1.0 " + pipeline}, 60);
        // gst-launch may exit 1 after a clean EOS (rtspsrc races PAUSE and TEARDOWN at shutdown).
        const size_t eos = r.output.find("Got EOS from element \"pipeline0\"");
        EXPECT_NE(eos, std::string::npos) << c.path << ": " << r.output;
        EXPECT_EQ(r.output.substr(0, eos).find("ERROR"), std::string::npos) << c.path << ": " << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(WaysAndAccounts, TlsInterop,
                         ::testing::Combine(::testing::Values(way::rtsps, way::https), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<way, bool>> &info) {
                             return std::string(std::get<0>(info.param) == way::rtsps ? "Rtsps" : "Https") +
                                    (std::get<1>(info.param) ? "Digest" : "Open");
                         });

class TlsCamera : public tls_camera {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_camera(false)); }
};

TEST_F(TlsCamera, FfmpegCopyOverRtspsEqualsPushedUnits) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const h264_clip clip = bundled_clip();
    ASSERT_TRUE(clip.ok());
    char path[] = "/tmp/zmr-tls-h264-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const process_result r =
        run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y", "-timeout",
                     "5000000", "-i", rtsps_url("/live"), "-t", "4", "-map", "0:v", "-c", "copy", "-f", "h264", path},
                    60);
    const std::vector<bytes> got = nal_units(read_file(path));
    unlink(path);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ASSERT_GT(got.size(), 50u) << r.output;

    // The camera loops the clip: find ffmpeg's first key frame among the clip's units and
    // compare from the parameter sets in front of it on.
    size_t j = 0;
    while (j < got.size() && nal_type(got[j]) != 5) ++j;
    ASSERT_LT(j, got.size()) << "no key frame in what ffmpeg saved";
    size_t k = 0;
    while (k < clip.units.size() && clip.units[k] != got[j]) ++k;
    ASSERT_LT(k, clip.units.size()) << "ffmpeg's first key frame is none of the clip's";
    size_t lead = 0;
    while (lead < j && lead < k && nal_type(got[j - lead - 1]) != 5 && nal_type(got[j - lead - 1]) != 1) ++lead;
    ASSERT_GE(lead, 2u) << "SPS and PPS in front of the key frame";
    size_t compared = 0;
    for (size_t i = j - lead; i < got.size(); ++i, ++compared) {
        const bytes &expected = clip.units[(k - lead + compared) % clip.units.size()];
        if (i + 1 == got.size() && got[i].size() < expected.size()) {
            // The last picture may be cut where ffmpeg stopped reading.
            EXPECT_EQ(got[i], expected.substr(0, got[i].size())) << "unit " << compared;
            break;
        }
        ASSERT_TRUE(got[i] == expected) << "unit " << compared << " (type " << nal_type(got[i]) << ") differs";
    }
    // About 4 s at 25 pictures a second.
    EXPECT_GE(compared, 95u);
}

// testssl's checks of the protocol configuration, offline on loopback: protocols, cipher
// categories, forward secrecy, the suites per protocol, renegotiation and compression. The
// certificate checks are left out: the test certificate is self-signed on purpose.
TEST_F(TlsCamera, TestsslFindsNothingMediumOrWorse) {
    std::string tool = have_program("testssl") ? "testssl" : have_program("testssl.sh") ? "testssl.sh" : "";
    if (tool.empty()) GTEST_SKIP() << "testssl is not installed";
    const std::string json = certs_.path() + "/testssl.json";
    const process_result r =
        run_process({tool, "--quiet", "--color", "0", "--warnings", "off", "-p", "-s", "-f", "-E", "-R",
                     "-C", "--jsonfile", json, "127.0.0.1:" + std::to_string(rtsps_port_)},
                    240);
    const std::string findings = read_file(json);
    ASSERT_FALSE(findings.empty()) << r.output;
    const std::regex severity("\"severity\"\\s*:\\s*\"(MEDIUM|HIGH|CRITICAL|WARN|FATAL)\"");
    std::smatch m;
    EXPECT_FALSE(std::regex_search(findings, m, severity)) << findings;
    // It did look: the protocol lines are there, TLS 1.0 not offered.
    EXPECT_NE(findings.find("\"TLS1\""), std::string::npos) << findings;
}

}  // namespace
}  // namespace zmr_test
#endif
