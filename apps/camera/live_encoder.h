/* The sample camera's live mode: a moving test pattern encoded to H.264 as it is shown,
 * stamped from the clock, pushed on one channel by a thread of its own. It forces the next
 * picture to an IDR when the library asks for a key frame and follows the library's bit-rate
 * requests. Built only when the build found x264 (ZMR_CAMERA_X264); without it live_available()
 * is 0 and the camera plays its clip. */
#ifndef ZMR_CAMERA_LIVE_ENCODER_H
#define ZMR_CAMERA_LIVE_ENCODER_H

#include <stddef.h>

struct live_encoder;

/* 1 when this build can encode. */
int live_available(void);

/* Opens the encoder (width x height at fps, a key frame every gop_frames, kbps target) for
 * channel ch and writes the SDP texts of its parameter sets (profile-level-id into plid,
 * sprop-parameter-sets into sprop). NULL with a message on standard error on failure. */
struct live_encoder *live_open(int ch, int width, int height, int fps, int gop_frames, int kbps, char *plid,
                               size_t plid_size, char *sprop, size_t sprop_size);
/* Registers the bit-rate callbacks and, when honour_requests is non-zero, the key-frame
 * request callback with the library (before its start-up). */
void live_register(struct live_encoder *e, int honour_requests);
/* Starts the pushing thread (after the library's start-up). */
int live_start(struct live_encoder *e);
/* Stops the pushing thread: no frame is pushed once it returns (before the library's stop). */
void live_halt(struct live_encoder *e);
/* Stops the thread if it still runs and frees the encoder. The library's connection threads
 * call the bit-rate callbacks with it until the library has stopped: call this after
 * zmr_rtsp_srv_term2, or before the start-up. */
void live_stop(struct live_encoder *e);
/* Figures for the --stats line: pictures forced to IDR on request, and the current target. */
unsigned int live_forced_idr(const struct live_encoder *e);
int live_kbps(const struct live_encoder *e);

#endif
