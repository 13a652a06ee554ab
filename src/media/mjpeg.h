// Motion JPEG over RTP (RFC 2435): the three senders of MJPEG channels, the choice between them
// and the check of a channel's RTP/JPEG values. The generic sender takes bare entropy-coded scan
// data described wholly by the channel (tables implied by Q, RFC 2435 4.2); the two chip
// variants take whole JPEG files from two camera chips' encoders, whose fixed-size header they
// skip, and send the quantization tables found there in-band (RFC 2435 3.1.8). Payload bytes
// are never copied: each packet is the payload header, kept in the packet batch
// (rtp/rtp_batch.h), and slices of the host's frame.
#ifndef ZMR_MEDIA_MJPEG_H
#define ZMR_MEDIA_MJPEG_H

#include <stddef.h>
#include <stdint.h>

#include "core/zm_rtsp_srv_int.h"
#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fixed header lengths of the chip variants' JPEG files: SOI, JFIF, DQT, DHT, SOF0, DRI and
// SOS for the DM36x; SOI, DQT, DHT, SOF0 and SOS for the ASC885x. The scan data follows.
#define MJPEG_DM36X_HEADER 613
#define MJPEG_ASC885X_HEADER 589
// The largest frame any of the senders takes (the fragment offset has 24 bits).
#define MJPEG_MAX_FRAME 16777216u
// The channel's RTP/JPEG type that selects the DM36x sender, and the Q that selects the
// ASC885x sender.
#define MJPEG_DM36X_TYPE 65
#define MJPEG_ASC885X_Q 255
// Picture sizes up to this many pixels fit the header's one byte of size / 8.
#define MJPEG_MAX_DIMENSION 2040

// The video senders of MJPEG channels (the channel's video_send), with the signature of every
// sender: the frame goes on the stream's video track (media 0) with RTP timestamp `time`, cut
// into fragments by rtp_calc_even_packet_size (every packet but the last of one size, the
// first packet's tables counted in its size), the marker on the last. The header values come from
// the channel (jpeg_type_specific, jpeg_type, jpeg_quantization, jpeg_width, jpeg_height).
// Run on the host's frame thread; no lock of their own (the RTP layer takes its registry lock
// per batch of packets). Return 0 when the frame was sent, else -1 for a frame that is empty,
// larger than 16 MiB or refused, or the last failing send's result.
//
// zm_send_mjpeg: the buffer is scan data; only the first packet may start a session that
// waits for a key frame, and only when the host flagged the frame.
int zm_send_mjpeg(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                  uint32_t time, unsigned int bit_rate, int key_frame);
// zm_send_mjpeg_dm36x: a DM36x JPEG, whose segments sit at fixed positions (DQT at 20, SOF0 at
// 574, DRI from 593); the restart interval of its DRI goes into every packet's restart marker
// header (RFC 2435 3.1.7). A frame without a restart interval goes without that header and with
// the type that promises none (the channel's type less 64). Every frame is a key frame.
int zm_send_mjpeg_dm36x(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                        uint32_t time, unsigned int bit_rate, int key_frame);
// zm_send_mjpeg_asc885x: an ASC885x JPEG, whose header is walked segment by segment for its
// DQT and SOF0 segments. Every frame is a key frame.
int zm_send_mjpeg_asc885x(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                          uint32_t time, unsigned int bit_rate, int key_frame);

// The sender for a channel's RTP/JPEG type and Q: DM36x for type 65, else ASC885x for Q 255,
// else the generic one.
zm_send_t zm_mjpeg_sender(unsigned int jpeg_type, unsigned int jpeg_quantization);

// Whether the channel's values make a valid RTP/JPEG stream for the sender they select, without
// applying them: width and height non-zero multiples of 8 up to 2040; type and Q in a byte; the
// chip variants, which send their tables in-band, with a Q of 128 or more; the generic sender,
// whose tables are implied by Q, with Q 1 to 99; and a type that promises restart marker
// headers (64 to 127) only for the DM36x sender, the one that sends them. 0 when valid, else -1
// with errno EINVAL.
int zm_mjpeg_check(unsigned int width, unsigned int height, unsigned int jpeg_type, unsigned int jpeg_quantization);

// What a chip variant's header parse found: both tables (64 bytes each, in the JPEG's zigzag
// order, pointing into the frame; the chrominance table is the luminance one when the frame
// has only that) and the restart interval (0 when the frame has none).
typedef struct {
    const uint8_t *luma;
    const uint8_t *chroma;
    uint16_t restart_interval;
} mjpeg_chip_header_t;

// The header parses of the chip variants: 0 and *out filled, or -1 with the reason in *why (a
// constant text) when the frame is not longer than its fixed header, lacks a segment the parse
// looks for, or has a quantization table segment that is not one or two 8-bit tables with ids 0
// (luminance) and 1 (chrominance), each id once. Nothing is read beyond the fixed header.
int mjpeg_parse_dm36x(const uint8_t *frame, size_t size, mjpeg_chip_header_t *out, const char **why);
int mjpeg_parse_asc885x(const uint8_t *frame, size_t size, mjpeg_chip_header_t *out, const char **why);

#ifdef __cplusplus
}
#endif

#endif
