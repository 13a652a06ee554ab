// H.265 parameter sets: the SPS reader (H.265 7.3.2.2 up to the picture size, 7.3.3 profile,
// tier and level) and the channel's latest VPS, SPS and PPS as frame ingest finds them.
#include <errno.h>
#include <string.h>

#include "media/annexb.h"
#include "media/h265_rtp.h"
#include "runtime/guards.h"

namespace {

// Bytes in front of the SPS fields: type_of needs only the first of them, and the bit reader
// starts behind both.
constexpr size_t nal_header_size = 2;
constexpr unsigned max_sub_layers = 7;
constexpr unsigned max_picture_side = 16384;
constexpr unsigned max_sps_id = 15;
constexpr unsigned max_chroma_format = 3;

// Reads the RBSP of a NAL unit bit by bit, dropping each emulation prevention byte (the 03 of
// 00 00 03, 7.4.2). Reading past the end sets `failed` and gives zeros.
class rbsp_reader {
public:
    rbsp_reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}

    // First bit read is the most significant. k of 0 gives 0, which ue() relies on for its
    // shortest code; above 32 the leading bits would be shifted out.
    uint32_t bits(unsigned k) {
        uint32_t v = 0;
        for (unsigned i = 0; i < k; ++i) v = (v << 1) | bit();
        return v;
    }
    void skip(unsigned k) {
        for (unsigned i = 0; i < k; ++i) bit();
    }
    // Exp-Golomb ue(v) (9.2); codes of more than 31 leading zeros do not fit 32 bits.
    uint32_t ue() {
        // Counts the zeros in front of the first 1 bit, then reads as many bits behind it. 00101
        // has two zeros and then 01, giving 3 + 1 = 4; a lone 1 gives 0. With the limit of 31
        // zeros the largest result is 2^32 - 2.
        unsigned zeros = 0;
        while (!failed && bit() == 0) {
            if (++zeros > 31) {
                failed = true;
                too_long = true;
                return 0;
            }
        }
        if (failed) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
    }

    // Stays set once raised, so a caller can read a run of fields and test it once at the end.
    bool failed = false;
    // Raised together with failed, to tell an oversized code from a truncated unit.
    bool too_long = false;

private:
    uint32_t bit() {
        if (left_ == 0) {
            if (i_ >= n_) {
                failed = true;
                return 0;
            }
            uint8_t b = p_[i_++];
            // The zero count carries over from byte to byte, so 00 00 03 01 is read as 00 00 01.
            // The byte behind a dropped 03 is taken as data whatever its value, and counting
            // starts afresh with it. A unit ending in such an 03 counts as truncated.
            if (zeros_ >= 2 && b == 3) {
                zeros_ = 0;
                if (i_ >= n_) {
                    failed = true;
                    return 0;
                }
                b = p_[i_++];
            }
            zeros_ = b == 0 ? zeros_ + 1 : 0;
            byte_ = b;
            left_ = 8;
        }
        --left_;
        return (byte_ >> left_) & 1u;
    }

    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
    unsigned zeros_ = 0;
    uint8_t byte_ = 0;
    unsigned left_ = 0;
};

int refuse(const char **why, const char *text) {
    if (why != nullptr) *why = text;
    return -1;
}

// The type sits between the forbidden bit and the top layer id bit: 0x42 gives 33, an SPS.
unsigned type_of(const uint8_t *h) { return (h[0] >> 1) & 0x3Fu; }

int set_index(unsigned type) {
    switch (type) {
    case ZM_H265_VPS_TYPE: return ZM_H265_VPS;
    case ZM_H265_SPS_TYPE: return ZM_H265_SPS;
    case ZM_H265_PPS_TYPE: return ZM_H265_PPS;
    default: return -1;
    }
}

}  // namespace

