// The bundled Motion JPEG and AAC samples as a host pushes them: JPEG files taken apart into
// their tables, segments and scan data, rebuilt as the frames of the three MJPEG senders
// (bare scan data, and the fixed-size headers of the two camera chips' encoders); ADTS files cut
// into frames, also with a CRC field; and a pusher thread that feeds frames of several streams
// at their own pace.
#ifndef ZMR_TESTS_SUPPORT_MEDIA_SAMPLES_H
#define ZMR_TESTS_SUPPORT_MEDIA_SAMPLES_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zmr_rtsp_srv.h"

namespace zmr_test {

using bytes = std::string;

// Path of a file in samples/ of the source tree.
std::string sample_path(const std::string &name);

// A baseline JPEG file with the standard Huffman tables, taken apart. Empty `scan` when the
// file could not be read as one.
struct jpeg_parts {
    bytes luma, chroma;    // the 64 entries of tables 0 and 1, in the file's zigzag order
    bytes huffman;         // the bodies of all DHT segments, one after another
    bytes sof0;            // the whole SOF0 segment, marker included
    bytes sos;             // the whole SOS segment, marker included
    unsigned int restart_interval = 0;
    unsigned int width = 0, height = 0;
    unsigned int rtp_type = 0;  // RFC 2435 type: 0 for 4:2:2, 1 for 4:2:0 (64 more with restarts)
    bytes scan;                 // the entropy-coded data behind SOS, without EOI
    bool ok() const { return !scan.empty(); }
};
jpeg_parts parse_jpeg(const bytes &file);
// The JPEG files of a file that holds several one after another.
std::vector<bytes> split_jpegs(const bytes &stream);

// The frames the chip variants' encoders write for the same picture: the 613-byte DM36x header
// (SOI, JFIF, one DQT with both tables at 20, one DHT, SOF0 at 574, DRI at 593, SOS) and the
// 589-byte ASC885x header (SOI, DQT, DHT, SOF0, SOS), each followed by the scan data.
bytes dm36x_frame(const jpeg_parts &jpeg);
bytes asc885x_frame(const jpeg_parts &jpeg);

// An MJPEG channel for frames of `jpeg` for the sender that `type` and `q` select.
zmr_rtsp_ch_params_t mjpeg_channel_for(const char *name, const jpeg_parts &jpeg, unsigned int type, unsigned int q);

// The ADTS frames of an ADTS file (each with its header); empty when the file is not one.
std::vector<bytes> adts_frames(const bytes &file);
// The same frame with protection_absent 0: a 16-bit CRC field behind the 7 header bytes
// (its value is not checked by receivers of RTP, which never see the header).
bytes with_adts_crc(const bytes &frame);

// Pushes frames of several streams from one thread, each stream at its own frame interval,
// its 90 kHz timestamps advancing by `ticks` per frame, in a loop until stopped or destroyed.
class media_pusher {
public:
    struct stream {
        int ch = 0;
        int media_type = 1;  // as zmr_rtsp_rtp_send takes it: 0 audio, 1 video
        std::vector<bytes> frames;
        std::vector<bool> key;  // per frame; all key frames when empty
        uint32_t ticks = 3600;  // 90 kHz ticks per frame
    };
    explicit media_pusher(std::vector<stream> streams);
    ~media_pusher();
    media_pusher(const media_pusher &) = delete;
    media_pusher &operator=(const media_pusher &) = delete;
    void stop();

private:
    std::vector<stream> streams_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Decoded pictures and sound, as the tests compare them.
// PSNR in dB of two byte planes of the same size; 99 when they are identical, -1 when the
// sizes differ or are 0.
double psnr(const bytes &a, const bytes &b);
// The frequency of a tone in 16-bit little-endian PCM of `channels` interleaved channels at
// `rate`, from the rising zero crossings of the first channel: the median length of ten
// periods (0 when there are too few samples).
double tone_frequency(const bytes &pcm, unsigned int channels, unsigned int rate);

}  // namespace zmr_test

#endif
