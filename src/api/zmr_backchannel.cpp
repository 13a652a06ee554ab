// Registration of the host's audio backchannel: its receive callback, the formats it takes,
// and the builder of the backchannel sections that DESCRIBE offers.
#include <errno.h>

#include "core/zmr_rtsp_srv_int.h"
#include "backchannel/rtsp_backchannel.h"
#include "media/sdp.h"
#include "core/rtsp_hooks.h"

int zmr_rtp_backchannel_init(zmr_recv_back_cb recv_back, int backchannel_formats) {
    if ((backchannel_formats & ~(ZMR_BACKCHANNEL_AAC | ZMR_BACKCHANNEL_G711)) != 0) {
        errno = EINVAL;
        return -1;
    }
    __atomic_store_n(&rtsp_recv_back_cb, recv_back, __ATOMIC_RELEASE);
    __atomic_store_n(&backchannel_support, backchannel_formats, __ATOMIC_RELEASE);
    const rtsp_build_backchannel_sdp_t builder = build_sdp_backchannel;
    __atomic_store_n(&rtsp_build_backchannel_sdp, builder, __ATOMIC_RELEASE);
    return 0;
}
