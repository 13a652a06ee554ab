// Checks of one received RTP stream (RFC 3550 section 5.1, appendix A.1, A.3, A.8; RFC 6184
// sections 5.6 to 5.8).
#include "rtp_check.h"

#include <cstring>

namespace zmr::load {
namespace {

constexpr int nal_idr = 5;
constexpr int nal_stap_a = 24;
constexpr int nal_fu_a = 28;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool is_vcl(int type) { return type >= 1 && type <= 5; }

}  // namespace

void rtp_check::reset(codec_kind codec, bool video, uint32_t clock_rate, int64_t origin_us) {
    *this = rtp_check{};
    codec_ = codec;
    video_ = video;
    clock_rate_ = clock_rate;
    origin_us_ = origin_us;
}

void rtp_check::expect_ssrc(uint32_t ssrc) {
    have_expected_ssrc_ = true;
    expected_ssrc_ = ssrc;
}

bool rtp_check::received_back(unsigned back) const {
    return back < window_bits && (window_[back / 64] >> (back % 64) & 1) != 0;
}

void rtp_check::mark_back(unsigned back) {
    if (back < window_bits) window_[back / 64] |= uint64_t{1} << (back % 64);
}

void rtp_check::shift_window(unsigned by) {
    constexpr unsigned words = window_bits / 64;
    if (by >= window_bits) {
        memset(window_, 0, sizeof window_);
        return;
    }
    const unsigned word_shift = by / 64, bit_shift = by % 64;
    for (unsigned i = words; i-- > 0;) {
        uint64_t v = 0;
        if (i >= word_shift) {
            v = window_[i - word_shift] << bit_shift;
            if (bit_shift != 0 && i > word_shift) v |= window_[i - word_shift - 1] >> (64 - bit_shift);
        }
        window_[i] = v;
    }
}

void rtp_check::restart_sequence(uint16_t seq) {
    max_seq_ = seq;
    memset(window_, 0, sizeof window_);
    mark_back(0);
    have_prev_ = false;
}

void rtp_check::judge_unit(int type, bool fragment_start) {
    if (start_ == start_state::good || start_ == start_state::bad) return;
    if (!fragment_start) {
        // The middle of a fragmented unit: the packets before it were not sent to us.
        start_ = start_state::bad;
    } else if (is_vcl(type)) {
        start_ = type == nal_idr ? start_state::good : start_state::bad;
    } else if (type >= 6 && type <= 23) {
        // Parameter sets, SEI or a delimiter may come first; the first slice decides.
        start_ = start_state::wait_vcl;
    } else {
        start_ = start_state::bad;
    }
    c_.bad_start = start_ == start_state::bad;
}

void rtp_check::saw_unit(int type, uint32_t ts, int64_t arrival_us) {
    if (type != nal_idr) return;
    if (first_key_us_ < 0) first_key_us_ = arrival_us - origin_us_;
    if (!have_key_ts_ || key_ts_ != ts) {
        ++c_.key_frames;
        have_key_ts_ = true;
        key_ts_ = ts;
    }
}

void rtp_check::check_h264(const uint8_t *payload, size_t size, uint32_t ts, int64_t arrival_us) {
    if (size < 1) return;
    const int type = payload[0] & 0x1F;
    if (type == nal_stap_a) {
        // STAP-A: header, then units each behind a 16-bit size.
        size_t pos = 1;
        while (pos + 2 < size) {
            const size_t len = get16(payload + pos);
            pos += 2;
            if (len == 0 || pos + len > size) break;
            const int inner = payload[pos] & 0x1F;
            judge_unit(inner, true);
            saw_unit(inner, ts, arrival_us);
            pos += len;
        }
    } else if (type == nal_fu_a) {
        if (size < 2) return;
        const bool start = (payload[1] & 0x80) != 0;
        const int inner = payload[1] & 0x1F;
        judge_unit(inner, start);
        if (start) saw_unit(inner, ts, arrival_us);
    } else {
        judge_unit(type, true);
        saw_unit(type, ts, arrival_us);
    }
}

void rtp_check::note_arrival_gap(int64_t now_us) {
    if (last_arrival_us_ >= 0 && now_us - last_arrival_us_ > c_.longest_stall_us)
        c_.longest_stall_us = now_us - last_arrival_us_;
}

void rtp_check::end_receiving(int64_t now_us) { note_arrival_gap(now_us); }

rtp_check::verdict rtp_check::on_packet(const uint8_t *data, size_t size, int64_t arrival_us) {
    // Every packet shows that the flow goes on, whatever the checks below make of it.
    note_arrival_gap(arrival_us);
    last_arrival_us_ = arrival_us;
    ++c_.packets;
    c_.bytes += size;
    if (size < 12) {
        ++c_.malformed;
        return verdict::malformed;
    }
    if ((data[0] >> 6) != 2) {
        ++c_.bad_version;
        return verdict::bad_version;
    }
    // |V=2|P|X|  CC   |M|     PT      |       sequence number         |
    // |                           timestamp                           |
    // |                             SSRC                              |
    size_t header = 12 + 4 * static_cast<size_t>(data[0] & 0x0F);
    if ((data[0] & 0x10) != 0) {
        if (size < header + 4) {
            ++c_.malformed;
            return verdict::malformed;
        }
        header += 4 + 4 * static_cast<size_t>(get16(data + header + 2));
    }
    size_t padding = 0;
    if ((data[0] & 0x20) != 0) padding = data[size - 1];
    if (size < header + padding || ((data[0] & 0x20) != 0 && padding == 0)) {
        ++c_.malformed;
        return verdict::malformed;
    }
    const bool marker = (data[1] & 0x80) != 0;
    const uint16_t seq = get16(data + 2);
    const uint32_t ts = get32(data + 4);
    const uint32_t ssrc = get32(data + 8);

    if (!have_first_) {
        have_first_ = true;
        ssrc_ = ssrc;
        if (have_expected_ssrc_ && ssrc != expected_ssrc_) c_.ssrc_differs = true;
        restart_sequence(seq);
        ++received_unique_;
    } else if (ssrc != ssrc_) {
        // A new source numbers its packets afresh: continuity starts over.
        ++c_.ssrc_changes;
        ssrc_ = ssrc;
        restart_sequence(seq);
        ++received_unique_;
    } else {
        const uint16_t ahead = static_cast<uint16_t>(seq - max_seq_);
        const uint16_t back = static_cast<uint16_t>(max_seq_ - seq);
        if (ahead == 0) {
            ++c_.duplicates;
            return verdict::ok;
        }
        if (ahead < max_dropout) {
            if (seq < max_seq_) cycles_ += 65536;
            if (ahead > 1) {
                ++c_.gaps;
                c_.lost += ahead - 1;
                have_prev_ = false;
            }
            shift_window(ahead);
            mark_back(0);
            max_seq_ = seq;
            ++received_unique_;
        } else if (back < window_bits) {
            if (received_back(back)) {
                ++c_.duplicates;
                return verdict::ok;
            }
            // A late packet fills part of a hole: it closes the hole when both neighbours
            // are in, and splits it in two when neither is.
            const bool newer = received_back(back - 1u);
            const bool older = received_back(back + 1u);
            if (newer && older && c_.gaps > 0) --c_.gaps;
            if (!newer && !older) ++c_.gaps;
            mark_back(back);
            ++c_.reordered;
            --c_.lost;
            ++received_unique_;
            // Its timestamp and marker say nothing about the packet before the newest one.
            return verdict::ok;
        } else {
            // A jump in the numbering: count it as a gap and follow the new numbers.
            ++c_.gaps;
            restart_sequence(seq);
            ++received_unique_;
        }
    }

    // RFC 3550 A.8: the arrival time in timestamp units, less the RTP timestamp.
    if (clock_rate_ > 0) {
        const int64_t arrival_units = (arrival_us - origin_us_) * static_cast<int64_t>(clock_rate_) / 1000000;
        const int32_t transit = static_cast<int32_t>(static_cast<uint32_t>(arrival_units) - ts);
        if (have_transit_) {
            int32_t d = transit - transit_;
            if (d < 0) d = -d;
            jitter_q4_ += static_cast<uint32_t>(d) - ((jitter_q4_ + 8) >> 4);
        }
        have_transit_ = true;
        transit_ = transit;
    }

    if (video_) {
        if (have_prev_) {
            if (!prev_marker_ && ts != prev_ts_) ++c_.ts_errors;
            if (prev_marker_ && ts == prev_ts_) ++c_.marker_splits;
        }
        have_prev_ = true;
        prev_ts_ = ts;
        prev_marker_ = marker;
    }
    if (codec_ == codec_kind::h264) check_h264(data + header, size - header - padding, ts, arrival_us);
    return verdict::ok;
}

void rtp_check::report(rr_block &out) {
    out.ssrc = ssrc_;
    out.extended_max_seq = cycles_ + max_seq_;
    const int64_t lost = c_.lost;
    out.cumulative_lost = lost > 0x7FFFFF ? 0x7FFFFF : lost < -0x800000 ? -0x800000 : static_cast<int32_t>(lost);
    const uint64_t expected = static_cast<uint64_t>(static_cast<int64_t>(received_unique_) + (lost > 0 ? lost : 0));
    const int64_t expected_interval = static_cast<int64_t>(expected - expected_prior_);
    const int64_t received_interval = static_cast<int64_t>(received_unique_ - received_prior_);
    const int64_t lost_interval = expected_interval - received_interval;
    int64_t fraction = expected_interval <= 0 || lost_interval <= 0 ? 0 : (lost_interval << 8) / expected_interval;
    out.fraction_lost = static_cast<uint8_t>(fraction > 255 ? 255 : fraction);
    expected_prior_ = expected;
    received_prior_ = received_unique_;
    out.jitter = jitter_q4_ >> 4;
}

}  // namespace zmr::load
