// ffmpeg plays the bundled H.264 clip that a pusher thread feeds at 25 fps: it decodes about
// 25 pictures a second over UDP and interleaved TCP, and what it saves without re-encoding
// equals, NAL unit for NAL unit, what the host pushed from the first key frame on.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/h264_clip.h"
#include "support/process.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

class FfmpegH264 : public server_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/test.sh installs it)";
        clip_ = bundled_clip();
        ASSERT_TRUE(clip_.ok()) << "the bundled clip is missing";
        ASSERT_EQ(clip_.aus.size(), 250u);
        units_ = clip_.units;
        server_fixture::SetUp();
        ASSERT_EQ(start({clip_.channel("/clip")}), 0);
        pusher_ = std::make_unique<clip_pusher>(clip_);
    }

    void TearDown() override {
        pusher_.reset();
        server_fixture::TearDown();
    }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/clip"; }

    h264_clip clip_;
    std::vector<bytes> units_;

private:
    std::unique_ptr<clip_pusher> pusher_;
};

TEST_P(FfmpegH264, DecodesAbout25FramesPerSecond) {
    const process_result r =
        run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-rtsp_transport", GetParam(),
                     "-timeout", "5000000", "-i", url(), "-t", "4", "-map", "0:v", "-f", "framecrc", "-"},
                    60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    int frames = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0,", 0) == 0) ++frames;
    // 4 s at 25 fps; ffmpeg's cut at -t may take or leave a picture or two.
    EXPECT_GE(frames, 95) << r.output;
    EXPECT_LE(frames, 102) << r.output;
    EXPECT_EQ(r.output.find("error while decoding"), std::string::npos) << r.output;
}

TEST_P(FfmpegH264, CopiedStreamEqualsPushedUnits) {
    char path[] = "/tmp/zmr-ffmpeg-h264-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const process_result r =
        run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y", "-rtsp_transport", GetParam(),
                     "-timeout", "5000000", "-i", url(), "-t", "4", "-map", "0:v", "-c", "copy", "-f", "h264", path},
                    60);
    const std::vector<bytes> got = nal_units(read_file(path));
    unlink(path);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ASSERT_GT(got.size(), 50u) << r.output;

    // The stream starts at a key frame: find it among the pushed units by its IDR slice, and
    // begin both at the SPS in front of it.
    size_t j = 0;
    while (j < got.size() && nal_type(got[j]) != 5) ++j;
    ASSERT_LT(j, got.size()) << "no key frame in what ffmpeg saved";
    size_t k = 0;
    while (k < units_.size() && units_[k] != got[j]) ++k;
    ASSERT_LT(k, units_.size()) << "ffmpeg's first key frame is none of the pushed ones";
    size_t lead = 0;
    while (lead < j && lead < k && nal_type(got[j - lead - 1]) != 5 && nal_type(got[j - lead - 1]) != 1) ++lead;
    ASSERT_GE(lead, 2u) << "SPS and PPS in front of the key frame";
    const size_t from_got = j - lead, from_pushed = k - lead;
    EXPECT_EQ(nal_type(got[from_got]), 7);

    size_t compared = 0;
    for (size_t i = from_got; i < got.size(); ++i, ++compared) {
        const bytes &expected = units_[(from_pushed + compared) % units_.size()];
        if (i + 1 == got.size() && got[i].size() < expected.size()) {
            // The last picture may be cut where ffmpeg stopped reading.
            EXPECT_EQ(got[i], expected.substr(0, got[i].size())) << "unit " << compared;
            break;
        }
        ASSERT_EQ(got[i].size(), expected.size()) << "unit " << compared << " (type " << nal_type(got[i]) << ")";
        ASSERT_TRUE(got[i] == expected) << "unit " << compared << " differs";
    }
    // About 4 s of the clip: 100 pictures, 4 of them key frames with SPS and PPS.
    EXPECT_GE(compared, 95u);
}

INSTANTIATE_TEST_SUITE_P(Transports, FfmpegH264, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace zmr_test
