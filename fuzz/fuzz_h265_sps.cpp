// Fuzz target of the H.265 SPS reader and the parameter-set scan of frame ingest: the input is
// read as one SPS unit and as a frame whose leading parameter sets a channel keeps. The reader
// must stay within the unit and accept only what it can describe (a picture size from 1 to
// 16384, at most 7 sub-layers, an SPS type); the sets kept fit the SDP's limit, a kept SPS reads
// again, and a check-only scan takes nothing.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "media/h265_rtp.h"

namespace {
using zmr_fuzz::check;
constexpr size_t max_input = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > max_input) size = max_input;
    // An exact-size heap copy: a read past the input is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size > 0 ? size : 1]);
    memcpy(buf.get(), data, size);

    zm_h265_sps_t sps{};
    const char *why = nullptr;
    if (zm_h265_read_sps(buf.get(), size, &sps, &why) == 0) {
        check(size >= 2 && ((buf[0] >> 1) & 0x3F) == ZM_H265_SPS_TYPE, "accepted a unit that is no SPS");
        check(sps.width >= 1 && sps.width <= 16384 && sps.height >= 1 && sps.height <= 16384, "absurd size accepted");
        check(sps.profile_space < 4 && sps.tier < 2 && sps.profile_idc < 32 && sps.level_idc < 256, "field range");
    } else {
        check(why != nullptr && why[0] != '\0', "refusal without a reason");
    }

    zm_url_data_t channel{};
    check(InitializeCriticalSection(&channel.h265_lock) == 0, "lock");
    check(zm_h265_note_parameter_sets(&channel, buf.get(), size, 1, nullptr) >= -1, "result");
    for (const zm_parameter_set_t &set : channel.h265_sets) check(set.size == 0, "a check-only scan took a set");
    zm_h265_note_parameter_sets(&channel, buf.get(), size, 0, nullptr);
    for (const zm_parameter_set_t &set : channel.h265_sets) check(set.size <= ZM_H265_PARAMETER_SET_MAX, "set too large");
    const zm_parameter_set_t &kept = channel.h265_sets[ZM_H265_SPS];
    if (kept.size != 0) check(zm_h265_read_sps(kept.bytes, kept.size, &sps, nullptr) == 0, "kept SPS reads no more");
    DeleteCriticalSection(&channel.h265_lock);
    return 0;
}
