// Audio backchannel of an RTSP connection: the client's RTP (over UDP or interleaved in the
// connection) is received by the client layer's threads and every payload goes to the host's
// callback. Between the server and the client layer sit these functions; the server's SETUP,
// PLAY, TEARDOWN, receive step and closing sequence call them.
#ifndef ZMR_BACKCHANNEL_RTSP_BACKCHANNEL_H
#define ZMR_BACKCHANNEL_RTSP_BACKCHANNEL_H

#include <stdint.h>

#include "core/rtsp.h"
#include "rtsp_client/rtsp_client.h"
#include "zmr_rtsp_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// The host's receive callback (null until registered; null drops the payloads). Written by
// zmr_rtp_backchannel_init, read by the receiving threads (atomic access).
extern zmr_recv_back_cb rtsp_recv_back_cb;

// Creates and binds the client objects for the SDP section in inst->sdp (inst: the
// connection's rtsp_backchannel_t; url: the client's address text; mode 0 UDP, 1 interleaved
// on inst->tcp_chnl_num). Returns 0 with client_session, backchannel_stream, hEventRecv, id
// and, for UDP, port_udp set; -1 with nothing left behind. Connection thread.
int rtsp_configure_backchannel(void *inst, char *url, int mode);
// The client object for `param` (its connection_timeout raised to 10 when 0 or less) with
// the description parsed from `sdp`; null when out of memory. *res: 0, or -4 without memory.
void *rtsp_create_backchannel(rtsp_param_t *param, int *res, char *sdp);
// Creates the stream session of client object `inst` into *session and starts its receiving
// threads; returns the client's hEventRecv (null for UDP). *session stays null on failure.
HANDLE rtsp_bind_backchannel(void *inst, prtsp_stream_param_t psparam, PSTM *session, u_int32 ssrc);
// Marks the stream played; -1 when either object is null, else 0. `ptime` is not used.
int rtsp_play_backchannel(void *inst, void *pstr, prtsp_time_t ptime);
// Queues one interleaved frame (size 1 .. 8192) of the stream session `session` for its
// receiving thread and signals it; a full queue drops its oldest packet. 0, or -1 when the
// packet is refused. Connection thread.
int rstp_backchannel_process(void *session, char *buff, int size, HANDLE event);
// The client layer's data_recv callback: hands the payload to rtsp_recv_back_cb with
// (0, the client's address text, payload, size, RTP timestamp, the stream's sub_type) and
// returns its result; 0 without a host callback. Receiving threads.
int BCHPacketReceived(void *inst, void *user_data, psdp_stream_t media, char *pbdata, int sdata,
                      unsigned int timestamp, unsigned long long ntp, int deltats, BOOL bHaveRTCP,
                      unsigned long dwFlags, int pack_number);
// Stops the receiving threads (bounded join, about a second) and releases both objects;
// -2 when either is null, else 0.
int rtsp_unbind_backchannel(void *inst, void *session);

// ---- the server's calls ----------------------------------------------------------------

// Releases the connection's backchannel if one is configured and clears its fields and the
// connection's backchannel_init and recv_backchannel_started. Any number of times.
void rtsp_backchannel_release(rtsp_srv_session_t *s);
// PLAY with "Require:": starts the configured backchannel; recv_backchannel_started is set
// only when that succeeded. Returns 1 when it did.
int rtsp_backchannel_play(rtsp_srv_session_t *s);

// An interleaved frame of the backchannel that the connection skipped unread (longer than its
// receive buffer): counted as malformed in the stream's counters. Connection thread.
void rtsp_backchannel_frame_skipped(rtsp_srv_session_t *s);

#define RTSP_BACKCHANNEL_CHANNEL_RTP 1
#define RTSP_BACKCHANNEL_CHANNEL_RTCP 2
// Whether interleaved channel `channel` carries the backchannel's RTP (1) or, once it is
// bound, its RTCP (2); 0 otherwise.
int rtsp_backchannel_channel(const rtsp_backchannel_t *bc, unsigned int channel);

// The backchannel path of SETUP for the request in `buff` on connection `item`, `formats`
// being the enabled backchannel formats and `client_addr` the client's address text. Returns
// -1 (nothing written) when the request does not name a backchannel or a reply is already
// pending; otherwise writes the reply (200 with the Transport header, or 400, 455, 500) into
// `response` and its length into *sendsize and returns 0.
int rtsp_setup_backchannel(const char *buff, rtsp_session_list_item_t *item, int formats,
                           const char *client_addr, int Seq, char *response, int *sendsize);

#ifdef __cplusplus
}
#endif

#endif
