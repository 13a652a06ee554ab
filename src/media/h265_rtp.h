// H.265 video over RTP (RFC 7798, without DONL: sprop-max-don-diff 0): an Annex B frame cut at
// its 3- and 4-byte start codes into single NAL unit packets (4.4.1), aggregation packets
// (4.4.2) and fragmentation units (4.4.3), through the same packet batch as H.264; and the
// stream's parameter sets, which the SDP describes (7.1).
#ifndef ZMR_MEDIA_H265_RTP_H
#define ZMR_MEDIA_H265_RTP_H

#include <stddef.h>
#include <stdint.h>

#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"

#ifdef __cplusplus
extern "C" {
#endif

// NAL unit types (H.265 table 7-1) the library looks at.
#define ZM_H265_IRAP_FIRST 16  // BLA_W_LP: IRAP pictures are types 16 to 21 (BLA, IDR, CRA)
#define ZM_H265_IRAP_LAST 21
#define ZM_H265_FIRST_NON_VCL 32
#define ZM_H265_VPS_TYPE 32
#define ZM_H265_SPS_TYPE 33
#define ZM_H265_PPS_TYPE 34

// RTP payload bytes of one packet: a NAL unit of at most this size goes as one packet.
#define ZM_H265_MAX_PAYLOAD 1400

// The video sender of H.265 channels (the channel's video_send). Cuts the frame (one access
// unit in Annex B form, within the channel's search limits as for H.264) into units and sends
// them on the stream's video track with RTP timestamp `time`: units of at most
// ZM_H265_MAX_PAYLOAD bytes as they are, consecutive small units together in aggregation
// packets (type 48) while they fit, larger units as fragmentation units (type 49, every fragment
// but the last of one size, the last no longer). Layer and temporal ids of every unit are kept; the marker goes
// on the frame's last packet. The frame is a key frame, whose first packet starts sessions that
// wait for one, when it holds an IRAP picture (types 16 to 21); key_frame is not read.
// Host frame thread; no lock of its own. Returns 0 when the frame was processed (a failed
// packet is not reported); -1 and nothing sent with errno EINVAL (a null stream or frame, or
// no start code with a unit behind it within the limits) or EBADMSG (a unit of fewer than two
// bytes, with the forbidden bit set, with temporal id 0, or of a type the payload format uses
// for its own packets: 48 to 50).
int zm_send_h265(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                 uint32_t time, unsigned int bit_rate, int key_frame);

// What the SDP needs from an SPS, and its picture size.
typedef struct {
    unsigned int profile_space;  // general_profile_space
    unsigned int tier;           // general_tier_flag
    unsigned int profile_idc;    // general_profile_idc: 1 Main, 2 Main 10, ...
    unsigned int level_idc;      // general_level_idc: 30 times the level
    unsigned int width;          // pic_width_in_luma_samples
    unsigned int height;
} zm_h265_sps_t;

// Reads the SPS NAL unit of `size` bytes (from its 2-byte header on, emulation prevention
// bytes in place) up to its picture size (H.265 7.3.2.2). 0 and *out filled; -1 with a
// constant text in *why (when why is not null) for a unit that is no SPS, ends before its
// picture size, has more than 7 sub-layers, an Exp-Golomb code of more than 31 bits, or a
// picture size of 0 or above 16384 in either direction. Pure; any thread.
int zm_h265_read_sps(const uint8_t *unit, size_t size, zm_h265_sps_t *out, const char **why);

// Keeps the VPS, SPS and PPS found among the frame's leading units (the walk stops at its
// first VCL unit, so that a frame without parameter sets costs one start-code search) as the
// channel's latest ones, under the channel's h265_lock. A set is taken only when it fits
// ZM_H265_PARAMETER_SET_MAX and, for an SPS, zm_h265_read_sps accepts it; the others stay.
// With check_only nothing is taken. Returns the number of acceptable sets, or -1 with errno
// EMSGSIZE (a set too large) or EBADMSG (an SPS refused) and the reason in *why, the
// acceptable sets being taken all the same. Frame ingest calls it for every frame of an H.265
// channel, also while nobody watches; the host's zmr_set_h265_parameter_sets too.
int zm_h265_note_parameter_sets(zm_url_data_t *data, const uint8_t *frame, size_t size, int check_only,
                                const char **why);

// Copies the channel's parameter sets under h265_lock; 1 when all three are known, else 0.
int zm_h265_parameter_sets(zm_url_data_t *data, zm_parameter_set_t out[ZM_H265_PARAMETER_SETS]);

// Forgets them (a new stream of the channel), under h265_lock.
void zm_h265_forget_parameter_sets(zm_url_data_t *data);

#ifdef __cplusplus
}
#endif

#endif
