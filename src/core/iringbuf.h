// Byte ring buffer behind the asynchronous send queue of an RTP session. Takes no lock.
#ifndef ZMR_CORE_IRINGBUF_H
#define ZMR_CORE_IRINGBUF_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Transfer flags, combinable.
#define IRB_ALL_OR_NOTHING 1
#define IRB_KEEP_COUNTER 2
#define IRB_NO_COPY 4

typedef struct i_ring_buffer {
    size_t bufsize;
    uint64_t rd_size;  // 64-bit so positions stay right for any capacity across a wrap
    uint64_t wr_size;
    char *buffer;
} i_ring_buffer_t;

int irb_init(i_ring_buffer_t *rbcb, char *buffer, size_t size);
int irb_alloc(i_ring_buffer_t *rbcb, size_t size);
void irb_free(i_ring_buffer_t *rbcb);
size_t irb_write(i_ring_buffer_t *rbcb, const void *pb, size_t size, int flags);
size_t irb_write_iov(i_ring_buffer_t *rbcb, const struct iovec *iov, int count, int flags);
size_t irb_read(i_ring_buffer_t *rbcb, void *pb, size_t size, int flags);
size_t irb_read_iov(i_ring_buffer_t *rbcb, struct iovec *iov, int count, int flags);
size_t irb_preview(i_ring_buffer_t *rbcb, void *pb, size_t size, size_t offset);
size_t irb_pop_back(i_ring_buffer_t *rbcb, void *pb, size_t size, int flags);
void irb_vacuum(i_ring_buffer_t *rbcb);
size_t irb_get_used(const i_ring_buffer_t *rbcb);
size_t irb_get_free(const i_ring_buffer_t *rbcb);
// The oldest min(size, used) bytes where they lie in the storage, without copying: one region,
// or two when they wrap around its end. Returns the bytes mapped and sets *count (0, 1 or 2).
// The regions stay valid until the bytes are read or the ring is changed at its back.
size_t irb_peek_regions(const i_ring_buffer_t *rbcb, size_t size, struct iovec regions[2], int *count);

#ifdef __cplusplus
}
#endif

#endif
