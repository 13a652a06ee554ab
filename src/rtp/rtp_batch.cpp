// Batches of RTP packets and their fan-out to every playing session of the track.
#include "rtp/rtp_batch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>

#include "core/keyframe_request.h"
#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "rtcp/rtcp_send_stat.h"
#include "rtp/rtp_async.h"
#include "rtp/rtp_clock.h"
#include "runtime/guards.h"

static_assert(RTP_TCP_MANY_PACKETS >= RTP_BATCH_MAX_PACKETS, "an interleaved write takes a whole batch");

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h, Linux 4.18
#endif

namespace {

// Byte 0 of every header: version 2, no padding, no extension, no CSRC.
constexpr uint8_t rtp_version_byte = 0x80;
constexpr uint8_t marker_bit = 0x80;
constexpr uint8_t payload_type_mask = 0x7F;

// Advances the track's sequence counter (65535 wraps to 0). Called with rtp_sessions_sm4 held,
// which serialises the writers; the connection threads read the counter without the lock to
// see whether media flows, hence the atomic store.
uint16_t next_seq(rtp_media_t *media) {
    const uint16_t seq = static_cast<uint16_t>(media->data.seq + 1u);
    __atomic_store_n(&media->data.seq, seq, __ATOMIC_RELAXED);
    return seq;
}

bool interleaved_owner(const rtp_session_list_item_t *item) {
    return item->rtsp_owner != nullptr &&
           (item->rtsp_owner->session.connection_mode & RTSP_CONN_MODE_INTERLEAVED) != 0;
}

// The first packet of a key frame may start a session that waits for one.
bool key_packet(const rtp_packet_batch_t &b, const rtp_batch_packet_t &p) {
    return b.key_frame && (p.frag_type & RTP_FRAG_NOT_FIRST) == 0;
}

// The packet being built is the one behind the last ended one.
rtp_batch_packet_t &open_packet(rtp_packet_batch_t &b) { return b.packets[b.n_packets]; }

// A packet of the most pieces must fit behind the ones already in the batch.
bool room_for_packet(const rtp_packet_batch_t &b) {
    return b.n_packets < RTP_BATCH_MAX_PACKETS && b.n_iov + RTP_PACKET_MAX_IOV <= RTP_BATCH_MAX_IOV;
}

int send_batch(rtp_packet_batch_t &b);

// Starts a packet when none is being built, sending a full batch first.
rtp_batch_packet_t &current(rtp_packet_batch_t &b) {
    if (b.building) return open_packet(b);
    if (!room_for_packet(b)) send_batch(b);
    b.building = true;
    rtp_batch_packet_t &p = open_packet(b);
    p.head_used = 0;
    p.payload = 0;
    p.frag_type = 0;
    p.first_iov = b.n_iov;
    p.n_iov = 1;
    b.iov[b.n_iov].iov_base = &p.hdr;
    b.iov[b.n_iov].iov_len = RTP_HEADER_SIZE;
    ++b.n_iov;
    b.open_errno = 0;
    return p;
}

// Appends one payload piece to the open packet; past the piece limit the packet only records
// that it is refused.
void append(rtp_packet_batch_t &b, rtp_batch_packet_t &p, void *base, size_t len) {
    if (p.n_iov - 1 >= RTP_PACKET_MAX_PIECES) {
        b.open_errno = E2BIG;
        return;
    }
    b.iov[b.n_iov].iov_base = base;
    b.iov[b.n_iov].iov_len = len;
    ++b.n_iov;
    ++p.n_iov;
    // Checked piece by piece, so that huge lengths cannot wrap the sum.
    if (len > RTP_PACKET_MAX_PAYLOAD - p.payload) {
        if (b.open_errno == 0) b.open_errno = EMSGSIZE;
        p.payload = RTP_PACKET_MAX_PAYLOAD;
    } else {
        p.payload += static_cast<u_int32>(len);
    }
}

// Writes the session's SSRC, sequence number and timestamp into a packet's header.
void stamp(rtp_batch_packet_t &p, const rtp_session_t &s) {
    p.hdr.ssrc = s.ssrc;  // already in wire order
    p.hdr.seq = htons(static_cast<uint16_t>(p.seq + s.seq_offset));
    p.hdr.ts = htonl(p.ts + s.ts_offset);
}

// The first packet a session sends after its PLAY carries the sequence number that PLAY
// announced in RTP-Info (RFC 2326 12.33), and, on the track that starts the connection, its
// RTP time: the session's offsets are set from that packet. The tracks that waited for the
// connection's video announce the RTP time of the moment the video's first packet went out,
// so that all the tracks' announced times stand for one moment (players line the tracks up
// on them, and again on the sender reports later): their first packet lies as far behind it
// as it came after the video's. The announcement stays pending until a packet of the session
// really went out.
void anchor(const rtp_packet_batch_t &b, const rtp_batch_packet_t &p, rtp_session_list_item_t *cur) {
    rtp_session_t &s = cur->session;
    if (s.rtp_info_pending == 0) return;
    s.seq_offset = static_cast<u_int16>(s.rtp_info_seq - p.seq);
    u_int32 start = p.ts;
    const rtsp_srv_session_t *owner = cur->rtsp_owner != nullptr ? &cur->rtsp_owner->session : nullptr;
    if (owner != nullptr && owner->video_gate == RTSP_VIDEO_GATE_OPEN && b.media->track_type != Media_Type_Video) {
        const uint32_t since_ms = rtp_clock_ms() - owner->video_gate_open_ms;
        start -= static_cast<u_int32>(static_cast<uint64_t>(since_ms) * b.media->timescale / 1000u);
    }
    s.ts_offset = s.rtp_info_time - start;
}

// The datagrams of packets [from, to) for one UDP session, headers stamped with its numbering.
unsigned int prepare_udp(rtp_packet_batch_t &b, rtp_session_t &s, unsigned int from, unsigned int to,
                         struct mmsghdr *msgs) {
    unsigned int n = 0;
    for (unsigned int i = from; i < to; ++i, ++n) {
        rtp_batch_packet_t &p = b.packets[i];
        stamp(p, s);
        msghdr &m = msgs[n].msg_hdr;
        m.msg_name = &s.rtp_endpoint;
        m.msg_namelen = sizeof(struct sockaddr_in6);
        m.msg_iov = &b.iov[p.first_iov];
        m.msg_iovlen = p.n_iov;
        m.msg_control = nullptr;
        m.msg_controllen = 0;
        m.msg_flags = 0;
        msgs[n].msg_len = 0;
    }
    return n;
}

// The sender statistics count a packet sent, or dropped as sent (RTCP's packet count then
// still covers it); a key-frame packet's own timestamp becomes the session's reference for
// its sender reports.
void count_for_reports(const rtp_packet_batch_t &b, const rtp_batch_packet_t &p, rtp_session_t &s) {
    rtcp_update_stat_after_send(&s, b.bit_rate, p.payload, key_packet(b, p) ? ntohl(p.hdr.ts) : 0);
}

// A packet handed to a transport: the sender statistics count it, and so do the track's and
// the connection's statistics (rtp_sessions_sm4 is held).
void count_sent(const rtp_packet_batch_t &b, const rtp_batch_packet_t &p, rtp_session_t &s) {
    count_for_reports(b, p, s);
    const uint64_t bytes = RTP_HEADER_SIZE + p.payload;
    rtp_media_stats_t &track = b.media->stats;
    rtsp_stats_add(&track.packets, 1);
    rtsp_stats_add(&track.bytes, bytes);
    // The session record is the first member of its registry item.
    rtsp_session_list_item_t *owner = reinterpret_cast<rtp_session_list_item_t *>(&s)->rtsp_owner;
    if (owner != nullptr) {
        rtsp_stats_add(&owner->session.stats.packets, 1);
        rtsp_stats_add(&owner->session.stats.bytes, bytes);
        rtsp_srv_session_t &play = owner->session;
        if (play.play_pending != 0) {
            play.play_pending = 0;
            zmr_keyframe_note_start(zmr_keyframe_channel_of(b.media->build_sdp_ctx), zmr_keyframe_now_ms() - play.play_ms);
        }
    }
}

// Length of a packet as a datagram.
size_t datagram_size(const rtp_batch_packet_t &p) { return RTP_HEADER_SIZE + p.payload; }

// What one segmented send may carry: the kernel's most segments (UDP_MAX_SEGMENTS), and the
// UDP payload of the one IPv4 datagram the message is built as before it is cut (65535 less
// the IP and UDP headers; an IPv6 send has 20 bytes more, which no segment size here needs).
constexpr unsigned int max_segments = 64;
constexpr size_t max_segmented_bytes = 65535 - 20 - 8;

// Segmented messages for one UDP session: from packet `from` on, each message takes a run of
// packets of equal size and, behind them, one shorter packet, as the kernel's segmentation
// requires (every segment of the segment size, the last one possibly shorter), up to what one
// send may carry. A message of
// one packet goes as a plain datagram. Returns the packets sent in the messages that went
// out, which stop at the first message the kernel refused.
unsigned int send_segmented(rtp_packet_batch_t &b, rtp_session_list_item_t *cur, unsigned int from,
                            struct mmsghdr *msgs) {
    rtp_session_t &s = cur->session;
    unsigned int first_of[RTP_BATCH_MAX_PACKETS + 1];
    // Room for the one control message of each message; aligned as cmsghdr needs.
    union {
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } control[RTP_BATCH_MAX_PACKETS];
    unsigned int n_msgs = 0;
    unsigned int i = from;
    while (i < b.n_packets) {
        const size_t segment = datagram_size(b.packets[i]);
        const size_t limit = max_segmented_bytes / segment < max_segments ? max_segmented_bytes / segment : max_segments;
        unsigned int end = i + 1;
        while (end < b.n_packets && end - i < limit && datagram_size(b.packets[end]) == segment) ++end;
        if (end < b.n_packets && end - i < limit && datagram_size(b.packets[end]) < segment) ++end;
        const rtp_batch_packet_t &first = b.packets[i];
        const rtp_batch_packet_t &last = b.packets[end - 1];
        for (unsigned int k = i; k < end; ++k) stamp(b.packets[k], s);
        msghdr &m = msgs[n_msgs].msg_hdr;
        m = msghdr{};
        m.msg_name = &s.rtp_endpoint;
        m.msg_namelen = sizeof(struct sockaddr_in6);
        // The packets' vectors lie back to back in the pool, each list followed by an empty
        // entry that the kernel skips.
        m.msg_iov = &b.iov[first.first_iov];
        m.msg_iovlen = last.first_iov + last.n_iov - first.first_iov;
        if (end - i > 1) {
            m.msg_control = control[n_msgs].bytes;
            m.msg_controllen = sizeof control[n_msgs].bytes;
            struct cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t size = static_cast<uint16_t>(segment);
            memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        msgs[n_msgs].msg_len = 0;
        first_of[n_msgs++] = i;
        i = end;
    }
    first_of[n_msgs] = b.n_packets;
    const int rc = rtp_session_send_segmented(cur, msgs, n_msgs);
    if (rc <= 0) return 0;
    return first_of[rc] - from;
}

// A packet has reached the session: its key-frame gate opens on a key-frame packet, and the
// sender statistics count it.
void delivered(const rtp_packet_batch_t &b, const rtp_batch_packet_t &p, rtp_session_t &s) {
    if (key_packet(b, p)) s.need_key_frame = 0;
    count_sent(b, p, s);
}

// Sends the batch's packets to one session, in order. A session that waits for a key frame
// (or has just failed one of them) gets nothing until a key-frame packet. UDP sessions get every
// run of packets in one sendmmsg call, retried from the packet after a failed one; interleaved
// sessions in direct mode get the run as consecutive "$" frames in one gathering write that
// never waits (what the socket has no room for is queued), and in copy mode one queued record
// per packet.
int send_to_session(rtp_packet_batch_t &b, rtp_session_list_item_t *cur) {
    rtp_session_t &s = cur->session;
    const bool tcp = interleaved_owner(cur);
    int result = 0;
    struct mmsghdr msgs[RTP_BATCH_MAX_PACKETS];
    bool queue_rest = false;
    unsigned int i = 0;
    while (i < b.n_packets) {
        rtp_batch_packet_t &p = b.packets[i];
        if (s.need_key_frame != 0 && !key_packet(b, p)) {
            // The statistics count the frame once, at its first packet. A video session that
            // skips a frame this way (after PLAY, a failed write, a queue that shed frames)
            // marks its channel for a key-frame request, made after the lock.
            if ((p.frag_type & RTP_FRAG_NOT_FIRST) == 0) {
                rtsp_stats_add(&b.media->stats.frames_dropped_key, 1);
                if (b.media->track_type == Media_Type_Video)
                    zmr_keyframe_want(zmr_keyframe_channel_of(b.media->build_sdp_ctx));
            }
            ++i;
            continue;
        }
        anchor(b, p, cur);
        if (tcp && (queue_rest || rtp_tcp_queues(cur))) {
            // Copy mode, records that still wait, or a direct write that found no room: each
            // packet is queued on its own, behind them, with the queue's lag and room rules
            // (the queue opens the key-frame gate itself).
            stamp(p, s);
            s.seq = ntohs(p.hdr.seq);
            const int rc = rtp_session_send_async(cur, &b.iov[p.first_iov], p.n_iov, key_packet(b, p));
            if (rc == 0) {
                count_sent(b, p, s);
                s.rtp_info_pending = 0;
            } else {
                result = rc;
            }
            ++i;
            continue;
        }
        if (tcp) {
            // Direct mode: the run of packets as consecutive frames in one gathering write,
            // which takes what the socket has room for at once.
            const struct iovec *pieces[RTP_BATCH_MAX_PACKETS];
            unsigned int counts[RTP_BATCH_MAX_PACKETS];
            const unsigned int n = b.n_packets - i;
            for (unsigned int k = 0; k < n; ++k) {
                rtp_batch_packet_t &q = b.packets[i + k];
                stamp(q, s);
                pieces[k] = &b.iov[q.first_iov];
                counts[k] = q.n_iov;
            }
            int outcome = RTP_TCP_WRITTEN;
            const int rc = rtp_send_tcp_many(cur, &cur->rtsp_owner->session, pieces, counts, n, &outcome);
            const unsigned int whole = rc > 0 ? static_cast<unsigned int>(rc) : 0;
            const bool failed = outcome == RTP_TCP_FAILED;
            for (unsigned int k = i; k < i + whole; ++k) {
                if (outcome == RTP_TCP_NOT_PLAYING)
                    count_for_reports(b, b.packets[k], s);  // the key-frame gate stays as it is
                else
                    delivered(b, b.packets[k], s);
            }
            // Until the connection plays, its first packet is still to come.
            if (whole > 0 && outcome != RTP_TCP_NOT_PLAYING) s.rtp_info_pending = 0;
            if (failed) {
                s.need_key_frame = 1;
                result = -1;
            }
            if (outcome == RTP_TCP_BLOCKED) {
                // The rest of the batch goes to the queue, behind what was handed over.
                queue_rest = true;
                i += whole;
                if (whole > 0) s.seq = ntohs(b.packets[i - 1].hdr.seq);
                continue;
            }
            const unsigned int tried = whole + (failed ? 1 : 0);
            i += tried > 0 ? tried : 1;
            s.seq = ntohs(b.packets[i - 1].hdr.seq);
            continue;
        }
        // A UDP packet counts as sent once tried: one the kernel refused is a loss the
        // receiver sees as a gap in the numbering.
        s.rtp_info_pending = 0;
        if (rtp_udp_segmentation()) {
            // The run in segmented messages; the packets of the first message that fails go
            // one by one below.
            const unsigned int sent = send_segmented(b, cur, i, msgs);
            for (unsigned int k = i; k < i + sent; ++k) delivered(b, b.packets[k], s);
            i += sent;
            if (i >= b.n_packets) {
                s.seq = ntohs(b.packets[i - 1].hdr.seq);
                break;
            }
        }
        const unsigned int n = prepare_udp(b, s, i, b.n_packets, msgs);
        const int rc = rtp_session_send_many(cur, msgs, n);
        if (rc < 0) {
            s.seq = ntohs(b.packets[i].hdr.seq);
            result = rc;
            ++i;
            continue;
        }
        for (unsigned int k = i; k < i + static_cast<unsigned int>(rc); ++k) delivered(b, b.packets[k], s);
        i += static_cast<unsigned int>(rc);
        s.seq = ntohs(b.packets[i - 1].hdr.seq);
    }
    return result;
}

// Asks the processor to load the cache lines of [p, p + size) ahead of their use.
void prefetch_bytes(const void *p, size_t size) {
    constexpr size_t line = 64;
    const auto *bytes = static_cast<const char *>(p);
    for (size_t at = 0; at < size; at += line) __builtin_prefetch(bytes + at);
    // The compiler counts a prefetch as no effect at all and would drop a function made only
    // of them, with its calls: the empty volatile statement keeps them.
    __asm__ __volatile__("" : : "r"(bytes));
}

// The fan-out reads and writes about ten cache lines of each session (its record and its
// connection's), and the system call of the session before it has pushed them out of the
// caches: waiting for them one by one was a large part of the walk. While one session's
// datagrams go out, the records of the sessions after it are loaded: the next session's
// connection (whose address the next record, loaded one step before, holds) and the record
// of the session after that.
void prefetch_ahead(const rtp_session_list_item_t *next) {
    if (next == nullptr) return;
    if (next->rtsp_owner != nullptr) {
        const rtsp_srv_session_t &owner = next->rtsp_owner->session;
        prefetch_bytes(&owner, offsetof(rtsp_srv_session_t, connection_mode) + sizeof owner.connection_mode);
        prefetch_bytes(&owner.stats, sizeof owner.stats);
    }
    if (next->track_next != nullptr) prefetch_bytes(next->track_next, sizeof *next->track_next);
}

// Numbers the packets and sends them to every playing session of the track. rtp_sessions_sm4
// is held. The header records are shared: each session's sends have finished with them before
// the next session rewrites the SSRCs.
int send_locked(rtp_packet_batch_t &b) {
    rtp_media_t *media = b.media;
    for (unsigned int i = 0; i < b.n_packets; ++i) b.packets[i].seq = next_seq(media);
    int result = 0;
    const bool video = media->track_type == Media_Type_Video;
    for (rtp_session_list_item_t *cur = rtp_sessions_of_media(media); cur != nullptr; cur = cur->track_next) {
        prefetch_ahead(cur->track_next);
        if (cur->acount == 0) continue;
        // A connection that plays video starts its other tracks with the video's first key
        // frame, so that a player's tracks begin together (their first timestamps agree).
        rtsp_srv_session_t *owner = cur->rtsp_owner != nullptr ? &cur->rtsp_owner->session : nullptr;
        const bool gated = owner != nullptr && owner->video_gate == RTSP_VIDEO_GATE_WAITING;
        if (gated && !video) continue;
        const int rc = send_to_session(b, cur);
        if (rc != 0) result = rc;
        if (gated && cur->session.need_key_frame == 0 && __atomic_load_n(&cur->session.n_rtp_pkt, __ATOMIC_RELAXED) != 0) {
            owner->video_gate = RTSP_VIDEO_GATE_OPEN;
            owner->video_gate_open_ms = rtp_clock_ms();
        }
    }
    return result;
}

// Sends the ended packets and empties the batch. No packet is being built: a packet starts
// only where one of the most pieces fits, and a batch that has become full is sent when its
// last packet ends.
int send_batch(rtp_packet_batch_t &b) {
    if (b.n_packets > 0) {
        int rc;
        if (b.locked) {
            rc = send_locked(b);
        } else {
            zmr::sm4_guard lock(rtp_sessions_lock());
            rc = send_locked(b);
        }
        if (rc != 0) b.result = rc;
    }
    b.n_packets = 0;
    b.n_iov = 0;
    return b.result;
}

}  // namespace

void rtp_batch_begin(rtp_packet_batch_t *batch, rtp_media_t *media, u_int32 time, unsigned long bit_rate,
                     bool key_frame, bool locked) {
    // Nothing reads rtp_time under a lock; several frame threads may feed one track.
    __atomic_store_n(&media->rtp_time, time, __ATOMIC_RELAXED);
    // A key frame of the video answers every key-frame request made so far (whichever codec
    // decided it is one); sessions that start waiting while it goes out mark the channel again.
    if (key_frame && media->track_type == Media_Type_Video) zmr_keyframe_arrived(zmr_keyframe_channel_of(media->build_sdp_ctx));
    batch->media = media;
    batch->time = time;
    batch->bit_rate = bit_rate;
    batch->key_frame = key_frame;
    batch->locked = locked;
    batch->result = 0;
    batch->n_packets = 0;
    batch->n_iov = 0;
    batch->building = false;
    batch->open_errno = 0;
}

void rtp_batch_set_time(rtp_packet_batch_t *batch, u_int32 time) { batch->time = time; }

uint8_t *rtp_batch_head(rtp_packet_batch_t *batch, size_t len) {
    rtp_packet_batch_t &b = *batch;
    rtp_batch_packet_t &p = current(b);
    if (len > RTP_BATCH_HEAD_BYTES - p.head_used) {
        b.open_errno = E2BIG;
        return nullptr;
    }
    uint8_t *bytes = p.head + p.head_used;
    p.head_used += len;
    append(b, p, bytes, len);
    return b.open_errno == 0 ? bytes : nullptr;
}

void rtp_batch_piece(rtp_packet_batch_t *batch, const void *base, size_t len) {
    rtp_packet_batch_t &b = *batch;
    append(b, current(b), const_cast<void *>(base), len);
}

int rtp_batch_end_packet(rtp_packet_batch_t *batch, int frag_type) {
    rtp_packet_batch_t &b = *batch;
    rtp_batch_packet_t &p = current(b);
    b.building = false;
    if (b.open_errno != 0) {
        errno = b.open_errno;
        b.n_iov = p.first_iov;  // the packet is dropped
        b.open_errno = 0;
        return -1;
    }
    // The entry behind the pieces ends the list (the transports take the count, but a null
    // entry behind it is part of their contract). The pool always has room for it: a packet
    // starts only when one of the most pieces fits.
    b.iov[b.n_iov].iov_base = nullptr;
    b.iov[b.n_iov].iov_len = 0;
    const rtp_media_t *media = b.media;
    p.hdr.vpxcc = rtp_version_byte;
    p.hdr.mpt = static_cast<uint8_t>(media->payload & payload_type_mask);
    if ((frag_type & RTP_FRAG_MORE) == 0) p.hdr.mpt = static_cast<uint8_t>(p.hdr.mpt | marker_bit);
    p.hdr.seq = 0;
    p.hdr.ts = 0;
    p.hdr.ssrc = 0;
    p.seq = 0;
    p.ts = b.time;
    p.frag_type = frag_type;
    ++b.n_iov;  // the terminating entry stays with the packet
    ++b.n_packets;
    if (!room_for_packet(b)) send_batch(b);
    return 0;
}

int rtp_batch_flush(rtp_packet_batch_t *batch) {
    rtp_packet_batch_t &b = *batch;
    if (b.building) {
        // A packet that was begun and never ended is not sent.
        b.n_iov = open_packet(b).first_iov;
        b.building = false;
        b.open_errno = 0;
    }
    const int result = send_batch(b);
    b.result = 0;
    return result;
}
