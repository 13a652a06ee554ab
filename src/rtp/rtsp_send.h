// RTP packets of a track (RFC 3550 5.1) and their delivery to every playing session of the
// track: as UDP datagrams, or interleaved in the RTSP connection (RFC 2326 10.12), written
// directly by the frame's thread or queued for the connection thread (rtp/rtp_async.h).
#ifndef ZMR_RTP_RTSP_SEND_H
#define ZMR_RTP_RTSP_SEND_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "core/rtp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtp_media;
struct rtsp_srv_session;

// Payload bytes per packet cut by rtp_send, and the most a packetizer may hand to
// rtp_send_packet (with the 12-byte header and the 4-byte interleaved prefix a packet stays
// far below common link MTUs).
#define RTP_SEND_MAX_PAYLOAD 1400
#define RTP_PACKET_MAX_PAYLOAD 1420
// Payload pieces of one packet; with the header and the terminating entry 32 vector entries.
#define RTP_PACKET_MAX_PIECES 30
#define RTP_PACKET_MAX_IOV (RTP_PACKET_MAX_PIECES + 2)
#define RTP_HEADER_SIZE 12

// frag_type bits of rtp_send_packet and rtp_calc_packet_size.
#define RTP_FRAG_MORE 1       // more packets of this frame follow (marker bit clear)
#define RTP_FRAG_NOT_FIRST 2  // not the first packet of the frame (cannot start a session)

// Largest RTP packet written directly to an interleaved connection.
#define RTP_TCP_MAX_PACKET 16384

// Cuts size bytes at buff into packets of at most 1400 bytes (the last two of a frame balanced),
// all with RTP timestamp `time` (already in the track's clock), the marker on the last, and sends
// each to every playing session of the track; the first packet is a key-frame packet when
// key_frame is non-zero. bit_rate (1024 bit/s units) goes to the sender statistics. Takes
// rtp_sessions_sm4 for the whole frame; called from the host's frame threads. Returns 0 when
// every send succeeded (also when no session plays: then no packet is numbered), else the last
// failing session's result.
int rtp_send(struct rtp_media *media, const char *buff, int size, u_int32 time, const unsigned long bit_rate,
             int key_frame);

// As rtp_send, for audio whose every byte is one sample (G.711): a packet's timestamp is
// `time` plus the offset of its first byte in the frame (RFC 3551 4.1), so that a frame cut
// into several packets does not give them all the frame's timestamp.
int rtp_send_samples(struct rtp_media *media, const char *buff, int size, u_int32 time, const unsigned long bit_rate,
                     int key_frame);

// Sends one packet whose payload is the concatenation of the n_data_iovec pieces (the vectors
// are only read). frag_type: RTP_FRAG_MORE and RTP_FRAG_NOT_FIRST. The track's sequence number
// advances whether or not a session plays. Returns -1 with errno E2BIG for more than 30 pieces
// and EMSGSIZE for more than 1420 payload bytes (nothing sent, nothing numbered); else as rtp_send.
int rtp_send_packet(struct rtp_media *media, struct iovec *data_iovec, size_t n_data_iovec, u_int32 time,
                    const unsigned long bit_rate, bool key_frame, int frag_type);

// Size of the next fragment for a packetizer that puts header_size bytes of its own into each
// packet, and in *frag_type (when given) the flags for rtp_send_packet: 0 only packet, 1 first,
// 3 middle, 2 last. 0 (frag_type untouched) when all is sent or header_size is 1420 or more.
size_t rtp_calc_packet_size(size_t data_size, size_t data_sent, size_t header_size, int *frag_type);

// Fragment size that cuts data_size bytes into the fewest fragments of at most max_fragment
// bytes (and at least min_fragments of them) where every fragment but the last has this size
// and the last is no longer: UDP segmentation offload sends such a run of datagrams as one
// message. ceil(data_size / count) for count = max(min_fragments, ceil(data_size /
// max_fragment)); 0 when data_size or max_fragment is 0. The fragment at data_sent is then
// min(size, data_size - data_sent).
size_t rtp_even_fragment_size(size_t data_size, size_t max_fragment, size_t min_fragments);

// As rtp_calc_packet_size, but the fragments of a frame are of one size (all but the last,
// which is no longer) instead of full ones with the last two balanced; the count of fragments
// stays the same. Every call for one frame must give the same header_size: a packetizer
// whose first packet carries more header counts that extra header as frame data.
size_t rtp_calc_even_packet_size(size_t data_size, size_t data_sent, size_t header_size, int *frag_type);

// Whether a registered session of media plays (acount above 0). Takes rtp_sessions_sm4.
bool rtp_check_active_sessions(struct rtp_media *media);

