// GStreamer's rtspsrc talks to the library over the ONVIF backchannel while it plays /live:
// tools/talk/zmr_talk.py sends a sine tone as G.711 or AAC over UDP or interleaved TCP, and
// what the host's callback receives must be that tone, in order and without gaps.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "support/clip_fixture.h"
#include "support/process.h"
#include "support/rtp_sender.h"

namespace zmr_test {
namespace {

const std::string talk_script = std::string(ZMR_SAMPLES_DIR) + "/../tools/talk/zmr_talk.py";

// Uses the same /usr/bin/python3 that later runs the talk script, so bindings installed for
// another interpreter do not count. A missing gi module or Gst typelib makes the import exit
// nonzero.
bool have_python_gstreamer() {
    const process_result r = run_process(
        {"/usr/bin/python3", "-c", "import gi; gi.require_version('Gst', '1.0'); from gi.repository import Gst"}, 30);
    return r.exit_code == 0;
}

// G.711 mu-law to linear (ITU-T G.711).
int mulaw_to_linear(unsigned char u) {
    // Mu-law bytes travel inverted. Byte 0x00 becomes 0xFF: exponent 7, mantissa 15, magnitude
    // (120 + 132) << 7 = 32256, and the set sign bit gives 132 - 32256 = -32124. Byte 0xFF gives
    // 0, since the bias 0x84 cancels out.
    u = static_cast<unsigned char>(~u);
    const int exponent = (u >> 4) & 7;
    const int mantissa = u & 15;
    const int magnitude = ((mantissa << 3) + 0x84) << exponent;
    return (u & 0x80) ? 0x84 - magnitude : magnitude - 0x84;
}

// The frequency of a tone from its rising zero crossings.
double tone_frequency(const std::vector<int> &samples, double rate) {
    // A sine crosses zero upwards once per cycle, so 1320 crossings in 24000 samples at 8000 Hz
    // give 1320 * 8000 / 24000 = 440 Hz.
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    return samples.empty() ? 0 : crossings * rate / static_cast<double>(samples.size());
}

// The access units of one RFC 3640 AAC-hbr payload (13-bit sizes, 3-bit indices).
std::vector<std::string> access_units(const std::string &p) {
    std::vector<std::string> units;
    if (p.size() < 2) return units;
    // The leading 16-bit field counts header bits, not bytes: 16 means one 2-byte header, so the
    // first unit starts at offset 4.
    const size_t header_bytes = (static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1])) / 8;
    size_t at = 2 + header_bytes;
    for (size_t h = 2; h + 1 < 2 + header_bytes && h + 1 < p.size(); h += 2) {
        // The shift drops the 3 index bits: header 0x0C80 is a unit of 400 bytes.
        const size_t size = (static_cast<unsigned char>(p[h]) << 8 | static_cast<unsigned char>(p[h + 1])) >> 3;
        // A unit running past the payload ends the parse; the units before it are still returned.
        if (at + size > p.size()) break;
        units.push_back(p.substr(at, size));
        at += size;
    }
    return units;
}

// An ADTS header for AAC-LC, 44.1 kHz, two channels, as the backchannel's SDP describes it.
std::string adts(const std::string &au) {
    // The ADTS length includes its own 7 header bytes and is split over h[3], h[4] and h[5]. A
    // 400-byte unit gives n = 407, stored as 0, 50 and 7.
    const size_t n = au.size() + 7;
    const unsigned char h[7] = {0xff, 0xf1, (1 << 6) | (4 << 2), static_cast<unsigned char>((2 << 6) | (n >> 11)),
                                static_cast<unsigned char>(n >> 3), static_cast<unsigned char>(((n & 7) << 5) | 0x1f),
                                0xfc};
    return std::string(reinterpret_cast<const char *>(h), 7) + au;
}

// The parameter is the pair codec, transport.
class GstreamerBackchannel : public clip_fixture,
                             public ::testing::WithParamInterface<std::tuple<const char *, const char *>> {
protected:
    void SetUp() override {
        if (!have_program("gst-launch-1.0") || !have_python_gstreamer())
            GTEST_SKIP() << "GStreamer or its Python bindings are not installed (scripts/test.sh installs them)";
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/live", [](zmr_rtsp_ch_params_t &ch) { ch.audio_format = ZM_AUDIO_G711; }));
        ASSERT_EQ(zmr_rtp_backchannel_init(backchannel_recorder::callback, ZMR_BACKCHANNEL_G711 | ZMR_BACKCHANNEL_AAC),
                  0);
    }
    void TearDown() override {
        // googletest runs this even after a skip in SetUp. The callback is cleared here, while
        // recorder_ still exists, so no registration outlives the test.
        clip_fixture::TearDown();
        zmr_rtp_backchannel_init(nullptr, 0);
    }
    backchannel_recorder recorder_;
};

