// ffmpeg plays the bundled H.264 clip that a pusher thread feeds at 25 fps: it decodes about
// 25 pictures a second over UDP and interleaved TCP, and what it saves without re-encoding
// equals, NAL unit for NAL unit, what the host pushed from the first key frame on.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/server_fixture.h"

#ifndef ZMR_SAMPLES_DIR
#define ZMR_SAMPLES_DIR "samples"
#endif

namespace zmr_test {
namespace {

using bytes = std::string;

// NAL units of an Annex B byte stream (start codes of 3 or 4 bytes), without start codes and
// trailing zero bytes.
std::vector<bytes> nal_units(const bytes &stream) {
    std::vector<bytes> units;
    size_t pos = stream.find(std::string("\0\0\1", 3));
    while (pos != std::string::npos) {
        const size_t start = pos + 3;
        size_t next = stream.find(std::string("\0\0\1", 3), start);
        size_t end = next == std::string::npos ? stream.size() : next;
        while (end > start && stream[end - 1] == '\0') --end;
        if (end > start) units.push_back(stream.substr(start, end - start));
        pos = next;
    }
    return units;
}

int nal_type(const bytes &u) { return u.empty() ? -1 : static_cast<unsigned char>(u[0]) & 0x1F; }

struct access_unit {
    bytes data;  // each unit behind 00 00 00 01, as the packetizer wants it
    bool key = false;
};

// The clip cut into access units: a new one at a delimiter, SEI or parameter set after a
// picture, or at the first slice (first_mb_in_slice 0) of the next picture.
std::vector<access_unit> access_units(const std::vector<bytes> &units) {
    std::vector<access_unit> aus;
    bool in_picture = false;
    for (const bytes &u : units) {
        const int t = nal_type(u);
        const bool first_slice = (t == 1 || t == 5) && u.size() > 1 && (static_cast<unsigned char>(u[1]) & 0x80);
        if (aus.empty() || (in_picture && ((t >= 6 && t <= 9) || first_slice))) {
            aus.emplace_back();
            in_picture = false;
        }
        if (t == 1 || t == 5) in_picture = true;
        if (t == 5) aus.back().key = true;
        aus.back().data += std::string("\0\0\0\1", 4) + u;
    }
    return aus;
}

bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base64(const bytes &data) {
    char out[512];
    const int n = Encode64_2(out, sizeof out, const_cast<char *>(data.data()), static_cast<int>(data.size()));
    return n > 0 && n < static_cast<int>(sizeof out) ? std::string(out, static_cast<size_t>(n)) : std::string();
}

class FfmpegH264 : public server_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/test.sh installs it)";
        units_ = nal_units(read_file(std::string(ZMR_SAMPLES_DIR) + "/clip.h264"));
        ASSERT_FALSE(units_.empty()) << "the bundled clip is missing";
        aus_ = access_units(units_);
        ASSERT_EQ(aus_.size(), 250u);
        server_fixture::SetUp();

        bytes sps, pps;
        for (const bytes &u : units_) {
            if (nal_type(u) == 7 && sps.empty()) sps = u;
            if (nal_type(u) == 8 && pps.empty()) pps = u;
        }
        ASSERT_GE(sps.size(), 4u);
        ASSERT_FALSE(pps.empty());
        char plid[8];
        snprintf(plid, sizeof plid, "%02x%02x%02x", static_cast<unsigned char>(sps[1]),
                 static_cast<unsigned char>(sps[2]), static_cast<unsigned char>(sps[3]));
        plid_ = plid;
        sprop_ = base64(sps) + "," + base64(pps);
        zmr_rtsp_ch_params_t ch = h264_channel("/clip");
        ch.h264_plid = plid_.data();
        ch.h264_sprop = sprop_.data();
        ch.audio_format = ZM_AUDIO_NONE;
        ASSERT_EQ(start({ch}), 0);
        pusher_ = std::thread([this] { push(); });
    }

    void TearDown() override {
        stop_ = true;
        if (pusher_.joinable()) pusher_.join();
        server_fixture::TearDown();
    }

    // The host's encoder: the clip's access units at 25 fps in a loop, 90 kHz timestamps.
    void push() {
        uint32_t ts = 0;
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; !stop_; i = (i + 1) % aus_.size(), ts += 3600) {
            access_unit &au = aus_[i];
            zmr_rtsp_rtp_send(0, 1, au.data.data(), static_cast<int>(au.data.size()), ts, 500, au.key ? 1 : 0);
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/clip"; }

    std::vector<bytes> units_;
    std::vector<access_unit> aus_;

private:
    std::string plid_, sprop_;
    std::atomic<bool> stop_{false};
    std::thread pusher_;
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
