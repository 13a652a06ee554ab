// JPEG and ADTS samples taken apart and rebuilt as the MJPEG and AAC senders take them, the
// pusher of several streams, and the comparisons of decoded pictures and sound.
#include "support/media_samples.h"

#include <math.h>

#include <algorithm>

#include "support/h264_clip.h"

#ifndef ZMR_SAMPLES_DIR
#define ZMR_SAMPLES_DIR "samples"
#endif

namespace zmr_test {
namespace {

// The casts keep bytes above 0x7F from being sign-extended. The caller makes sure that at + 1 is
// in range.
unsigned int be16(const bytes &b, size_t at) {
    return static_cast<unsigned int>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

void put16(bytes &b, unsigned int v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
}

// The length field counts its own two bytes but not the marker: a 130-byte body is written with
// length 132.
bytes segment(uint8_t marker, const bytes &body) {
    bytes s = {'\xFF', static_cast<char>(marker)};
    put16(s, static_cast<unsigned int>(body.size() + 2));
    return s + body;
}

// One segment holds both tables, each 64 bytes behind a byte giving 8-bit precision and table id 0
// or 1.
bytes dqt_both(const jpeg_parts &j) { return segment(0xDB, bytes(1, '\0') + j.luma + bytes(1, '\1') + j.chroma); }

}  // namespace

std::string sample_path(const std::string &name) { return std::string(ZMR_SAMPLES_DIR) + "/" + name; }

// Walks the marker segments from SOI and returns at the first SOS with everything behind its
// header as the scan. Malformed input, or a file without SOS, gives a default jpeg_parts, never a
// half-filled one.
jpeg_parts parse_jpeg(const bytes &f) {
    jpeg_parts j;
    if (f.size() < 4 || static_cast<uint8_t>(f[0]) != 0xFF || static_cast<uint8_t>(f[1]) != 0xD8) return j;
    size_t at = 2;
    while (at + 4 <= f.size()) {
        if (static_cast<uint8_t>(f[at]) != 0xFF) return jpeg_parts{};
        const uint8_t m = static_cast<uint8_t>(f[at + 1]);
        const size_t len = be16(f, at + 2);
        if (at + 2 + len > f.size()) return jpeg_parts{};
        const bytes body = f.substr(at + 4, len - 2);
        if (m == 0xDB) {
            // A table is an id byte and 64 values. A nonzero high nibble announces 16-bit values,
            // which would break the 65-byte step, so such a file is rejected.
            for (size_t p = 0; p + 65 <= body.size(); p += 65) {
                if ((body[p] & 0xF0) != 0) return jpeg_parts{};
                ((body[p] & 0x0F) == 0 ? j.luma : j.chroma) = body.substr(p + 1, 64);
            }
        } else if (m == 0xC4) {
            // Tables may be spread over several DHT segments; their joined bodies can be written
            // back as a single one.
            j.huffman += body;
        } else if (m == 0xC0) {
            // The body holds precision at 0, height at 1, width at 3, the component count at 5,
            // then the first component's id at 6 and its sampling factors at 7.
            j.sof0 = f.substr(at, 2 + len);
            j.height = be16(body, 1);
            j.width = be16(body, 3);
            // Luma sampling 2x2 is 4:2:0 (type 1), 2x1 is 4:2:2 (type 0).
            j.rtp_type = static_cast<uint8_t>(body[7]) == 0x22 ? 1 : 0;
        } else if (m == 0xDD) {
            j.restart_interval = be16(body, 0);
        } else if (m == 0xDA) {
            j.sos = f.substr(at, 2 + len);
            size_t end = f.size();
            if (end >= 2 && static_cast<uint8_t>(f[end - 2]) == 0xFF && static_cast<uint8_t>(f[end - 1]) == 0xD9)
                end -= 2;
            j.scan = f.substr(at + 2 + len, end - (at + 2 + len));
            // RFC 2435 adds 64 to the type when restart markers are present, so 4:2:0 becomes 65.
            // It is added here because a SOF0 after the DRI would overwrite it.
            if (j.restart_interval != 0) j.rtp_type += 64;
            return j;
        }
        at += 2 + len;
    }
    return jpeg_parts{};
}

std::vector<bytes> split_jpegs(const bytes &s) {
    std::vector<bytes> out;
    size_t start = 0;
    // EOI cannot appear inside a scan (0xFF there is followed by 0x00 or a restart marker).
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (static_cast<uint8_t>(s[i]) == 0xFF && static_cast<uint8_t>(s[i + 1]) == 0xD9) {
            // The EOI stays with its picture. Bytes behind the last EOI are dropped, so a
            // truncated final picture is not returned.
            out.push_back(s.substr(start, i + 2 - start));
            start = i + 2;
            ++i;
        }
    }
    return out;
}

bytes dm36x_frame(const jpeg_parts &j) {
    // The explicit length is needed because the literal contains zero bytes.
    const bytes jfif("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
    bytes f = "\xFF\xD8" + segment(0xE0, jfif) + dqt_both(j) + segment(0xC4, j.huffman) + j.sof0;
    bytes dri;
    put16(dri, j.restart_interval);
    f += segment(0xDD, dri) + j.sos;
    // The scan was cut before its EOI, so the frame ends without one.
    return f + j.scan;
}

// Unlike dm36x_frame, this writes neither an APP0 nor a DRI segment.
bytes asc885x_frame(const jpeg_parts &j) {
    return "\xFF\xD8" + dqt_both(j) + segment(0xC4, j.huffman) + j.sof0 + j.sos + j.scan;
}

zmr_rtsp_ch_params_t mjpeg_channel_for(const char *name, const jpeg_parts &jpeg, unsigned int type, unsigned int q) {
    zmr_rtsp_ch_params_t ch{};
    ch.name = const_cast<char *>(name);
    ch.video_format = ZM_VIDEO_MJPEG;
    ch.jpeg_width = jpeg.width;
    ch.jpeg_height = jpeg.height;
    ch.jpeg_type = type;
    ch.jpeg_quantization = q;
    ch.video_max_bitrate = 4000;
    ch.video_min_bitrate = 500;
    return ch;
}

// Any bad header or length discards the whole result; fewer than seven bytes left at the end are
// ignored.
std::vector<bytes> adts_frames(const bytes &f) {
    std::vector<bytes> out;
    size_t at = 0;
    while (at + 7 <= f.size()) {
        if (static_cast<uint8_t>(f[at]) != 0xFF || (static_cast<uint8_t>(f[at + 1]) & 0xF0) != 0xF0) return {};
        // The 13-bit length, header included, is spread over three bytes: low bits 0 of byte 3,
        // then 0x2E and 0xE0, give 368 + 7 = 375.
        const size_t len = (static_cast<uint8_t>(f[at + 3]) & 3u) << 11 | static_cast<uint8_t>(f[at + 4]) << 3 |
                           static_cast<uint8_t>(f[at + 5]) >> 5;
        // A length below the header size is refused; zero would keep the loop in place forever.
        if (len < 7 || at + len > f.size()) return {};
        out.push_back(f.substr(at, len));
        at += len;
    }
    return out;
}

// Expects a frame with a 7-byte header. The inserted CRC field is a fixed pattern, not computed
// from the data.
bytes with_adts_crc(const bytes &frame) {
    bytes f = frame.substr(0, 7) + bytes("\x5A\xA5", 2) + frame.substr(7);
    const size_t len = f.size();
    f[1] = static_cast<char>(f[1] & ~1);  // protection_absent 0
    // The length grows by two and is rewritten without touching the neighbouring header bits: 375
    // becomes 377, stored as 0x2F in byte 4 and 1 in the top three bits of byte 5.
    f[3] = static_cast<char>((f[3] & ~3) | ((len >> 11) & 3));
    f[4] = static_cast<char>((len >> 3) & 0xFF);
    f[5] = static_cast<char>((f[5] & 0x1F) | ((len & 7) << 5));
    return f;
}

media_pusher::media_pusher(std::vector<stream> streams) : streams_(std::move(streams)) {
    thread_ = std::thread([this] {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        std::vector<uint64_t> pushed(streams_.size(), 0);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            // Each stream's next frame is due at its index times its interval from the start.
            auto next = clock::time_point::max();
            for (size_t s = 0; s < streams_.size(); ++s) {
                stream &st = streams_[s];
                if (st.frames.empty()) continue;
                // Computed from the frame index, so rounding does not accumulate: at 1920 ticks,
                // frames are due at 0, 21333 and 42666 microseconds.
                const auto due = start + std::chrono::microseconds(pushed[s] * st.ticks * 1000 / 90);
                if (due <= clock::now()) {
                    const size_t i = pushed[s] % st.frames.size();
                    const bool key = st.key.empty() || st.key[i];
                    zmr_rtsp_rtp_send(st.ch, st.media_type, &st.frames[i][0], static_cast<int>(st.frames[i].size()),
                                      static_cast<uint32_t>(pushed[s] * st.ticks), 500, key ? 1 : 0);
                    ++pushed[s];
                    // A time already reached makes the wait below return at once, and the scan
                    // restarts at the first stream. Late frames are thus caught up one per pass,
                    // with stop_ checked between them.
                    next = clock::now();
                    break;
                }
                next = std::min(next, due);
            }
            // No stream has frames, so the thread ends.
            if (next == clock::time_point::max()) break;
            // The mutex is released only while waiting here; stop() therefore cannot set the flag
            // in the middle of a send.
            wake_.wait_until(lock, next, [this] { return stop_; });
        }
    });
}

media_pusher::~media_pusher() { stop(); }

void media_pusher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // The lock is already released: the thread needs it to return from its wait, and joining while
    // holding it would deadlock.
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// A size mismatch or empty input gives -1, which fails a minimum check. Identical data gives 99
// instead of dividing by zero. A mean squared error of 6.5 gives about 40 dB.
double psnr(const bytes &a, const bytes &b) {
    if (a.size() != b.size() || a.empty()) return -1;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

// Measures the first channel by its rising zero crossings. Zero channels, a zero rate or less than
// a tenth of a second of sound gives 0.
double tone_frequency(const bytes &pcm, unsigned int channels, unsigned int rate) {
    const size_t frame = 2u * channels;
    const size_t n = channels != 0 ? pcm.size() / frame : 0;
    if (n < rate / 10 || rate == 0) return 0;
    auto sample = [&](size_t i) {
        return static_cast<int16_t>(static_cast<uint8_t>(pcm[i * frame]) | static_cast<uint8_t>(pcm[i * frame + 1]) << 8);
    };
    std::vector<size_t> rising;
    for (size_t i = 1; i < n; ++i)
        if (sample(i - 1) < 0 && sample(i) >= 0) rising.push_back(i);
    // The median length of ten periods: the transient where a looped clip starts again, or a
    // decoder's start, spoils a few windows and moves the median not at all.
    constexpr size_t periods = 10;
    // At least eleven crossings are needed for one span, so the median below has an element to
    // read.
    if (rising.size() <= periods) return 0;
    std::vector<size_t> spans;
    for (size_t i = 0; i + periods < rising.size(); ++i) spans.push_back(rising[i + periods] - rising[i]);
    std::nth_element(spans.begin(), spans.begin() + static_cast<long>(spans.size() / 2), spans.end());
    // At 48 kHz, ten periods of a 1 kHz tone span 480 samples: 10 * 48000 / 480 = 1000.
    return static_cast<double>(periods) * rate / static_cast<double>(spans[spans.size() / 2]);
}

}  // namespace zmr_test
