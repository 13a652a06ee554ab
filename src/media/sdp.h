// SDP texts (RFC 4566) of the published streams.
#ifndef ZMR_MEDIA_SDP_H
#define ZMR_MEDIA_SDP_H

#ifdef __cplusplus
extern "C" {
#endif

// Session-level section of every DESCRIBE answer; formatted with the stream's id, its
// version and the server's address on the connection.
extern const char rtsp_sdp_describe_template[];

#ifdef __cplusplus
}
#endif

#endif
