// A batch of RTP packets of one track, built by a packetizer and handed to the fan-out together:
// every UDP session then gets all the packets of the batch in one sendmmsg call from its own
// socket (which stays the source port announced in SETUP), instead of one sendmsg per packet,
// and every interleaved session in direct mode gets them as consecutive "$" frames in one
// gathering write. The packets, their numbering, their flags and every per-session rule stay
// those of rtp_send_packet; only how the bytes reach the kernel changes.
//
// A packet is a list of pieces: payload pieces point into the caller's frame (never copied), and
// the small payload headers a packetizer builds per packet (FU indicator and header, STAP-A
// header and sizes) are written into the batch's own storage, so that they stay valid until the
// batch is sent. The record lives on the caller's stack (about 10 KB) and needs no allocation.
#ifndef ZMR_RTP_RTP_BATCH_H
#define ZMR_RTP_RTP_BATCH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "core/rtp.h"
#include "rtp/rtsp_send.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtp_media;

// Packets per batch: the batch is sent when it is full, so a frame of more packets goes out in
// several batches. 64 is the most segments the kernel takes in one segmented UDP send.
#define RTP_BATCH_MAX_PACKETS 64
// Vector entries of the whole batch; the batch is also sent when a packet of the most pieces
// might not fit any more (fragments take four entries: header, payload header, data and the
// terminating entry).
#define RTP_BATCH_MAX_IOV 320
// Payload-header bytes one packet may have in the batch's storage (a STAP-A of 14 units needs
// 29).
#define RTP_BATCH_HEAD_BYTES 32

typedef struct {
    rtp_hdr_t hdr;                        // the 12 bytes sent; SSRC, seq and ts rewritten per session
    uint8_t head[RTP_BATCH_HEAD_BYTES];   // payload headers written by the packetizer
    size_t head_used;
    unsigned int first_iov;  // index of the packet's header entry in the batch's vector pool
    unsigned int n_iov;      // header and payload pieces (the terminating entry not counted)
    u_int32 payload;         // payload bytes
    int frag_type;           // RTP_FRAG_* of the packet
    // The track's sequence number and timestamp of the packet; each session's header carries
    // them plus its own offsets.
    uint16_t seq;
    u_int32 ts;
} rtp_batch_packet_t;

typedef struct rtp_packet_batch {
    struct rtp_media *media;
    u_int32 time;
    unsigned long bit_rate;
    bool key_frame;
    bool locked;  // the caller holds rtp_sessions_sm4 around every use of the batch
    int result;   // 0, or the last failure of a send (as rtp_send_packet reports it)
    unsigned int n_packets;
    unsigned int n_iov;
    bool building;   // a packet has been begun and not yet ended
    int open_errno;  // non-zero when the packet being built exceeds a limit
    rtp_batch_packet_t packets[RTP_BATCH_MAX_PACKETS];
    // Per packet: the header, at most RTP_PACKET_MAX_PIECES pieces and a terminating entry.
    struct iovec iov[RTP_BATCH_MAX_IOV];
} rtp_packet_batch_t;

// Starts an empty batch for the packets of one frame of media: RTP timestamp `time` (in the
// track's clock), bit_rate for the sender statistics, key_frame as for rtp_send_packet. With
// `locked` the caller holds rtp_sessions_sm4 whenever it adds to or sends the batch.
void rtp_batch_begin(rtp_packet_batch_t *batch, struct rtp_media *media, u_int32 time, unsigned long bit_rate,
                     bool key_frame, bool locked);

// The RTP timestamp of the packets ended from now on (audio cut into several packets advances
// it by the samples in front of each).
void rtp_batch_set_time(rtp_packet_batch_t *batch, u_int32 time);

// Building one packet: rtp_batch_head reserves len bytes of payload header in the packet's
// storage and returns them for the caller to fill (null when the packet has no room left:
// the packet is then refused at its end with E2BIG); rtp_batch_piece appends len bytes that
// the caller keeps valid until the batch is sent. Pieces and headers go in the order they are
// added. The first call of either starts a packet; a full batch is sent first.
uint8_t *rtp_batch_head(rtp_packet_batch_t *batch, size_t len);
void rtp_batch_piece(rtp_packet_batch_t *batch, const void *base, size_t len);

// Ends the packet being built with its RTP_FRAG_* flags. -1 with errno E2BIG (more than 30
// pieces, or more payload headers than fit) or EMSGSIZE (more than 1420 payload bytes): the
// packet is dropped and not numbered. 0 otherwise; the batch is sent when it has become full.
int rtp_batch_end_packet(rtp_packet_batch_t *batch, int frag_type);

// Numbers the packets of the batch with the track's sequence counter and sends each to every
// playing session of the track, as rtp_send_packet does for one; empties the batch. Returns
// 0 when every send of the batch (and of the batches the same record sent before) succeeded,
// else the last failing result.
int rtp_batch_flush(rtp_packet_batch_t *batch);

#ifdef __cplusplus
}
#endif

#endif
