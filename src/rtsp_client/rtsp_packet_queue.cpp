// Bounded queue of interleaved packets between the connection thread that receives them and
// the client layer's interleaved thread: at most 32 packets in 64 KB, oldest dropped first.
#include <stdlib.h>
#include <string.h>

#include "rtsp_client/rtsp_client.h"

namespace {

// Each packet lies contiguously in the storage, in arrival order: the live bytes run from the
// oldest packet's offset to the end of the newest one, wrapping to the start of the storage
// once when a packet does not fit behind the newest.
unsigned int newest_index(const rtsp_packet_queue_t *q) {
    return (q->first + q->count - 1) % RTSP_QUEUE_PACKETS;
}

void drop_oldest(rtsp_packet_queue_t *q) {
    q->first = (q->first + 1) % RTSP_QUEUE_PACKETS;
    --q->count;
    ++q->dropped;
}

// Where a packet of `size` bytes fits now, or -1.
long place_for(const rtsp_packet_queue_t *q, size_t size) {
    if (q->count == RTSP_QUEUE_PACKETS) return -1;
    if (q->count == 0) return 0;
    const size_t oldest = q->offset[q->first];
    const unsigned int n = newest_index(q);
    const size_t write = q->offset[n] + q->length[n];
    if (write > oldest) {
        // Live bytes in [oldest, write): room behind them, else at the start.
        if (RTSP_QUEUE_BYTES - write >= size) return static_cast<long>(write);
        if (oldest >= size) return 0;
        return -1;
    }
    // Wrapped: live bytes in [oldest, end) and [0, write); room between.
    if (oldest - write >= size) return static_cast<long>(write);
    return -1;
}

}  // namespace

int rtsp_packet_queue_init(rtsp_packet_queue_t *q) {
    memset(q, 0, sizeof *q);
    q->storage = static_cast<uint8_t *>(malloc(RTSP_QUEUE_BYTES));
    return q->storage != nullptr ? 0 : -1;
}

void rtsp_packet_queue_free(rtsp_packet_queue_t *q) {
    free(q->storage);
    q->storage = nullptr;
    q->count = 0;
}

int rtsp_packet_queue_push(rtsp_packet_queue_t *q, const void *data, size_t size) {
    if (q->storage == nullptr || data == nullptr || size == 0 || size > RTSP_MAX_PACKET) return -1;
    int dropped = 0;
    long at;
    while ((at = place_for(q, size)) < 0) {
        drop_oldest(q);
        ++dropped;
    }
    const unsigned int slot = (q->first + q->count) % RTSP_QUEUE_PACKETS;
    memcpy(q->storage + at, data, size);
    q->offset[slot] = static_cast<uint32_t>(at);
    q->length[slot] = static_cast<uint32_t>(size);
    ++q->count;
    return dropped;
}

int rtsp_packet_queue_pop(rtsp_packet_queue_t *q, void *buf, size_t size) {
    if (q->count == 0) return 0;
    const uint32_t len = q->length[q->first];
    if (buf == nullptr || len > size) {
        drop_oldest(q);
        return -1;
    }
    memcpy(buf, q->storage + q->offset[q->first], len);
    q->first = (q->first + 1) % RTSP_QUEUE_PACKETS;
    --q->count;
    return static_cast<int>(len);
}
