// Asynchronous send queue of an interleaved RTP session: records identical to the "$" frames of
// RFC 2326 10.12 in the session's ring, appended by the frame threads and written out by the
// connection thread, with whole-frame shedding when a client falls behind.
#include "rtp/rtp_async.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "core/rtsp_write_lock.h"
#if ZMR_TLS
#include "tls/tls_conn.h"
#endif
#include "net/socket.h"
#include "rtp/rtsp_send.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

namespace {

// Record: '$', channel, 16-bit big-endian packet length, then the RTP packet.
constexpr uint8_t record_magic = 0x24;
constexpr size_t prefix_size = 4;
constexpr size_t max_record_packet = 65535;
// The prefix and the first 8 bytes of the RTP header: marker in byte 5, timestamp in 8..11.
constexpr size_t record_peek_size = 12;
constexpr size_t marker_byte = 5;
constexpr size_t timestamp_byte = 8;
constexpr uint8_t marker_bit = 0x80;
constexpr size_t rtp_header_size = 12;

constexpr int send_wait_ms = 500;
// Queued bytes one gathering write takes at most.
constexpr size_t gather_limit = 64 * 1024;
constexpr int send_retries = 10;
constexpr size_t error_text_size = 128;

i_ring_buffer_t *ring(rtp_session_list_item_t *s) { return &s->rtp_async_data.buffer; }
const char *name(const rtp_session_list_item_t *s) { return s->session.name; }

// The track's statistics count a frame the queue refused; the fan-out holds rtp_sessions_sm4.
void count_queue_drop(rtp_session_list_item_t *s) {
    if (s->media != nullptr) rtsp_stats_add(&s->media->stats.frames_dropped_queue, 1);
}

uint16_t record_length(const uint8_t *prefix) {
    return static_cast<uint16_t>((prefix[2] << 8) | prefix[3]);
}

// Empties the queue, a cut head record with it.
void vacuum(rtp_session_list_item_t *s) {
    irb_vacuum(ring(s));
    s->rtp_async_data.head_sent = 0;
}

}  // namespace

int rtp_first_async_time(rtp_session_list_item_t *rtp_s, u_int32 *tm) {
    uint8_t head[record_peek_size];
    if (irb_preview(ring(rtp_s), head, sizeof head, 0) < sizeof head) return -1;
    u_int32 ts;
    memcpy(&ts, head + timestamp_byte, sizeof ts);
    *tm = ntohl(ts);
    return 0;
}

int rtp_put_async_data(rtp_session_list_item_t *rtp_s, const struct iovec *iovec, unsigned int n_iovec) {
    i_ring_buffer_t *rb = ring(rtp_s);
    size_t size = 0;
    for (unsigned int i = 0; i < n_iovec; ++i) size += iovec[i].iov_len;
    // The length field has 16 bits: a longer packet would be framed wrongly and break the queue.
    if (size > max_record_packet) return -1;
    if (size + prefix_size > irb_get_free(rb)) return -1;

    const uint8_t prefix[prefix_size] = {record_magic, rtp_s->session.channel_rtp, static_cast<uint8_t>(size >> 8),
                                         static_cast<uint8_t>(size & 0xFF)};
    if (irb_write(rb, prefix, sizeof prefix, 0) != sizeof prefix) {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': failed to wtite header to async data buffer", name(rtp_s));
        vacuum(rtp_s);
        return -1;
    }
    for (unsigned int i = 0; i < n_iovec; ++i) {
        if (iovec[i].iov_len == 0) continue;
        if (irb_write(rb, iovec[i].iov_base, iovec[i].iov_len, 0) != iovec[i].iov_len) {
            __log_error(RTSP_LOG_NAME, "RTP session '%s': failed to wtite data to async data buffer", name(rtp_s));
            vacuum(rtp_s);
            return -1;
        }
    }
    return 0;
}