TEST_P(GstreamerBackchannel, HostReceivesTheTone) {
    const std::string codec = std::get<0>(GetParam());
    const std::string transport = std::get<1>(GetParam());
    const double freq = codec == "pcmu" ? 440 : 1000;
    const process_result r =
        run_process({"/usr/bin/python3", talk_script, "rtsp://127.0.0.1:" + std::to_string(port) + "/live", "--codec",
                     codec, "--transport", transport, "--seconds", "3", "--freq", std::to_string(static_cast<int>(freq))},
                    90);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(wait_until([&] { return recorder_.count() > 0; }, 5s)) << r.output;
    const auto got = recorder_.payloads();
    ASSERT_GT(got.size(), 20u) << r.output;

    // In order and without gaps: each timestamp follows from the samples before it.
    const bool g711 = codec == "pcmu";
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].client, "127.0.0.1");
        EXPECT_EQ(got[i].format, g711 ? ZMR_BACKCHANNEL_G711 : ZMR_BACKCHANNEL_AAC);
        if (i == 0) continue;
        // G.711 has one byte per sample, so 160 bytes advance the timestamp by 160. An AAC access
        // unit holds 1024 samples, so a payload with two units advances it by 2048.
        const unsigned int step = g711 ? static_cast<unsigned int>(got[i - 1].payload.size())
                                       : 1024u * static_cast<unsigned int>(access_units(got[i - 1].payload).size());
        ASSERT_EQ(got[i].timestamp - got[i - 1].timestamp, step) << "gap before payload " << i;
    }

    std::vector<int> samples;
    double rate = 8000;
    if (g711) {
        for (const received_payload &p : got)
            for (char c : p.payload) samples.push_back(mulaw_to_linear(static_cast<unsigned char>(c)));
    } else {
        // Decoded by ffmpeg from the access units behind ADTS headers.
        char in_name[] = "/tmp/zmr_talk_XXXXXX.aac";
        char out_name[] = "/tmp/zmr_talk_XXXXXX.raw";
        // The 4 is the length of the ".aac" suffix that mkstemps must leave alone; it rewrites the
        // X's in place, hence the writable arrays.
        const int in_fd = mkstemps(in_name, 4);
        const int out_fd = mkstemps(out_name, 4);
        ASSERT_TRUE(in_fd >= 0 && out_fd >= 0);
        // Just the unique name is needed: ffmpeg opens the file itself, and -y lets it overwrite
        // the empty one.
        close(out_fd);
        std::string stream;
        for (const received_payload &p : got)
            for (const std::string &au : access_units(p.payload)) stream += adts(au);
        ASSERT_EQ(write(in_fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
        close(in_fd);
        // The mono downmix matters: interleaved stereo would double the sample count and halve the
        // measured frequency.
        const process_result d = run_process(
            {"ffmpeg", "-y", "-v", "error", "-f", "aac", "-i", in_name, "-f", "s16le", "-ac", "1", "-ar", "44100", out_name},
            60);
        std::ifstream raw(out_name, std::ios::binary);
        const std::string pcm((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
        // Both files go before the exit code is asserted, so a failed decode leaves nothing
        // behind.
        unlink(in_name);
        unlink(out_name);
        ASSERT_EQ(d.exit_code, 0) << d.output;
        // Joins little-endian byte pairs: 0x00, 0xFF is 0xFF00, or -256. The unsigned casts stop a
        // low byte of 0x80 or more from sign-extending over the high one.
        for (size_t i = 0; i + 1 < pcm.size(); i += 2)
            samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(pcm[i]) |
                                                                  static_cast<unsigned char>(pcm[i + 1]) << 8)));
        rate = 44100;
    }
    const double measured = tone_frequency(samples, rate);
    // The 3% tolerance accepts 426.8 to 453.2 Hz for the 440 Hz tone and 970 to 1030 Hz for 1000
    // Hz. Without samples the measured value is 0 and fails.
    EXPECT_NEAR(measured, freq, freq * 0.03) << samples.size() << " samples";
}

INSTANTIATE_TEST_SUITE_P(CodecsAndTransports, GstreamerBackchannel,
                         ::testing::Combine(::testing::Values("pcmu", "aac"), ::testing::Values("udp", "tcp")));

}  // namespace
}  // namespace zmr_test
