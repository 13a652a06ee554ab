/*
 * Runs the clip from server start to teardown: the pusher is created only once the library has
 * started and destroyed before the base fixture tears down.
 */
#include "support/clip_fixture.h"

#include <gtest/gtest.h>

namespace zmr_test {

void clip_fixture::start_clip(const std::string &path, const std::function<void(zmr_rtsp_ch_params_t &)> &adjust) {
    clip_ = bundled_clip();
    ASSERT_TRUE(clip_.ok()) << "samples/clip.h264 is missing or unreadable";
    zmr_rtsp_ch_params_t ch = clip_.channel(path.c_str());
    if (adjust) adjust(ch);
    ASSERT_EQ(start({ch}, clip_max_connections, clip_http_port), 0);
    pusher_ = std::make_unique<clip_pusher>(clip_, 0, ch.audio_format != 0);
}

void clip_fixture::start_clip_with_audio(const std::string &path) {
    start_clip(path, [](zmr_rtsp_ch_params_t &ch) { ch.audio_format = ZM_AUDIO_G711; });
}

void clip_fixture::TearDown() {
    // Destroying the pusher joins its threads, which send into the library and read clip_.
    pusher_.reset();
    rtsp_fixture::TearDown();
}

}  // namespace zmr_test
