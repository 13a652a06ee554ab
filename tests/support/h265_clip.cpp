// The bundled H.265 clip as a host pushes it.
#include "support/h265_clip.h"

#ifndef ZMR_SAMPLES_DIR
#define ZMR_SAMPLES_DIR "samples"
#endif

namespace zmr_test {

int h265_type(const bytes &u) { return u.size() < 2 ? -1 : (static_cast<unsigned char>(u[0]) >> 1) & 0x3F; }

h264_clip bundled_h265_clip() {
    h264_clip c;
    const bytes stream = read_file(std::string(ZMR_SAMPLES_DIR) + "/clip.h265");
    c.units = nal_units(stream);
    // Access units (H.265 7.4.2.4.4): a new one at a delimiter, parameter set or prefix SEI
    // behind a picture, or at a slice whose first_slice_segment_in_pic_flag is set. Each keeps
    // the start codes of the file.
    const std::string code("\0\0\1", 3);
    bool in_picture = false;
    size_t au_start = 0;
    for (size_t pos = stream.find(code); pos != std::string::npos;) {
        const size_t begin = pos > 0 && stream[pos - 1] == '\0' ? pos - 1 : pos;
        const bytes head = stream.substr(pos + 3, 3);
        const int type = h265_type(head);
        const bool first_slice = h265_vcl(type) && head.size() == 3 && (static_cast<unsigned char>(head[2]) & 0x80);
        if (in_picture && (first_slice || (!h265_vcl(type) && (type <= 35 || type == 39)))) {
            c.aus.push_back({stream.substr(au_start, begin - au_start), false});
            au_start = begin;
            in_picture = false;
        }
        if (h265_vcl(type)) in_picture = true;
        pos = stream.find(code, pos + 3);
    }
    if (in_picture) c.aus.push_back({stream.substr(au_start), false});
    for (access_unit &au : c.aus)
        for (const bytes &u : nal_units(au.data)) au.key = au.key || h265_irap(h265_type(u));
    return c;
}

zmr_rtsp_ch_params_t h265_channel(const char *name) {
    zmr_rtsp_ch_params_t ch{};
    ch.name = const_cast<char *>(name);
    ch.video_format = ZM_VIDEO_H265;
    ch.video_max_bitrate = 4000;
    ch.video_min_bitrate = 400;
    return ch;
}

}  // namespace zmr_test
