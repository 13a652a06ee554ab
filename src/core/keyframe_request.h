// Key-frame requests to the host's encoder: sessions that wait for a key frame and receivers
// that ask for one (RTCP PLI and FIR) mark their channel, and one thread outside every
// registry lock turns the marks into at most one host call per channel and interval.
#ifndef ZMR_CORE_KEYFRAME_REQUEST_H
#define ZMR_CORE_KEYFRAME_REQUEST_H

#include <stdint.h>

#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// Per channel, zero-filled with the channel record. Every field is accessed atomically: the
// marks come from frame threads (under rtp_sessions_sm4) and connection threads, the calls
// from whichever thread polls first, the figures are read by host threads.
typedef struct {
    int wanted;             // a session waits for a key frame, or a receiver asked for one
    int calling;            // 1 while one thread decides and calls; the others leave it to it
    int outstanding;        // a request was made and no key frame has come since
    int requested;          // 1 once a request was made (last_request_ms is valid)
    uint32_t last_request_ms;
    uint32_t requests;      // host calls made
    uint32_t honoured;      // requests followed by a key frame before the next request
    uint32_t feedback_pli;  // valid PLI addressed to one of the channel's streams
    uint32_t feedback_fir;  // valid FIR entries, new sequence numbers only
    uint32_t feedback_malformed;  // payload-specific feedback too short or of a wrong length
    uint32_t play_to_packet_last_ms;  // PLAY to the session's first packet: last, highest
    uint32_t play_to_packet_max_ms;
    uint32_t play_to_packet_count;
} zmr_keyframe_state_t;

// Marks the channel (any thread, under any lock: one atomic store). Channels outside the
// table are ignored.
void zmr_keyframe_want(int ch);
// A key frame of the channel's video is about to be sent (the frame's thread, before its
// first packet; atomics only, so also under rtp_sessions_sm4): the marks made so far are
// answered by it.
void zmr_keyframe_arrived(int ch);
// Makes the host call when the channel is marked and the coalescing rules allow one. Never
// with a registry lock held: the host's callback runs inside.
void zmr_keyframe_poll(int ch);
// Receiver feedback, counted for the statistics (connection and RTCP threads).
enum { ZMR_KEYFRAME_PLI = 0, ZMR_KEYFRAME_FIR = 1, ZMR_KEYFRAME_MALFORMED = 2 };
void zmr_keyframe_feedback(int ch, int kind);
// PLAY to the first packet of a session, in milliseconds (frame thread).
void zmr_keyframe_note_start(int ch, uint32_t ms);

// The channel of a track record (its channel index is kept as the SDP builder's context).
int zmr_keyframe_channel_of(const void *build_sdp_ctx);

// The callback and its context (api/zmr_keyframe.cpp registers them), and the interval.
void zmr_keyframe_set_callback(zmr_keyframe_request_cb cb, void *ctx);
void zmr_keyframe_set_interval_ms(uint32_t ms);
uint32_t zmr_keyframe_interval_ms(void);

// Monotonic milliseconds the coalescing reads; tests may install another source (null
// restores the clock).
uint32_t zmr_keyframe_now_ms(void);
void zmr_keyframe_set_clock(uint32_t (*fn)(void));

#ifdef __cplusplus
}
#endif

#endif