void rtp_skip_async_data(rtp_session_list_item_t *rtp_s) {
    i_ring_buffer_t *rb = ring(rtp_s);
    // Find the end of the frame at the head of the queue: the first record with the marker.
    size_t offset = 0;
    for (;;) {
        uint8_t head[record_peek_size];
        const size_t n = irb_preview(rb, head, sizeof head, offset);
        if (n == 0) {
            // The head frame is unfinished: nothing of the queue is worth keeping, except a
            // head record that is partly on the wire already. The client's parser is inside
            // it; it is finished, and the frame stays broken (the session waits for a key frame).
            if (rtp_s->rtp_async_data.head_sent == 0) {
                vacuum(rtp_s);
                return;
            }
            uint8_t prefix[prefix_size];
            irb_preview(rb, prefix, sizeof prefix, 0);
            offset = record_length(prefix) + prefix_size;
            break;
        }
        if (n < sizeof head) {
            __log_error(RTSP_LOG_NAME, "RTP session '%s': failed to read header from async buffer", name(rtp_s));
            vacuum(rtp_s);
            return;
        }
        if (head[0] != record_magic) {
            __log_error(RTSP_LOG_NAME, "RTP session '%s': async data buffer is corrupted: no header", name(rtp_s));
            vacuum(rtp_s);
            return;
        }
        const uint16_t length = record_length(head);
        if (length + prefix_size > max_record_packet) {
            __log_error(RTSP_LOG_NAME, "RTP session '%s': async data buffer is corrupted: packet size = %hu",
                        name(rtp_s), length);
            vacuum(rtp_s);
            return;
        }
        offset += length + prefix_size;
        if (head[marker_byte] & marker_bit) break;
    }

    const size_t used = irb_get_used(rb);
    const size_t behind = used > offset ? used - offset : 0;
    const size_t removed = behind > 0 ? irb_pop_back(rb, nullptr, behind, IRB_ALL_OR_NOTHING | IRB_NO_COPY) : 0;
    if (removed > 0) {
        __log_debug(RTSP_LOG_NAME, 0, "Skip %u bytes, %u byles left in buffer", static_cast<unsigned>(removed),
                    static_cast<unsigned>(irb_get_used(rb)));
    } else {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': failed to skip data in async buffer", name(rtp_s));
        vacuum(rtp_s);
    }
}

namespace {

// The queue's storage, allocated when the first packet is queued. False when the session has
// no queue or the allocation failed (logged once per episode, like a full queue).
bool ring_ready(rtp_session_list_item_t *curr) {
    rtp_async_data_s &q = curr->rtp_async_data;
    if (q.buffer.buffer != nullptr) return true;
    if (q.capacity == 0) return false;
    if (irb_alloc(&q.buffer, q.capacity) == 0) return true;
    if (q.error_log_flag == 0) {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': can't allocate the async data buffer (%u bytes); drop data",
                    name(curr), static_cast<unsigned>(q.capacity));
        q.error_log_flag = 1;
    }
    return false;
}

}  // namespace

int rtp_session_send_async(rtp_session_list_item_t *curr, struct iovec *iov, unsigned int count, bool key_frame) {
    if (count == 0 || iov[0].iov_len < rtp_header_size) return -1;
    rtp_session_t &s = curr->session;
    if (!ring_ready(curr)) {
        s.need_key_frame = 1;
        return -1;
    }
    const uint8_t *header = static_cast<const uint8_t *>(iov[0].iov_base);
    u_int32 ts;
    memcpy(&ts, header + 4, sizeof ts);
    const u_int32 frame_time = ntohl(ts);
    u_int32 first_time = frame_time;
    rtp_first_async_time(curr, &first_time);

    // Lag check, only at frame boundaries so that a frame already begun is queued to its end:
    // the oldest queued packet is half a second or more older than this one.
    const u_int32 half_second = curr->media != nullptr ? curr->media->timescale / 2 : 0;
    if (curr->rtp_async_full_frame == 1 && first_time < frame_time && frame_time - first_time >= half_second) {
        if (s.need_key_frame == 0)
            __log_info(RTSP_LOG_NAME, "RTP session '%s': stop sending, ts %lu %lu", s.name,
                       static_cast<unsigned long>(first_time), static_cast<unsigned long>(frame_time));
        s.need_key_frame = 1;
        count_queue_drop(curr);
        return -1;
    }
    if (s.need_key_frame != 0)
        __log_info(RTSP_LOG_NAME, "RTP session '%s': start sending, ts: %lu %lu", s.name,
                   static_cast<unsigned long>(first_time), static_cast<unsigned long>(frame_time));

    if (rtp_put_async_data(curr, iov, count) != 0) {
        if (curr->rtp_async_data.error_log_flag == 0) {
            __log_error(RTSP_LOG_NAME, "RTP session '%s': no room for packet; drop data", s.name);
            curr->rtp_async_data.error_log_flag = 1;
        }
        rtp_skip_async_data(curr);
        s.need_key_frame = 1;
        curr->rtp_async_full_frame = 1;
        if (!key_frame || rtp_put_async_data(curr, iov, count) != 0) {
            count_queue_drop(curr);
            return -1;
        }
    }
    curr->rtp_async_data.error_log_flag = 0;
    if (key_frame) s.need_key_frame = 0;
    curr->rtp_async_full_frame = (header[1] & marker_bit) ? 1 : 0;
    return 0;
}

