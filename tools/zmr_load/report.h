// What the load client counts per client and in total, and how it prints that.
#ifndef ZMR_TOOLS_LOAD_REPORT_H
#define ZMR_TOOLS_LOAD_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "options.h"
#include "rtp_check.h"

namespace zmr::load {

// Protocol errors: each makes the exit status 1.
enum class error_kind : uint8_t {
    connect,            // the connection could not be made
    bad_reply,          // a reply with an error status, or one that cannot be read
    missing_cseq,       // a reply without CSeq, or with another request's
    missing_session,    // SETUP reply without a Session header
    missing_transport,  // SETUP reply without a usable Transport header
    bad_sdp,            // DESCRIBE reply without a readable description or tracks
    auth,               // 401 without credentials, or credentials refused
    closed,             // the server closed the connection before the TEARDOWN reply
    timeout,            // no reply or no connect within the time-out
    rtp_version,        // an RTP packet with a version other than 2
    malformed_rtp,      // an RTP packet too short for its header
    malformed_rtcp,     // an RTCP compound that cannot be read
    local,              // no port pair or descriptor on our side
    count_
};
constexpr size_t error_kinds = static_cast<size_t>(error_kind::count_);
const char *error_name(error_kind k);

// Stream checks summed over streams (one stream = one track in one cycle).
struct stream_totals {
    uint64_t streams = 0;
    uint64_t packets = 0, bytes = 0;
    uint64_t gaps = 0;
    int64_t lost = 0;
    uint64_t reordered = 0, duplicates = 0;
    uint64_t ts_errors = 0, marker_splits = 0;
    uint64_t key_frames = 0, bad_starts = 0;
    uint64_t ssrc_changes = 0, ssrc_differs = 0;
    uint64_t silent_streams = 0;  // tracks set up and played that received nothing
    int64_t longest_stall_us = 0;  // the longest stall of any of the streams (a maximum)
    void add(const rtp_counters &c);
    void add(const stream_totals &o);
    // Faults that --strict turns into a failing exit status.
    uint64_t faults() const { return gaps + ts_errors + bad_starts; }
};

// Minimum, mean and maximum of microsecond samples.
struct time_stats {
    uint64_t count = 0;
    int64_t min = 0, max = 0, sum = 0;
    void add(int64_t us);
    void add(const time_stats &o);
};

// One track of a client's last cycle, for the verbose listing.
struct track_line {
    std::string media, encoding;
    uint32_t clock_rate = 0;
    uint32_t ssrc = 0;
    uint32_t jitter = 0;
    uint64_t sender_reports = 0;
    rtp_counters counters;
};

struct client_totals {
    uint64_t cycles = 0;         // cycles that ended with a TEARDOWN reply
    uint64_t failed_cycles = 0;  // cycles ended by a protocol error
    uint64_t errors[error_kinds] = {};
    stream_totals streams;
    time_stats first_key;        // PLAY sent to the first packet of the first key frame
    time_stats setup_time;       // connect to PLAY reply
    uint64_t receiver_reports = 0, sender_reports = 0, keepalives = 0;
    uint64_t unknown_channels = 0;  // interleaved frames on no channel of ours
    uint64_t foreign_datagrams = 0;  // UDP datagrams from another host than the server's (ignored)
    uint64_t server_requests = 0;   // requests the server sent us
    std::vector<track_line> last_tracks;
    // The track (index and media) of the stream with the longest stall; -1 before any stall.
    int stall_track = -1;
    std::string stall_media;
    uint64_t error_count() const;
    void add(const client_totals &o);
};

struct run_summary {
    std::string url;
    unsigned int clients = 0, udp_clients = 0, tcp_clients = 0, http_clients = 0;
    unsigned int clients_failed = 0;  // clients with at least one protocol error
    bool loop = false;
    double elapsed = 0;  // seconds from the first start to the last end
    client_totals total;
    // Who saw the longest stall of all clients noted, when it is above 0.
    int64_t stall_us = 0;
    unsigned int stall_client = 0;
    transport_kind stall_transport = transport_kind::udp;
    int stall_track = -1;
    std::string stall_media;
    // Notes client `id`'s totals for the longest stall (call for every client).
    void note_stall(unsigned int id, transport_kind transport, const client_totals &c);
};

void print_client(FILE *to, unsigned int id, transport_kind transport, const client_totals &c);
void print_summary(FILE *to, const run_summary &s);

}  // namespace zmr::load

#endif
