// The bundled H.264 clip as a host pushes it.
#include "support/h264_clip.h"

#include <stdio.h>

#include <cmath>

#include <chrono>
#include <fstream>
#include <iterator>

#ifndef ZMR_SAMPLES_DIR
#define ZMR_SAMPLES_DIR "samples"
#endif

namespace zmr_test {

// Each unit runs from behind one start code to the next, or to the end of the stream. Bytes before
// the first start code are dropped, and a stream without one gives an empty list.
std::vector<bytes> nal_units(const bytes &stream) {
    std::vector<bytes> units;
    const std::string start_code("\0\0\1", 3);
    size_t pos = stream.find(start_code);
    while (pos != std::string::npos) {
        const size_t start = pos + 3;
        const size_t next = stream.find(start_code, start);
        // The three-byte search leaves the first zero of a 00 00 00 01 start code at the end of
        // the unit before it. The loop below strips it; an H.264 NAL unit cannot end in a zero
        // byte, so no payload is lost.
        size_t end = next == std::string::npos ? stream.size() : next;
        while (end > start && stream[end - 1] == '\0') --end;
        if (end > start) units.push_back(stream.substr(start, end - start));
        pos = next;
    }
    return units;
}

// The type is the low five bits of the header byte: 0x67 gives 7, an SPS. An empty unit gives -1,
// which matches no type.
int nal_type(const bytes &u) { return u.empty() ? -1 : static_cast<unsigned char>(u[0]) & 0x1F; }

std::vector<access_unit> access_units(const std::vector<bytes> &units) {
    std::vector<access_unit> aus;
    bool in_picture = false;
    for (const bytes &u : units) {
        const int t = nal_type(u);
        // A slice header opens with first_mb_in_slice in Exp-Golomb code, where zero is a single 1
        // bit. A set top bit behind the NAL header thus marks a slice at macroblock 0, the start
        // of a picture; later slices of that picture have it clear.
        const bool first_slice = (t == 1 || t == 5) && u.size() > 1 && (static_cast<unsigned char>(u[1]) & 0x80);
        // in_picture keeps leading parameter sets with their picture: types 7, 8, 5, then a first
        // slice of type 1, give two access units, 7 8 5 and 1.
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

namespace {
std::string base64(const bytes &data) {
    char out[512];
    const int n = Encode64_2(out, sizeof out, const_cast<char *>(data.data()), static_cast<int>(data.size()));
    // A failed encoding, or one that would fill the buffer, gives an empty string.
    return n > 0 && n < static_cast<int>(sizeof out) ? std::string(out, static_cast<size_t>(n)) : std::string();
}
}  // namespace

h264_clip bundled_clip() { return bundled_clip("clip.h264"); }

h264_clip bundled_clip(const std::string &file_name) {
    h264_clip c;
    c.units = nal_units(read_file(std::string(ZMR_SAMPLES_DIR) + "/" + file_name));
    c.aus = access_units(c.units);
    bytes sps, pps;
    for (const bytes &u : c.units) {
        if (nal_type(u) == 7 && sps.empty()) sps = u;
        if (nal_type(u) == 8 && pps.empty()) pps = u;
    }
    // Bytes 1 to 3 of the SPS are read below. Returning here leaves plid and sprop empty, so ok()
    // reports false.
    if (sps.size() < 4 || pps.empty()) return c;
    // Six hex digits and the terminator: an SPS starting 67 42 C0 1E gives "42c01e".
    char plid[8];
    snprintf(plid, sizeof plid, "%02x%02x%02x", static_cast<unsigned char>(sps[1]), static_cast<unsigned char>(sps[2]),
             static_cast<unsigned char>(sps[3]));
    c.plid = plid;
    c.sprop = base64(sps) + "," + base64(pps);
    return c;
}

zmr_rtsp_ch_params_t h264_clip::channel(const char *name) {
    zmr_rtsp_ch_params_t ch{};
    ch.name = const_cast<char *>(name);
    ch.video_format = ZM_VIDEO_H264;
    // These pointers, like name, are borrowed: the strings must stay alive and unchanged while the
    // returned parameters are used.
    ch.h264_plid = plid.data();
    ch.h264_sprop = sprop.data();
    ch.video_max_bitrate = 4000;
    ch.video_min_bitrate = 500;
    return ch;
}

namespace {

// G.711 mu-law of a linear 16-bit sample (ITU-T G.711, the segment encoding with bias 0x84).
unsigned char mulaw(int sample) {
    constexpr int bias = 0x84;
    // The limit plus the bias is 32767, so the biased magnitude fits the 15 bits that the mask
    // scans.
    constexpr int clip = 32635;
    const int sign = sample < 0 ? 0x80 : 0;
    int magnitude = sample < 0 ? -sample : sample;
    if (magnitude > clip) magnitude = clip;
    magnitude += bias;
    // The exponent is the position of the highest set bit, 7 for 0x4000 down to 0 for 0x80. Sample
    // 8000 becomes 8132 (0x1FC4): exponent 5, mantissa 15, and the inverted 0x5F is 0xA0.
    int exponent = 7;
    for (int mask = 0x4000; (magnitude & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return static_cast<unsigned char>(~(sign | (exponent << 4) | mantissa));
}

// One 20 ms frame at 8 kHz: 160 samples, eight periods of a 1 kHz tone.
std::string tone_frame() {
    static const double pi = 3.14159265358979323846;
    std::string frame(160, '\0');
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>(mulaw(static_cast<int>(8000 * std::sin(2 * pi * 1000.0 * static_cast<double>(i) / 8000.0))));
    return frame;
}

}  // namespace

// The threads hold the clip by reference, so it must outlive the pusher.
clip_pusher::clip_pusher(h264_clip &clip, int ch, bool audio) : clip_(clip), ch_(ch) {
    const auto start = std::chrono::steady_clock::now();
    if (audio) {
        audio_thread_ = std::thread([this, start] {
            std::string frame = tone_frame();
            uint32_t ts = 0;
            auto next = start;
            while (!stop_) {
                zmr_rtsp_rtp_send(ch_, 0, frame.data(), static_cast<int>(frame.size()), ts, 64, 1);
                ts += 1800;  // 20 ms on the 90 kHz clock
                // Deadlines advance from the common start, so the time spent sending does not add
                // up to drift.
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        });
    }
    thread_ = std::thread([this, start] {
        uint32_t ts = 0;
        auto next = start;
        // 3600 ticks are 40 ms at 90 kHz. The timestamp keeps rising when the index returns to the
        // first picture, so the loop looks like one continuous stream.
        for (size_t i = 0; !stop_ && !clip_.aus.empty(); i = (i + 1) % clip_.aus.size(), ts += 3600) {
            access_unit &au = clip_.aus[i];
            zmr_rtsp_rtp_send(ch_, 1, au.data.data(), static_cast<int>(au.data.size()), ts, 500, au.key ? 1 : 0);
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    });
}

clip_pusher::~clip_pusher() { stop(); }

// Each thread sees the flag only between frames, so this can wait out a sleep of up to about 40
// ms. The joinable checks let the destructor call it again after an explicit stop.
void clip_pusher::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (audio_thread_.joinable()) audio_thread_.join();
}

}  // namespace zmr_test
