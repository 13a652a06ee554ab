// The bundled H.265 clip as a host pushes it: its NAL units, and its access units with the
// encoder's own start codes (3 and 4 bytes), in the clip record that clip_pusher feeds.
#ifndef ZMR_TESTS_SUPPORT_H265_CLIP_H
#define ZMR_TESTS_SUPPORT_H265_CLIP_H

#include "support/h264_clip.h"

namespace zmr_test {

// The type of an H.265 NAL unit (from its 2-byte header), -1 for a unit too short for one.
int h265_type(const bytes &unit);
inline bool h265_irap(int type) { return type >= 16 && type <= 21; }
inline bool h265_vcl(int type) { return type >= 0 && type < 32; }

// samples/clip.h265 cut into access units (key set for those with an IRAP picture); plid and
// sprop stay empty: an H.265 channel's record carries no parameter texts.
h264_clip bundled_h265_clip();

// An H.265 channel without audio.
zmr_rtsp_ch_params_t h265_channel(const char *name);

}  // namespace zmr_test

#endif
