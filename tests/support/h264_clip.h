// The bundled H.264 clip as a host pushes it: cut into NAL units and access units, its SDP
// texts taken from the SPS and PPS, and a pusher thread that feeds it at 25 fps.
#ifndef ZMR_TESTS_SUPPORT_H264_CLIP_H
#define ZMR_TESTS_SUPPORT_H264_CLIP_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zmr_rtsp_srv.h"

namespace zmr_test {

using bytes = std::string;

// NAL units of an Annex B byte stream (start codes of 3 or 4 bytes), without start codes and
// trailing zero bytes.
std::vector<bytes> nal_units(const bytes &stream);
int nal_type(const bytes &unit);

struct access_unit {
    bytes data;  // each unit behind 00 00 00 01, as the packetizer wants it
    bool key = false;
};

// Units grouped into access units: a new one at a delimiter, SEI or parameter set after a
// picture, or at the first slice of the next picture.
std::vector<access_unit> access_units(const std::vector<bytes> &units);

bytes read_file(const std::string &path);

struct h264_clip {
    std::vector<bytes> units;
    std::vector<access_unit> aus;
    std::string plid;   // profile-level-id from the SPS
    std::string sprop;  // sprop-parameter-sets: Base64 of SPS and PPS
    bool ok() const { return !aus.empty() && !plid.empty() && !sprop.empty(); }
    // An H.264 channel without audio that describes this clip; the texts live in the clip.
    zmr_rtsp_ch_params_t channel(const char *name);
};

// samples/clip.h264 of the source tree.
h264_clip bundled_clip();
// Another clip of samples/, e.g. "clip_320x180.h264".
h264_clip bundled_clip(const std::string &file_name);

// Pushes a clip's access units into channel `ch` at 25 fps in a loop with 90 kHz timestamps,
// from its own thread, until stopped or destroyed. With `audio`, a second thread pushes 20 ms
// G.711 mu-law frames of a 1 kHz tone on the same clock from the same moment on, as a camera's
// audio encoder would.
class clip_pusher {
public:
    clip_pusher(h264_clip &clip, int ch = 0, bool audio = false);
    ~clip_pusher();
    clip_pusher(const clip_pusher &) = delete;
    clip_pusher &operator=(const clip_pusher &) = delete;
    void stop();

private:
    h264_clip &clip_;
    int ch_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::thread audio_thread_;
};

}  // namespace zmr_test

#endif