// Process-wide interleaved mode: 0 (default) the frame's thread writes each packet to the
// connection, non-zero packets go to the session's queue. Read and written atomically.
extern int g_rtsp_tcp_copy;
void rtsp_send_set_tcp_mode(int copy);
// Whether an interleaved session's next packet goes to its queue: in copy mode, and in direct
// mode while the queue still holds records (from before the switch, or queued because the
// socket was full: a direct write would overtake them; the connection thread writes them out,
// and direct writes follow once the queue is empty). The fan-out's choice; rtp_sessions_sm4
// held.
bool rtp_tcp_queues(rtp_session_list_item_t *curr);

// The two transports, called by the fan-out with rtp_sessions_sm4 held. iov holds count (num)
// entries, the 12-byte header first, then the payload pieces, followed by an entry with a null
// base and length 0. Both clear need_key_frame when they deliver a key-frame packet and set it
// when delivery fails.
// One datagram to rtp_endpoint on socket_rtp (scatter-gather, no copy). 0 when sent, else the
// failed send's result (-1); failures are logged with the piece lengths and the destination.
int rtp_session_send(rtp_session_list_item_t *curr, struct iovec *iov, unsigned int count, bool key_frame);
// Several datagrams to rtp_endpoint on socket_rtp in one sendmmsg call (each message's name
// and vectors filled in by the caller). The number sent from the first on (at least 1); -1
// when the first could not be sent: it is logged like a failure of rtp_session_send and
// need_key_frame is set. Clearing need_key_frame after a key-frame packet is the caller's.
int rtp_session_send_many(rtp_session_list_item_t *curr, struct mmsghdr *msgs, unsigned int count);
// UDP segmentation offload (UDP_SEGMENT, Linux 4.18 and later): each message carries several
// datagrams of equal size (the last may be shorter) that the kernel cuts apart, so that they
// cost one pass through the send path instead of one each; the datagrams on the wire are the
// same. The number of messages sent from the first on, or -1 when the first was not: nothing is
// logged and need_key_frame is left alone, because the caller then sends that message's
// datagrams one by one (rtp_session_send_many) and those outcomes are the ones that count.
int rtp_session_send_segmented(rtp_session_list_item_t *curr, struct mmsghdr *msgs, unsigned int count);
// Whether segmented sends are used: yes when the kernel knows UDP segmentation (asked once),
// unless ZMR_UDP_GSO=0 is set in the environment or a send has shown that the system lacks
// the support.
bool rtp_udp_segmentation(void);
// Turns segmented sends on (where the kernel knows them) or off for the process; tests compare
// both paths.
void rtp_udp_segmentation_set(bool on);
// An interleaved "$" frame on session->tcp_socket, or the session's queue when rtp_tcp_queues
// says so (copy mode, or records still waiting: a direct write would overtake them). A direct
// write never waits: when the socket or the connection's write lock has no room at once, the
// packet (or the rest of its frame, when the socket took part of it) is queued and the
// connection thread woken. 0 when written, queued, or dropped because the connection does not
// play yet (tcp_socket below 1); negative on failure (also a packet the queue's lag or room
// rules shed). A failed direct write increases session->tcp_send_error_count (a success resets
// it); the connection thread closes the connection when it exceeds 10.
int rtp_send_tcp(rtp_session_list_item_t *curr, struct rtsp_srv_session *session, const struct iovec *iov,
                 int num, int key_frame);
// Direct mode only: packets[0..n) (each counts[k] entries, header first) as consecutive "$"
// frames in one gathering write, under the same rules as rtp_send_tcp. Never waits: returns
// the number of packets handed over from the first on (written whole, or cut by a full socket
// and queued with the rest of their frame; fewer than n when the frames would need more than
// RTP_TCP_MANY_IOV vector entries), or -1 when not even the first was, and sets *outcome:
// RTP_TCP_WRITTEN; RTP_TCP_BLOCKED when the socket or the connection's write lock had no room
// for the packets behind those counted (possibly 0): the caller queues them
// (rtp_session_send_async), the connection thread has been woken; RTP_TCP_FAILED when the
// write failed behind the packets counted (the failure counts once and sets need_key_frame);
// RTP_TCP_NOT_PLAYING when the connection does not play yet (tcp_socket below 1): all n are
// dropped as sent, the key-frame gate stays as it is. Clearing need_key_frame after a
// key-frame packet handed over is the caller's.
#define RTP_TCP_MANY_PACKETS 64
#define RTP_TCP_MANY_IOV 384
#define RTP_TCP_WRITTEN 0
#define RTP_TCP_FAILED 1
#define RTP_TCP_NOT_PLAYING 2
#define RTP_TCP_BLOCKED 3
int rtp_send_tcp_many(rtp_session_list_item_t *curr, struct rtsp_srv_session *session,
                      const struct iovec *const *packets, const unsigned int *counts, unsigned int n,
                      int *outcome);

// Learns the client's RTP source port (behind address translation) from a datagram that
// arrived on the session's RTP socket; changes the destination port once per session. Reads
// the datagrams that wait, without blocking; those from another host than the client's are
// dropped and counted in foreign_datagrams.
void rtp_read_peer_addr(rtp_session_t *rtp_s);

#ifdef __cplusplus
}
#endif

#endif
