// SETUP of the RTSP server and the small URL helpers around it.
#ifndef ZMR_RTSP_RTSP_SETUP_H
#define ZMR_RTSP_RTSP_SETUP_H

#include <stddef.h>

#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Negotiates the transport of track `media` (index track_num) for the SETUP in `buff`. When the
// request is for this track it writes the complete reply into `response`, its length into
// *sendsize and, on success, the new RTP session into *rtp_session. Returns 0 when answered,
// -1 when the track does not take the request (nothing written) or after a failure reply.
int rtsp_setup_session(char *buff, rtsp_session_list_item_t *rtsp_session, rtp_media_t *media,
                       unsigned int track_num, int Seq, char *response, int *sendsize,
                       rtp_session_list_item_t **rtp_session);

// The URL entry whose path is exactly the path of the request's rtsp:// URL; null when none.
rtsp_url_t *rtsp_url_parse(char *buff);

// Copies the host part of the request's rtsp:// URL into addr (an IPv6 literal with its
// brackets); null when there is none, a bracket is not closed, or it does not fit into
// addr_size - 1 characters.
char *rtsp_url_get_address(const char *buff, char *addr, size_t addr_size);

#ifdef __cplusplus
}
#endif

#endif