void rtp_free_async_data(rtp_session_list_item_t *rtp_s) {
    if (rtp_s == nullptr || rtp_s->rtp_async_data.capacity == 0) return;
    irb_free(&rtp_s->rtp_async_data.buffer);
}

bool rtp_release_empty_queue(rtp_session_list_item_t *rtp_s) {
    if (rtp_s == nullptr) return false;
    zmr::sm4_guard lock(rtp_sessions_lock());
    rtp_async_data_s &q = rtp_s->rtp_async_data;
    // Only storage the first queued packet allocated (capacity set) goes back.
    if (q.capacity == 0 || q.buffer.buffer == nullptr || irb_get_used(&q.buffer) != 0 || q.head_sent != 0 ||
        __atomic_load_n(&g_rtsp_tcp_copy, __ATOMIC_RELAXED) != 0)
        return false;
    irb_free(&q.buffer);
    return true;
}

int rtp_has_async_data(rtp_session_list_item_t *rtp_s) {
    if (rtp_s == nullptr) return 0;
    zmr::sm4_guard lock(rtp_sessions_lock());
    return static_cast<int>(irb_get_used(ring(rtp_s)));
}

namespace {

// Removes the oldest record into data (size bytes); rtp_sessions_sm4 held. Its length with the
// prefix, or 0 when there was none, or it was broken or too long (it is then dropped). *sent
// (when given) receives the bytes of it that were on the wire already (head_sent).
size_t take_record(rtp_session_list_item_t *rtp_s, void *data, size_t size, size_t *sent = nullptr) {
    if (sent != nullptr) *sent = rtp_s->rtp_async_data.head_sent;
    struct head_leaves {
        rtp_session_list_item_t *s;
        ~head_leaves() { s->rtp_async_data.head_sent = 0; }
    } leaves{rtp_s};
    i_ring_buffer_t *rb = ring(rtp_s);
    uint8_t prefix[prefix_size];
    if (irb_preview(rb, prefix, sizeof prefix, 0) < sizeof prefix) return 0;
    if (prefix[0] != record_magic) {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': async data buffer is corrupted: no header", name(rtp_s));
        vacuum(rtp_s);
        return 0;
    }
    const size_t total = record_length(prefix) + prefix_size;
    if (total > max_record_packet) {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': async data buffer is corrupted: packet size = %hu",
                    name(rtp_s), static_cast<unsigned short>(total));
        vacuum(rtp_s);
        return 0;
    }
    if (total > size) {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': no space to read packet from async buffer: %u < %hu. Skip one",
                    name(rtp_s), static_cast<unsigned>(size), static_cast<unsigned short>(total));
        // A record cut short can only come from a broken ring; dropping it all keeps the
        // connection loop from waking for it forever.
        if (irb_read(rb, nullptr, total, IRB_ALL_OR_NOTHING | IRB_NO_COPY) != total) vacuum(rtp_s);
        return 0;
    }
    if (irb_read(rb, data, total, IRB_ALL_OR_NOTHING) != total) {
        __log_error(RTSP_LOG_NAME, "RTP session '%s': failed to read data from async buffer", name(rtp_s));
        vacuum(rtp_s);
        return 0;
    }
    return total;
}

// Bytes of the whole records at the head of the queue that one gathering write may take: at
// most gather_limit, each record sound and no longer than a record buffer; rtp_sessions_sm4
// held. 0 when the head record itself is missing or not sound (take_record deals with it).
size_t whole_records(rtp_session_list_item_t *rtp_s) {
    i_ring_buffer_t *rb = ring(rtp_s);
    const size_t used = irb_get_used(rb);
    size_t offset = 0;
    while (offset < used) {
        uint8_t prefix[prefix_size];
        if (irb_preview(rb, prefix, sizeof prefix, offset) < sizeof prefix || prefix[0] != record_magic) break;
        const size_t total = record_length(prefix) + prefix_size;
        if (total > RTP_ASYNC_RECORD_BUFFER || offset + total > used || offset + total > gather_limit) break;
        offset += total;
    }
    return offset;
}

