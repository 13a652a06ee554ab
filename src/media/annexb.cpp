// Start-code search of Annex B byte streams (H.264 and H.265 Annex B): 3- and 4-byte start
// codes, shared by both video packetizers and the parameter-set scan of frame ingest.
#include "media/annexb.h"

#include <string.h>

namespace {

constexpr size_t short_code = 3;  // 00 00 01

// Position of the first 00 00 01 that starts from `from` up to (not including) `end`; `end`
// when there is none. The caller guarantees end + 1 < size.
size_t find_code(const uint8_t *frame, size_t from, size_t end) {
    // Look for the 01 byte and check the two zeros before it: one memchr pass instead of
    // three comparisons per byte.
    size_t p = from;
    while (p < end) {
        const void *one = memchr(frame + p + 2, 0x01, end - p);
        if (one == nullptr) return end;
        const size_t q = static_cast<size_t>(static_cast<const uint8_t *>(one) - frame) - 2;
        if (frame[q] == 0 && frame[q + 1] == 0) return q;
        p = q + 1;
    }
    return end;
}

// Where the start code whose 00 00 01 is at q begins: one byte earlier when a zero byte that
// belongs to no earlier start code stands in front of it.
size_t code_begin(const uint8_t *frame, size_t q, size_t floor) {
    return q > floor && frame[q - 1] == 0 ? q - 1 : q;
}

}  // namespace

unsigned int zm_annexb_split(const uint8_t *frame, size_t size, size_t max_size, unsigned int max_units,
                             zm_nal_unit_t *units) {
    if (frame == nullptr || units == nullptr || size <= short_code) return 0;
    if (max_units == 0 || max_units > ZM_ANNEXB_MAX_UNITS) max_units = ZM_ANNEXB_MAX_UNITS;
    // 00 00 01 may stand anywhere up to the end; one at the very end has no unit behind it.
    const size_t search_end = size - short_code + 1;
    size_t end = search_end;
    // With a limit, a code that begins at max_size - 1 may have its 00 00 01 one byte later.
    if (max_size != 0 && max_size < end - 1) end = max_size + 1;
    const size_t q0 = find_code(frame, 0, end);
    if (q0 >= end) return 0;
    const size_t first = code_begin(frame, q0, 0);
    if (max_size != 0 && first >= max_size) return 0;

    unsigned int n = 0;
    units[n++] = {q0 + short_code, 0};
    end = search_end;
    if (max_size != 0 && max_size < end - first - 1) end = first + max_size + 1;
    for (size_t p = q0 + short_code; n < max_units && p < end;) {
        const size_t q = find_code(frame, p, end);
        if (q >= end) break;
        const size_t begin = code_begin(frame, q, p);
        if (max_size != 0 && begin - first >= max_size) break;
        zm_nal_unit_t &previous = units[n - 1];
        previous.size = begin - previous.offset;
        // A start code right behind another one (or in front of the end) leaves no unit.
        if (previous.size == 0)
            previous.offset = q + short_code;
        else
            units[n++] = {q + short_code, 0};
        p = q + short_code;
    }
    zm_nal_unit_t &last = units[n - 1];
    last.size = size - last.offset;
    if (last.size == 0) --n;
    return n;
}

size_t zm_annexb_unit_start(const uint8_t *frame, size_t size, size_t from) {
    if (frame == nullptr || size <= short_code || from + short_code >= size) return size;
    const size_t q = find_code(frame, from, size - short_code);
    return q >= size - short_code ? size : q + short_code;
}

size_t zm_annexb_unit_end(const uint8_t *frame, size_t size, size_t header) {
    if (frame == nullptr || size <= short_code || header + short_code > size) return size;
    const size_t q = find_code(frame, header, size - short_code + 1);
    return q > size - short_code ? size : code_begin(frame, q, header);
}
