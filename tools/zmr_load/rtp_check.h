// Checks of one received RTP stream (RFC 3550 section 5.1 and appendix A.1, A.3, A.8;
// RFC 6184 sections 5.6 to 5.8 for H.264): sequence continuity, timestamps within an
// access unit, the key frame a stream must start with, and the numbers of a receiver
// report. Pure: bytes and arrival times in, counters out; nothing is allocated.
#ifndef ZMR_TOOLS_LOAD_RTP_CHECK_H
#define ZMR_TOOLS_LOAD_RTP_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include "rtcp_rr.h"
#include "sdp.h"

namespace zmr::load {

struct rtp_counters {
    uint64_t packets = 0;        // every datagram or frame, duplicates included
    uint64_t bytes = 0;          // RTP header and payload
    uint64_t gaps = 0;           // holes in the sequence (a late packet that fills one closes it)
    int64_t lost = 0;            // packets missing now: holes' sizes less the late arrivals
    uint64_t reordered = 0;      // packets that came after a later one
    uint64_t duplicates = 0;
    uint64_t ts_errors = 0;      // video: timestamp changed before the marker bit
    uint64_t marker_splits = 0;  // video: a packet after a marker with the same timestamp
    uint64_t key_frames = 0;     // H.264 access units with an IDR slice
    uint64_t bad_version = 0;    // RTP version other than 2
    uint64_t malformed = 0;      // too short for its header, CSRCs, extension or padding
    uint64_t ssrc_changes = 0;   // the source changed during the stream
    bool ssrc_differs = false;   // the first packet's SSRC is not the one of the Transport reply
    bool bad_start = false;      // H.264: the stream did not begin with a key frame
    // The longest time without any packet, from the first packet on: between two arrivals,
    // or from the last arrival to the end of receiving (see rtp_check::end_receiving).
    int64_t longest_stall_us = 0;
};

class rtp_check {
public:
    // Starts a new stream. `origin_us` is the time from which arrival times are measured
    // (jitter and the time to the first key frame).
    void reset(codec_kind codec, bool video, uint32_t clock_rate, int64_t origin_us);
    // Moves the time origin, before the first packet.
    void set_origin(int64_t origin_us) { origin_us_ = origin_us; }
    // The SSRC the server announced in its Transport reply.
    void expect_ssrc(uint32_t ssrc);

    enum class verdict { ok, bad_version, malformed };
    // One packet as it arrived (the whole datagram or interleaved frame).
    verdict on_packet(const uint8_t *data, size_t size, int64_t arrival_us);

    const rtp_counters &counters() const { return c_; }
    bool started() const { return have_first_; }
    uint32_t ssrc() const { return ssrc_; }
    // Microseconds from the origin to the first packet of the first key frame; -1 before.
    int64_t first_key_us() const { return first_key_us_; }
    // H.264 only: true once the stream has been judged (key frame or not).
    bool start_judged() const { return start_ == start_state::good || start_ == start_state::bad; }

    // Fills the reception part of a report block and starts the next report interval.
    void report(rr_block &out);

    // Receiving ends at `now_us` (TEARDOWN sent, or the cycle failed): the silence since the
    // last packet counts as a stall too, so a flow that stopped for good is not missed.
    void end_receiving(int64_t now_us);

private:
    enum class start_state : uint8_t { none, wait_vcl, good, bad };
    static constexpr unsigned window_bits = 256;
    static constexpr uint32_t max_dropout = 3000;

    void restart_sequence(uint16_t seq);
    bool received_back(unsigned back) const;
    void mark_back(unsigned back);
    void shift_window(unsigned by);
    void check_h264(const uint8_t *payload, size_t size, uint32_t ts, int64_t arrival_us);
    // Judges the stream start on one NAL unit type; `fragment_start` is false for an FU-A
    // fragment that does not start its unit.
    void judge_unit(int type, bool fragment_start);
    void saw_unit(int type, uint32_t ts, int64_t arrival_us);

    rtp_counters c_{};
    codec_kind codec_ = codec_kind::other;
    bool video_ = false;
    uint32_t clock_rate_ = 0;
    int64_t origin_us_ = 0;

    bool have_expected_ssrc_ = false;
    uint32_t expected_ssrc_ = 0;
    bool have_first_ = false;
    uint32_t ssrc_ = 0;

    uint16_t max_seq_ = 0;
    uint32_t cycles_ = 0;
    uint64_t window_[window_bits / 64] = {};  // bit i: sequence number max_seq_ - i received

    bool have_prev_ = false;  // the previous in-order packet's timestamp and marker
    uint32_t prev_ts_ = 0;
    bool prev_marker_ = false;

    bool have_transit_ = false;
    int32_t transit_ = 0;
    uint32_t jitter_q4_ = 0;  // jitter in timestamp units times 16

    uint64_t received_unique_ = 0;
    uint64_t expected_prior_ = 0, received_prior_ = 0;

    start_state start_ = start_state::none;
    int64_t first_key_us_ = -1;
    bool have_key_ts_ = false;
    uint32_t key_ts_ = 0;

    int64_t last_arrival_us_ = -1;  // arrival of the latest packet; -1 before the first
    void note_arrival_gap(int64_t now_us);
};

}  // namespace zmr::load

#endif