// Fields are parsed into a local copy, so *out is untouched when the unit is refused.
int zm_h265_read_sps(const uint8_t *unit, size_t size, zm_h265_sps_t *out, const char **why) {
    if (unit == nullptr || out == nullptr || size < nal_header_size || type_of(unit) != ZM_H265_SPS_TYPE)
        return refuse(why, "not an SPS");
    rbsp_reader r(unit + nal_header_size, size - nal_header_size);
    r.skip(4);  // sps_video_parameter_set_id
    const unsigned sub_layers_minus1 = r.bits(3);
    // Also bounds the loops below, which index arrays of max_sub_layers entries.
    if (sub_layers_minus1 + 1 > max_sub_layers) return refuse(why, "SPS with more than 7 sub-layers");
    r.skip(1);  // sps_temporal_id_nesting_flag
    // profile_tier_level(1, sps_max_sub_layers_minus1) (7.3.3)
    zm_h265_sps_t s{};
    s.profile_space = r.bits(2);
    s.tier = r.bits(1);
    s.profile_idc = r.bits(5);
    r.skip(32);      // general_profile_compatibility_flag[32]
    r.skip(4 + 44);  // progressive, interlaced, non-packed, frame-only; the constraint flags
    s.level_idc = r.bits(8);
    bool profile_present[max_sub_layers] = {};
    bool level_present[max_sub_layers] = {};
    for (unsigned i = 0; i < sub_layers_minus1; ++i) {
        profile_present[i] = r.bits(1) != 0;
        level_present[i] = r.bits(1) != 0;
    }
    // Flags and padding together fill 16 bits: with sub_layers_minus1 of 2, 4 flag bits and 12
    // skipped here.
    if (sub_layers_minus1 > 0) r.skip(2 * (8 - sub_layers_minus1));  // reserved_zero_2bits
    for (unsigned i = 0; i < sub_layers_minus1; ++i) {
        // 88 bits are the same profile fields as above: 2 + 1 + 5 + 32 + 48.
        if (profile_present[i]) r.skip(88);
        if (level_present[i]) r.skip(8);
    }
    const uint32_t sps_id = r.ue();
    const uint32_t chroma_format = r.ue();
    if (!r.failed && chroma_format == max_chroma_format) r.skip(1);  // separate_colour_plane_flag
    // In the bits 000000000 1 010000001, nine zeros give 511 and the rest 129, so the width is
    // 640.
    s.width = r.ue();
    s.height = r.ue();
    // Tested before failed, which is set as well and would give the less exact reason.
    if (r.too_long) return refuse(why, "SPS with an Exp-Golomb code of more than 32 bits");
    if (r.failed) return refuse(why, "SPS truncated before its picture size");
    if (sps_id > max_sps_id || chroma_format > max_chroma_format) return refuse(why, "SPS with an invalid id or chroma format");
    if (s.width == 0 || s.height == 0 || s.width > max_picture_side || s.height > max_picture_side)
        return refuse(why, "SPS with an absurd picture size");
    *out = s;
    return 0;
}

int zm_h265_note_parameter_sets(zm_url_data_t *data, const uint8_t *frame, size_t size, int check_only,
                                const char **why) {
    if (data == nullptr || frame == nullptr) return 0;
    int taken = 0;
    int err = 0;
    for (size_t from = 0;;) {
        const size_t header = zm_annexb_unit_start(frame, size, from);
        // Keeps type_of inside the frame and ends the walk when no whole header is left.
        if (header + nal_header_size > size) break;
        const unsigned type = type_of(frame + header);
        // Parameter sets come in front of the pictures: the walk ends at the first VCL unit.
        if (type < ZM_H265_FIRST_NON_VCL) break;
        const size_t end = zm_annexb_unit_end(frame, size, header);
        // Advanced before any continue, so that skipped and refused units are not found again.
        from = end;
        const int index = set_index(type);
        if (index < 0) continue;
        const size_t n = end - header;
        if (n > ZM_H265_PARAMETER_SET_MAX) {
            // The walk goes on after a refusal; with several, errno and *why tell of the last one.
            err = EMSGSIZE;
            if (why != nullptr) *why = "parameter set larger than the SDP takes";
            continue;
        }
        zm_h265_sps_t sps;
        if (index == ZM_H265_SPS && zm_h265_read_sps(frame + header, n, &sps, why) != 0) {
            err = EBADMSG;
            continue;
        }
        // Counts acceptable sets, including those only checked and those equal to the kept ones.
        ++taken;
        if (check_only != 0) continue;
        zm_parameter_set_t &kept = data->h265_sets[index];
        zmr::cs_guard lock(&data->h265_lock);
        // Encoders repeat the same sets in front of every IRAP picture: nothing to write then.
        if (kept.size != n || memcmp(kept.bytes, frame + header, n) != 0) {
            memcpy(kept.bytes, frame + header, n);
            kept.size = static_cast<uint16_t>(n);
        }
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return taken;
}

int zm_h265_parameter_sets(zm_url_data_t *data, zm_parameter_set_t out[ZM_H265_PARAMETER_SETS]) {
    zmr::cs_guard lock(&data->h265_lock);
    // Sized by the source array, since out is a pointer here. Everything is copied even when a set
    // is unknown and the result is 0.
    memcpy(out, data->h265_sets, sizeof data->h265_sets);
    return out[ZM_H265_VPS].size != 0 && out[ZM_H265_SPS].size != 0 && out[ZM_H265_PPS].size != 0;
}

void zm_h265_forget_parameter_sets(zm_url_data_t *data) {
    zmr::cs_guard lock(&data->h265_lock);
    // Size 0 marks a set as unknown; the old bytes stay behind it.
    for (zm_parameter_set_t &set : data->h265_sets) set.size = 0;
}
