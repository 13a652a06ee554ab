// SDP texts (RFC 4566) of the published streams.
#include "media/sdp.h"

// Note the blank after "s=": clients show it as the session name.
extern "C" const char rtsp_sdp_describe_template[] =
    "v=0\r\no=- %i %i IN IP4 %s\r\ns= RTSP server\r\ni=audio video live media server\r\n"
    "a=type:broadcast\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
