// Byte ring buffer: a FIFO of bytes over fixed storage, filled to the last byte (the 64-bit
// counters tell full from empty), with peek, skip, offset preview and take-back of the newest bytes.
#include "core/iringbuf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

namespace {

// Counters are 64-bit, so a position is simply the counter modulo the capacity: no counter can
// wrap in practice, and the result is right for every capacity, not only powers of two.
inline size_t ring_offset(const i_ring_buffer_t *rb, uint64_t counter) {
    return static_cast<size_t>(counter % rb->bufsize);
}

inline size_t used_of(const i_ring_buffer_t *rb) {
    return static_cast<size_t>(rb->wr_size - rb->rd_size);
}

inline size_t free_of(const i_ring_buffer_t *rb) {
    return rb->bufsize - used_of(rb);
}

// Adds without overflowing: a sum past SIZE_MAX is more than any ring can take anyway.
inline size_t add_saturated(size_t a, size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// Copies len bytes (len <= bufsize, len > 0) into the storage from the ring position of counter,
// continuing at the start of the storage when the end is reached.
void copy_in(i_ring_buffer_t *rb, uint64_t counter, const char *src, size_t len) {
    const size_t off = ring_offset(rb, counter);
    const size_t first = len < rb->bufsize - off ? len : rb->bufsize - off;
    memcpy(rb->buffer + off, src, first);
    if (len > first) memcpy(rb->buffer, src + first, len - first);
}

// Copies len bytes (len <= bufsize, len > 0) out of the storage from the ring position of counter.
void copy_out(const i_ring_buffer_t *rb, uint64_t counter, char *dst, size_t len) {
    const size_t off = ring_offset(rb, counter);
    const size_t first = len < rb->bufsize - off ? len : rb->bufsize - off;
    memcpy(dst, rb->buffer + off, first);
    if (len > first) memcpy(dst + first, rb->buffer, len - first);
}

inline bool size_is_negative(size_t size) {
    return static_cast<ssize_t>(size) < 0;
}

}  // namespace

extern "C" {

int irb_init(i_ring_buffer_t *rbcb, char *buffer, size_t size) {
    if (rbcb == nullptr) {
        errno = EINVAL;
        return -EINVAL;
    }
    memset(rbcb, 0, sizeof(*rbcb));
    // A negative int that reached us through size_t has its top bit set.
    if (size_is_negative(size) || (size > 0 && buffer == nullptr)) {
        errno = EINVAL;
        return -EINVAL;
    }
    rbcb->bufsize = size;
    rbcb->buffer = buffer;
    return 0;
}

int irb_alloc(i_ring_buffer_t *rbcb, size_t size) {
    if (rbcb == nullptr) {
        errno = EINVAL;
        return -EINVAL;
    }
    memset(rbcb, 0, sizeof(*rbcb));
    if (size == 0 || size_is_negative(size)) {
        errno = EINVAL;
        return -EINVAL;
    }
    char *storage = static_cast<char *>(malloc(size));
    if (storage == nullptr) {
        errno = ENOMEM;
        return -ENOMEM;
    }
    rbcb->bufsize = size;
    rbcb->buffer = storage;
    return 0;
}

void irb_free(i_ring_buffer_t *rbcb) {
    if (rbcb == nullptr) return;
    free(rbcb->buffer);
    memset(rbcb, 0, sizeof(*rbcb));
}

size_t irb_write_iov(i_ring_buffer_t *rbcb, const struct iovec *iov, int count, int flags) {
    if (rbcb == nullptr || (count > 0 && iov == nullptr)) {
        errno = EINVAL;
        return 0;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_base == nullptr) {
            errno = EINVAL;
            return 0;
        }
        total = add_saturated(total, iov[i].iov_len);
    }
    const size_t room = free_of(rbcb);
    if (total > room) {
        if (flags & IRB_ALL_OR_NOTHING) return 0;
        total = room;
    }
    // A ring of capacity 0 always ends here with total 0, before any position is computed.
    if (total == 0) return 0;

    size_t left = total;
    uint64_t pos = rbcb->wr_size;
    for (int i = 0; i < count && left > 0; ++i) {
        const size_t len = iov[i].iov_len < left ? iov[i].iov_len : left;
        if (len == 0) continue;
        copy_in(rbcb, pos, static_cast<const char *>(iov[i].iov_base), len);
        pos += len;
        left -= len;
    }
    rbcb->wr_size += total;
    return total;
}

size_t irb_write(i_ring_buffer_t *rbcb, const void *pb, size_t size, int flags) {
    struct iovec v;
    v.iov_base = const_cast<void *>(pb);
    v.iov_len = size;
    return irb_write_iov(rbcb, &v, 1, flags);
}

size_t irb_read_iov(i_ring_buffer_t *rbcb, struct iovec *iov, int count, int flags) {
    if (rbcb == nullptr || (count > 0 && iov == nullptr)) {
        errno = EINVAL;
        return 0;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i) total = add_saturated(total, iov[i].iov_len);
    const size_t held = used_of(rbcb);
    if (total > held) {
        if (flags & IRB_ALL_OR_NOTHING) return 0;
        total = held;
    }

    // Every vector's length is lowered to what it actually received, so the caller can see
    // where the data ended; a null base or IRB_NO_COPY only skips the copy.
    size_t left = total;
    uint64_t pos = rbcb->rd_size;
    for (int i = 0; i < count; ++i) {
        const size_t len = iov[i].iov_len < left ? iov[i].iov_len : left;
        iov[i].iov_len = len;
        if (len > 0 && iov[i].iov_base != nullptr && !(flags & IRB_NO_COPY))
            copy_out(rbcb, pos, static_cast<char *>(iov[i].iov_base), len);
        pos += len;
        left -= len;
    }
    if (!(flags & IRB_KEEP_COUNTER)) rbcb->rd_size += total;
    return total;
}

size_t irb_read(i_ring_buffer_t *rbcb, void *pb, size_t size, int flags) {
    struct iovec v;
    v.iov_base = pb;
    v.iov_len = size;
    return irb_read_iov(rbcb, &v, 1, flags);
}

size_t irb_preview(i_ring_buffer_t *rbcb, void *pb, size_t size, size_t offset) {
    if (rbcb == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const size_t held = used_of(rbcb);
    if (pb == nullptr || size == 0 || offset > held) return 0;
    const size_t n = size < held - offset ? size : held - offset;
    if (n == 0) return 0;
    copy_out(rbcb, rbcb->rd_size + offset, static_cast<char *>(pb), n);
    return n;
}

size_t irb_pop_back(i_ring_buffer_t *rbcb, void *pb, size_t size, int flags) {
    if (rbcb == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const size_t held = used_of(rbcb);
    size_t n = size;
    if (held < n) {
        if (flags & IRB_ALL_OR_NOTHING) return 0;
        n = held;
    }
    if (n == 0) return 0;
    // The newest n bytes start n bytes before the write end; copy_out delivers them in the
    // order they were written, also when they straddle the end of the storage.
    if (pb != nullptr && !(flags & IRB_NO_COPY))
        copy_out(rbcb, rbcb->wr_size - n, static_cast<char *>(pb), n);
    if (!(flags & IRB_KEEP_COUNTER)) rbcb->wr_size -= n;
    return n;
}

void irb_vacuum(i_ring_buffer_t *rbcb) {
    if (rbcb == nullptr) return;
    rbcb->rd_size = 0;
    rbcb->wr_size = 0;
}

size_t irb_get_used(const i_ring_buffer_t *rbcb) {
    return rbcb == nullptr ? 0 : used_of(rbcb);
}

size_t irb_get_free(const i_ring_buffer_t *rbcb) {
    return rbcb == nullptr ? 0 : free_of(rbcb);
}

size_t irb_peek_regions(const i_ring_buffer_t *rbcb, size_t size, struct iovec regions[2], int *count) {
    if (count != nullptr) *count = 0;
    if (rbcb == nullptr || regions == nullptr || count == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const size_t held = used_of(rbcb);
    const size_t n = size < held ? size : held;
    if (n == 0) return 0;
    const size_t off = ring_offset(rbcb, rbcb->rd_size);
    const size_t first = n < rbcb->bufsize - off ? n : rbcb->bufsize - off;
    regions[0].iov_base = rbcb->buffer + off;
    regions[0].iov_len = first;
    *count = 1;
    if (n > first) {
        regions[1].iov_base = rbcb->buffer;
        regions[1].iov_len = n - first;
        *count = 2;
    }
    return n;
}

}  // extern "C"