// Writes the rest of a record the write began, with the 500 ms writability time-out per attempt
// and ten retries; the connection's write lock is held. `done` bytes went out before. The
// record's length when it is whole, 0 when nothing of it could be written, -1 on a socket
// error, -2 when it was cut off part-way.
int finish_record(int sc, rtp_session_list_item_t *rtp_s, const char *record, size_t total, size_t done) {
    size_t sent = done;
    int timeouts = 0;
#if ZMR_TLS
    rtsp_tls_conn_t *tls = rtsp_tls_conn_of(sc);
#endif
    while (sent < total) {
#if ZMR_TLS
        const ssize_t rc = tls != nullptr ? rtsp_tls_conn_send_wait(tls, record + sent, total - sent, send_wait_ms)
                                          : rtp_sock_send(sc, record + sent, total - sent, send_wait_ms);
#else
        const ssize_t rc = rtp_sock_send(sc, record + sent, total - sent, send_wait_ms);
#endif
        if (rc == -2 && ++timeouts <= send_retries) continue;
        if (rc < 0) {
            char text[error_text_size];
            rtp_sock_get_error_str("send error", text, sizeof text);
            __log_info(RTSP_LOG_NAME, "RTP session '%s': %s", name(rtp_s), text);
            return -1;
        }
        if (rc == 0) {
            __log_info(RTSP_LOG_NAME, "RTP session '%s': sent zero bytes ", name(rtp_s));
            return sent > 0 ? -2 : 0;
        }
        sent += static_cast<size_t>(rc);
    }
    return static_cast<int>(total);
}

}  // namespace

int rtp_get_async_data(rtp_session_list_item_t *rtp_s, void *data, size_t size) {
    zmr::sm4_guard lock(rtp_sessions_lock());
    return static_cast<int>(take_record(rtp_s, data, size));
}

namespace {

// Writes the rest of the record a direct write cut, when one is pending on the connection; the
// write lock is held, rtp_sessions_sm4 is not. 0 when none was pending or it is whole now; -1
// when the socket failed or stayed full: the stream is then torn and the connection is shut
// down, so that its connection thread ends it.
int finish_cut(rtsp_srv_session_t *connection) {
    rtp_session_list_item_t *cut = connection->tcp_cut;
    if (cut == nullptr) return 0;
    connection->tcp_cut = nullptr;
    char record[RTP_ASYNC_RECORD_BUFFER];
    size_t len;
    size_t done;
    {
        zmr::sm4_guard lock(rtp_sessions_lock());
        if (cut->rtp_async_data.head_sent == 0) return 0;
        len = take_record(cut, record, sizeof record, &done);
    }
    if (len == 0) return 0;
    const int sc = __atomic_load_n(&connection->tcp_socket, __ATOMIC_RELAXED);
    if (sc < 1) return 0;
    if (finish_record(sc, cut, record, len, done) > 0) return 0;
    shutdown(sc, SHUT_RDWR);
    return -1;
}

}  // namespace

int rtp_finish_cut_record(rtsp_srv_session_t *connection) {
    if (connection == nullptr || connection->tcp_cut == nullptr) return 0;
    return finish_cut(connection);
}

int rtp_queue_cut_record(rtp_session_list_item_t *curr, const struct iovec *iov, unsigned int count, size_t sent) {
    size_t size = prefix_size;
    for (unsigned int i = 0; i < count; ++i) size += iov[i].iov_len;
    if (curr->rtsp_owner == nullptr || sent == 0 || sent >= size || size > RTP_ASYNC_RECORD_BUFFER ||
        irb_get_used(ring(curr)) != 0 || !ring_ready(curr) || rtp_put_async_data(curr, iov, count) != 0)
        return -1;
    curr->rtp_async_data.head_sent = sent;
    curr->rtsp_owner->session.tcp_cut = curr;
    const uint8_t *header = static_cast<const uint8_t *>(iov[0].iov_base);
    curr->rtp_async_full_frame = (header[1] & marker_bit) ? 1 : 0;
    return 0;
}

