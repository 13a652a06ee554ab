// The library serving the bundled clip live, for tests that need a real stream: the clip's
// channel, and a pusher that feeds its access units at 25 fps from the start until TearDown.
#ifndef ZMR_TEST_CLIP_FIXTURE_H
#define ZMR_TEST_CLIP_FIXTURE_H

#include <functional>
#include <memory>
#include <string>

#include "support/h264_clip.h"
#include "support/server_fixture.h"

namespace zmr_test {

class clip_fixture : public rtsp_fixture {
protected:
    // Reads the clip and starts the library with the clip's channel at `path` (changed by
    // `adjust` first, when given), then the pusher (with audio when the channel has some). Fails the test when the clip is missing or
    // the library does not start; call it with ASSERT_NO_FATAL_FAILURE.
    void start_clip(const std::string &path, const std::function<void(zmr_rtsp_ch_params_t &)> &adjust = {});
    // The same with G.711 audio on the channel, pushed beside the pictures.
    void start_clip_with_audio(const std::string &path);
    void TearDown() override;

    // The HTTP tunnelling port start_clip opens; 0 for none.
    uint16_t clip_http_port = 0;
    unsigned int clip_max_connections = 16;
    h264_clip clip_;
    std::unique_ptr<clip_pusher> pusher_;
};

}  // namespace zmr_test

#endif
