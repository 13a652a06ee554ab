// Annex B byte streams of H.264 and H.265 (Annex B of both standards): NAL units behind
// start codes of three (00 00 01) or four (00 00 00 01) bytes, as encoders write them.
#ifndef ZMR_MEDIA_ANNEXB_H
#define ZMR_MEDIA_ANNEXB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One NAL unit of a frame: the offset of its first header byte and its size from there on.
typedef struct {
    size_t offset;
    size_t size;
} zm_nal_unit_t;

// Units taken from one frame; the bytes behind the last start code taken belong to that unit.
#define ZM_ANNEXB_MAX_UNITS 29

// Cuts `size` bytes of a frame at its start codes into units. A zero byte right in front of
// 00 00 01 belongs to the start code (00 00 00 01), so a unit never ends in it; other zero
// bytes stay in the unit before. Bytes in front of the first start code are skipped. The
// first start code must begin before byte max_size and later ones within max_size bytes of
// where the first began (0: no limit); a start code that ends the frame has no unit. At most
// max_units units are cut (0 or more than ZM_ANNEXB_MAX_UNITS: that many), the rest of the
// frame staying in the last. A start code right behind another leaves no empty unit: the
// later one takes its place. Returns the number of units written to `units`; 0 when the
// frame has no start code with a byte behind it within the limits. Pure; any thread.
unsigned int zm_annexb_split(const uint8_t *frame, size_t size, size_t max_size, unsigned int max_units,
                             zm_nal_unit_t *units);

// Walking the first units of a frame one by one, without looking at the rest: the offset of
// the header byte of the first unit whose 00 00 01 begins at or behind `from` (size when there
// is none with a byte behind it), and the end of the unit whose header is at `header`: where
// the next start code begins, or size.
size_t zm_annexb_unit_start(const uint8_t *frame, size_t size, size_t from);
size_t zm_annexb_unit_end(const uint8_t *frame, size_t size, size_t header);

#ifdef __cplusplus
}
#endif

#endif
