// H.264 video over RTP (RFC 6184, non-interleaved mode): an Annex B frame cut at its 4-byte
// start codes into single NAL unit packets (5.6), STAP-A aggregates (5.7.1) and FU-A fragments
// (5.8). Payload bytes are never copied: every packet is a list of pieces that point into the
// host's frame and into small headers kept in the packet batch (rtp/rtp_batch.h) that carries
// the frame's packets to the fan-out.
#ifndef ZMR_MEDIA_H264_RTP_H
#define ZMR_MEDIA_H264_RTP_H

#include <stddef.h>
#include <stdint.h>

#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"

#ifdef __cplusplus
extern "C" {
#endif

// One NAL unit header byte (H.264 7.3.1), also the STAP-A header and the FU indicator
// (RFC 6184 5.3), fields from the least significant bit.
typedef struct {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    unsigned char zero : 1;
    unsigned char nalidc : 2;
    unsigned char unittype : 5;
#else
    unsigned char unittype : 5;  // NAL unit type: 24 STAP-A, 28 FU-A
    unsigned char nalidc : 2;    // nal_ref_idc (NRI)
    unsigned char zero : 1;      // forbidden zero bit
#endif
} nal_unit_hdr_t;

// The FU header (RFC 6184 5.8), fields from the least significant bit.
typedef struct {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    unsigned char start : 1;
    unsigned char end : 1;
    unsigned char reserved : 1;
    unsigned char unittype : 5;
#else
    unsigned char unittype : 5;  // type of the fragmented unit
    unsigned char reserved : 1;
    unsigned char end : 1;    // last fragment of the unit
    unsigned char start : 1;  // first fragment of the unit
#endif
} fu_header_t;

// The unit being sent: a 4-byte start code and the unit's NAL header byte (index 4), and the
// FU-A state. Lives on the packetizer's stack, zeroed for every frame.
typedef struct {
    unsigned char startcode[5];
    unsigned char start_bit;  // 1 while the next fragment is the unit's first
    unsigned char end_bit;    // 1 when the next fragment is the unit's last
    nal_unit_hdr_t paket_type;  // the FU indicator being built
    fu_header_t fuhdr;          // the FU header being built
} h264_pack_info_t;

// The video sender of H.264 channels (the channel's video_send). Sends the frame, an Annex B
// byte stream, on the stream's video track (media 0) with RTP timestamp `time`; bit_rate goes
// to the sender statistics, key_frame (non-zero) lets the frame's first packet start sessions
// that wait for a key frame. The channel's search_max_size and search_max_frames bound the
// start-code scan. Start codes of 3 and 4 bytes separate units (media/annexb.h); at most 29
// units are taken, the bytes behind the 29th start code belonging to the 29th. The marker goes
// on the frame's last packet. Runs on the host's frame thread; no lock of its own (the RTP
// layer takes its registry lock per batch of packets). Returns 0 when the frame was processed
// (a failed packet is not reported); -1 with errno EINVAL for a frame of 4 bytes or less, a
// frame without a start code that has a byte behind it, a leading search that passes
// search_max_size, or a null stream or frame.
int zm_send_h264(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                 uint32_t time, unsigned int bit_rate, int key_frame);

// The three packet kinds. frag_type is the index in the frame of the (first) unit sent and
// frag_count the number of units of the frame; the RTP_FRAG_* flags of each packet follow from
// them. Each sends its packets before it returns: 0 when every packet was sent, else -1 for a
// packet refused by the RTP layer's limits or the last failing send's result.
//
// One single NAL unit packet: the header byte info->startcode[4], then `size` bytes at `buff`
// (the unit behind its header).
int send_nal_unit(rtp_media_t *media, h264_pack_info_t *info, const char *buff, size_t size, uint32_t time,
                  uint32_t bit_rate, int key_frame, int frag_type, int frag_count);
// One STAP-A packet of `count` units (cut to 32) given by the positions of their start codes
// and their sizes with start code: the header (type 24, the highest NRI of the units), then
// per unit a 16-bit big-endian size and the unit from its header byte on. The RTP layer takes
// at most 30 pieces, so an aggregate of more than 14 units is refused there.
int send_stapa_paket(rtp_media_t *media, const char **buffers, size_t *sizes, unsigned int count, uint32_t time,
                     uint32_t bit_rate, int key_frame, int frag_type, int frag_count);
// All FU-A packets of one unit whose lData bytes behind its header byte start at `begin`; the
// unit's header byte is info->startcode[4]. Fragments carry at most 1400 bytes, a rest of 1401
// to 2799 bytes is split into two halves, and the first fragment is never the last.
int send_fu_paket(rtp_media_t *media, h264_pack_info_t *info, const char *begin, int lData, uint32_t time,
                  unsigned long bit_rate, int key_frame, int frag_type, int frag_count);

// ZMR_H264_DUMMY_FUA is read from the environment when the server starts; this reads the
// environment again (tests only, on a thread of their own before frames are pushed).
void h264_rtp_reset_dummy_fua(void);

#ifdef __cplusplus
}
#endif

#endif