int rtp_send_async(int sc, rtp_session_list_item_t *rtp_s) {
    if (rtp_s == nullptr) return 0;
    rtsp_session_list_item_t *owner = rtp_s->rtsp_owner;
    rtsp_srv_session_t *connection = owner != nullptr ? &owner->session : nullptr;
    // The lock order is the write lock, then rtp_sessions_sm4: the write lock is waited for
    // without the registry lock (the frame threads, which hold that, only try the write lock),
    // and kept beyond the registry lock while a record that was begun is finished, so that
    // nothing else goes on the socket in between.
    struct write_hold {
        rtsp_srv_session_t *connection;
        explicit write_hold(rtsp_srv_session_t *c) : connection(c) {
            if (connection != nullptr) rtsp_write_lock(connection);
        }
        ~write_hold() {
            if (connection != nullptr) rtsp_write_unlock(connection);
        }
        write_hold(const write_hold &) = delete;
        write_hold &operator=(const write_hold &) = delete;
    } write{connection};
    // A frame another session of the connection began comes first.
    if (connection != nullptr && connection->tcp_cut != nullptr && connection->tcp_cut != rtp_s &&
        finish_cut(connection) < 0)
        return -2;

    char record[RTP_ASYNC_RECORD_BUFFER];
    size_t record_len = 0;
    size_t record_done = 0;
    size_t written = 0;
    {
        zmr::sm4_guard lock(rtp_sessions_lock());
        i_ring_buffer_t *rb = ring(rtp_s);
        const size_t batch = whole_records(rtp_s);
        const size_t skip = rtp_s->rtp_async_data.head_sent;
        if (batch > skip) {
            // As many whole records as the socket takes, in one gathering write straight from
            // the ring, which the frame threads can neither shed nor clear while the registry
            // lock is held. The bytes of a cut head record that went out already are left out.
            // The write does not block: the frame threads wait on this lock.
            struct iovec regions[2];
            int n = 0;
            irb_peek_regions(rb, batch, regions, &n);
            struct iovec *from = regions;
            size_t left = skip;
            while (left > 0 && left >= from->iov_len) {
                left -= from->iov_len;
                ++from;
                --n;
            }
            from->iov_base = static_cast<char *>(from->iov_base) + left;
            from->iov_len -= left;
            msghdr msg{};
            msg.msg_iov = from;
            msg.msg_iovlen = static_cast<size_t>(n);
            ssize_t rc;
#if ZMR_TLS
            if (rtsp_tls_conn_t *tls = rtsp_tls_conn_of(sc))
                rc = rtsp_tls_conn_send(tls, msg.msg_iov, static_cast<int>(msg.msg_iovlen));
            else
#endif
            do {
                rc = sendmsg(sc, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (rc < 0 && errno == EINTR);
            if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                char text[error_text_size];
                rtp_sock_get_error_str("send error", text, sizeof text);
                __log_info(RTSP_LOG_NAME, "RTP session '%s': %s", name(rtp_s), text);
                // The record it failed on leaves the queue, as any record whose send failed.
                take_record(rtp_s, record, sizeof record);
                if (connection != nullptr && connection->tcp_cut == rtp_s) connection->tcp_cut = nullptr;
                return -1;
            }
            if (rc > 0) {
                // Whole records leave the queue; a record cut by the write leaves it too, its
                // rest kept here and finished before anything else is written.
                const size_t sent = skip + static_cast<size_t>(rc);
                size_t whole = 0;
                for (;;) {
                    uint8_t prefix[prefix_size];
                    irb_preview(rb, prefix, sizeof prefix, whole);
                    const size_t total = record_length(prefix) + prefix_size;
                    if (whole + total > sent) break;
                    whole += total;
                    if (whole == sent) break;
                }
                if (whole > 0) {
                    irb_read(rb, nullptr, whole, IRB_ALL_OR_NOTHING | IRB_NO_COPY);
                    rtp_s->rtp_async_data.head_sent = 0;
                }
                written = whole > skip ? whole - skip : 0;
                if (whole < sent) {
                    rtp_s->rtp_async_data.head_sent = sent - whole;
                    record_len = take_record(rtp_s, record, sizeof record, &record_done);
                }
            }
        }
        if (written == 0 && record_len == 0) {
            // Nothing went out at once (the socket is full) or the head record is not sound:
            // the oldest record is taken and written with the waits below, so that a client
            // that stops reading ends with a failed send as before.
            record_len = take_record(rtp_s, record, sizeof record, &record_done);
            if (record_len == 0) {
                if (connection != nullptr && connection->tcp_cut == rtp_s) connection->tcp_cut = nullptr;
                return 0;
            }
        }
        // The head record has left the queue: a cut of it is now this call's to finish.
        if (connection != nullptr && connection->tcp_cut == rtp_s) connection->tcp_cut = nullptr;
    }
    if (record_len == 0) return static_cast<int>(written);
    const int rc = finish_record(sc, rtp_s, record, record_len, record_done);
    if (rc < 0) return rc;
    return static_cast<int>(written) + rc;
}
