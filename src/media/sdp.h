// SDP texts (RFC 4566) of the published streams: the session-level templates, the media
// sections of the channel tracks and those of the audio backchannel.
#ifndef ZMR_MEDIA_SDP_H
#define ZMR_MEDIA_SDP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What a track's builder returns when the track cannot be described yet (H.265 before its
// parameter sets are known): the description as a whole is refused for now.
#define RTSP_SDP_NOT_READY (-2)

// Session-level section of every DESCRIBE answer; formatted with the stream's id, its
// version, the address type ("IP4" or "IP6") and the server's address on the connection, and
// the address type and unspecified address ("0.0.0.0" or "::") of the connection line.
extern const char rtsp_sdp_describe_template[];

// Session-level section of the description of host-started RTP sessions; formatted with the
// user name ("-" when none), the stream's id and version, the address type and text of the
// source ("0.0.0.0" when none) and those of the destination of the channel's host-started
// video session ("0.0.0.0" when none runs; "group/ttl" for an IPv4 multicast group).
extern const char rtsp_sdp_session_template[];

// Formats that template; each address type is IP6 for a text with a ':' and IP4 otherwise.
// The caller checks that the texts hold no blanks or control characters. Returns the
// snprintf result (a result not below buf_size means the text was cut), -1 for a null text.
int build_sdp_session(char *buf, size_t buf_size, const char *username, int id, int version, const char *src_addr,
                      const char *dest_addr);

// Media sections of the channel tracks. `ctx` is the channel index carried in the pointer and
// `port` goes into the "m=" line. Each takes the channel lock `sm` around reading the channel
// and formatting, so the caller must not hold it.
//
// Result: -1 for a null `buf`, a context that is no channel index, or a track that is no
// longer present; otherwise the length of the complete section without its NUL. The text is
// always NUL-terminated within `buf_size`; a result not below `buf_size` means it was cut.
int video_build_sdp_h264(char *buf, size_t buf_size, void *ctx, int port);
// H.265: RTSP_SDP_NOT_READY (nothing written) while the channel's VPS, SPS and PPS are not all
// known yet; a DESCRIBE of the channel is then answered 503 with Retry-After.
int video_build_sdp_h265(char *buf, size_t buf_size, void *ctx, int port);
int video_build_sdp_mjpeg(char *buf, size_t buf_size, void *ctx, int port);
int audio_build_sdp_g711(char *buf, size_t buf_size, void *ctx, int port);
// Asks the host's sample-rate callback first (when registered, outside the channel lock) and
// keeps its answer as the audio track's clock rate; audio timestamps are scaled with it.
int audio_build_sdp_aac(char *buf, size_t buf_size, void *ctx, int port);
int event_build_sdp_onvif(char *buf, size_t buf_size, void *ctx, int port);

// Backchannel format flags of `backchannel_support`.
#define RTSP_BACKCHANNEL_AAC 0x01
#define RTSP_BACKCHANNEL_G711 0x10

// Media sections the server offers to receive (port 0, no channel, no lock). Results as for
// the track sections.
int build_sdp_backchannel_aac(char *buf, size_t buf_size);
int build_sdp_backchannel_g711(char *buf, size_t buf_size);
// The sections of the formats in `backchnl_support`: AAC first, G.711 behind it in the space
// that remains. Returns the sum of their lengths (0 for no format), -1 for a null `buf`.
int build_sdp_backchannel(char *buf, size_t buf_size, int backchnl_support);

#ifdef __cplusplus
}
#endif

#endif
