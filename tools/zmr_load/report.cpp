// Per-client lines and the summary of a load run.
#include "report.h"

#include <inttypes.h>

namespace zmr::load {
namespace {

// Bytes as a short text with a unit (kB = 1000 bytes).
void format_bytes(char *out, size_t size, double bytes) {
    if (bytes >= 1e9)
        snprintf(out, size, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        snprintf(out, size, "%.2f MB", bytes / 1e6);
    else if (bytes >= 1e3)
        snprintf(out, size, "%.1f kB", bytes / 1e3);
    else
        snprintf(out, size, "%.0f B", bytes);
}

void format_ms(char *out, size_t size, const time_stats &t) {
    if (t.count == 0) {
        snprintf(out, size, "none");
        return;
    }
    snprintf(out, size, "min %.1f ms, avg %.1f ms, max %.1f ms (%" PRIu64 " samples)", static_cast<double>(t.min) / 1000.0,
             static_cast<double>(t.sum) / 1000.0 / static_cast<double>(t.count), static_cast<double>(t.max) / 1000.0,
             t.count);
}

}  // namespace

const char *error_name(error_kind k) {
    switch (k) {
    case error_kind::connect: return "connect failed";
    case error_kind::bad_reply: return "bad reply";
    case error_kind::missing_cseq: return "missing or wrong CSeq";
    case error_kind::missing_session: return "missing Session";
    case error_kind::missing_transport: return "missing Transport";
    case error_kind::bad_sdp: return "bad SDP";
    case error_kind::auth: return "authentication failed";
    case error_kind::closed: return "unexpected close";
    case error_kind::timeout: return "timed out";
    case error_kind::rtp_version: return "RTP version not 2";
    case error_kind::malformed_rtp: return "malformed RTP";
    case error_kind::malformed_rtcp: return "malformed RTCP";
    case error_kind::local: return "local resources";
    case error_kind::count_: break;
    }
    return "?";
}

void stream_totals::add(const rtp_counters &c) {
    ++streams;
    packets += c.packets;
    bytes += c.bytes;
    gaps += c.gaps;
    lost += c.lost;
    reordered += c.reordered;
    duplicates += c.duplicates;
    ts_errors += c.ts_errors;
    marker_splits += c.marker_splits;
    key_frames += c.key_frames;
    bad_starts += c.bad_start ? 1 : 0;
    ssrc_changes += c.ssrc_changes;
    ssrc_differs += c.ssrc_differs ? 1 : 0;
    silent_streams += c.packets == 0 ? 1 : 0;
    if (c.longest_stall_us > longest_stall_us) longest_stall_us = c.longest_stall_us;
}

void stream_totals::add(const stream_totals &o) {
    streams += o.streams;
    packets += o.packets;
    bytes += o.bytes;
    gaps += o.gaps;
    lost += o.lost;
    reordered += o.reordered;
    duplicates += o.duplicates;
    ts_errors += o.ts_errors;
    marker_splits += o.marker_splits;
    key_frames += o.key_frames;
    bad_starts += o.bad_starts;
    ssrc_changes += o.ssrc_changes;
    ssrc_differs += o.ssrc_differs;
    silent_streams += o.silent_streams;
    if (o.longest_stall_us > longest_stall_us) longest_stall_us = o.longest_stall_us;
}

void time_stats::add(int64_t us) {
    if (count == 0 || us < min) min = us;
    if (count == 0 || us > max) max = us;
    sum += us;
    ++count;
}

void time_stats::add(const time_stats &o) {
    if (o.count == 0) return;
    if (count == 0 || o.min < min) min = o.min;
    if (count == 0 || o.max > max) max = o.max;
    sum += o.sum;
    count += o.count;
}

uint64_t client_totals::error_count() const {
    uint64_t n = 0;
    for (uint64_t e : errors) n += e;
    return n;
}

void client_totals::add(const client_totals &o) {
    cycles += o.cycles;
    failed_cycles += o.failed_cycles;
    for (size_t i = 0; i < error_kinds; ++i) errors[i] += o.errors[i];
    streams.add(o.streams);
    first_key.add(o.first_key);
    setup_time.add(o.setup_time);
    receiver_reports += o.receiver_reports;
    sender_reports += o.sender_reports;
    keepalives += o.keepalives;
    unknown_channels += o.unknown_channels;
    foreign_datagrams += o.foreign_datagrams;
    server_requests += o.server_requests;
}

void run_summary::note_stall(unsigned int id, transport_kind transport, const client_totals &c) {
    if (c.streams.longest_stall_us <= stall_us) return;
    stall_us = c.streams.longest_stall_us;
    stall_client = id;
    stall_transport = transport;
    stall_track = c.stall_track;
    stall_media = c.stall_media;
}

void print_client(FILE *to, unsigned int id, transport_kind transport, const client_totals &c) {
    char bytes[32], key[96];
    format_bytes(bytes, sizeof bytes, static_cast<double>(c.streams.bytes));
    if (c.first_key.count == 0)
        snprintf(key, sizeof key, "none");
    else if (c.first_key.count == 1)
        snprintf(key, sizeof key, "%.1f ms", static_cast<double>(c.first_key.min) / 1000.0);
    else
        snprintf(key, sizeof key, "%.1f/%.1f/%.1f ms", static_cast<double>(c.first_key.min) / 1000.0,
                 static_cast<double>(c.first_key.sum) / 1000.0 / static_cast<double>(c.first_key.count),
                 static_cast<double>(c.first_key.max) / 1000.0);
    fprintf(to,
            "client %u %s: cycles %" PRIu64 ", packets %" PRIu64 ", bytes %s, gaps %" PRIu64 ", lost %" PRId64
            ", reordered %" PRIu64 ", duplicates %" PRIu64 ", timestamp errors %" PRIu64 ", bad starts %" PRIu64
            ", first key frame %s, longest stall %.1f ms, errors %" PRIu64 "\n",
            id, transport_name(transport), c.cycles, c.streams.packets, bytes, c.streams.gaps, c.streams.lost,
            c.streams.reordered, c.streams.duplicates, c.streams.ts_errors, c.streams.bad_starts, key,
            static_cast<double>(c.streams.longest_stall_us) / 1000.0, c.error_count());
    for (size_t i = 0; i < c.last_tracks.size(); ++i) {
        const track_line &t = c.last_tracks[i];
        format_bytes(bytes, sizeof bytes, static_cast<double>(t.counters.bytes));
        fprintf(to,
                "  track %zu %s %s/%u ssrc %08x: packets %" PRIu64 ", bytes %s, gaps %" PRIu64 ", lost %" PRId64
                ", jitter %u, key frames %" PRIu64 "%s, sender reports %" PRIu64 ", longest stall %.1f ms\n",
                i, t.media.c_str(), t.encoding.empty() ? "?" : t.encoding.c_str(), t.clock_rate, t.ssrc,
                t.counters.packets, bytes, t.counters.gaps, t.counters.lost, t.jitter, t.counters.key_frames,
                t.counters.bad_start ? " (no key frame first)" : "", t.sender_reports,
                static_cast<double>(t.counters.longest_stall_us) / 1000.0);
    }
}

void print_summary(FILE *to, const run_summary &s) {
    const client_totals &t = s.total;
    const double secs = s.elapsed > 0 ? s.elapsed : 1e-9;
    char bytes[32], key[128], setup[128];
    format_bytes(bytes, sizeof bytes, static_cast<double>(t.streams.bytes));
    format_ms(key, sizeof key, t.first_key);
    format_ms(setup, sizeof setup, t.setup_time);
    fprintf(to, "zmr_load summary\n");
    fprintf(to, "  url:               %s\n", s.url.c_str());
    if (s.http_clients == 0)
        fprintf(to, "  clients:           %u (udp %u, tcp %u), %u with errors\n", s.clients, s.udp_clients,
                s.tcp_clients, s.clients_failed);
    else
        fprintf(to, "  clients:           %u (udp %u, tcp %u, http %u), %u with errors\n", s.clients, s.udp_clients,
                s.tcp_clients, s.http_clients, s.clients_failed);
    fprintf(to, "  elapsed:           %.2f s\n", s.elapsed);
    fprintf(to, "  cycles:            %" PRIu64 " completed, %" PRIu64 " failed", t.cycles, t.failed_cycles);
    if (s.loop) fprintf(to, " (%.1f cycles/s)", static_cast<double>(t.cycles) / secs);
    fprintf(to, "\n");
    fprintf(to, "  setup time:        %s\n", setup);
    fprintf(to, "  streams:           %" PRIu64 " (%" PRIu64 " without packets)\n", t.streams.streams,
            t.streams.silent_streams);
    fprintf(to, "  packets:           %" PRIu64 " (%.0f/s)\n", t.streams.packets,
            static_cast<double>(t.streams.packets) / secs);
    fprintf(to, "  bytes:             %s (%.2f Mbit/s)\n", bytes, static_cast<double>(t.streams.bytes) * 8 / secs / 1e6);
    fprintf(to, "  gaps:              %" PRIu64 "\n", t.streams.gaps);
    fprintf(to, "  lost:              %" PRId64 "\n", t.streams.lost);
    fprintf(to, "  reordered:         %" PRIu64 "\n", t.streams.reordered);
    fprintf(to, "  duplicates:        %" PRIu64 "\n", t.streams.duplicates);
    fprintf(to, "  timestamp errors:  %" PRIu64 "\n", t.streams.ts_errors);
    fprintf(to, "  marker splits:     %" PRIu64 "\n", t.streams.marker_splits);
    fprintf(to, "  bad starts:        %" PRIu64 "\n", t.streams.bad_starts);
    fprintf(to, "  ssrc changes:      %" PRIu64 " (%" PRIu64 " streams not on the announced ssrc)\n",
            t.streams.ssrc_changes, t.streams.ssrc_differs);
    fprintf(to, "  key frames:        %" PRIu64 "\n", t.streams.key_frames);
    fprintf(to, "  first key frame:   %s\n", key);
    fprintf(to, "  longest stall:     %.1f ms", static_cast<double>(t.streams.longest_stall_us) / 1000.0);
    if (t.streams.longest_stall_us > 0 && s.stall_track >= 0)
        fprintf(to, " (client %u %s, track %d %s)", s.stall_client, transport_name(s.stall_transport), s.stall_track,
                s.stall_media.c_str());
    fprintf(to, "\n");
    fprintf(to, "  rtcp:              %" PRIu64 " receiver reports sent, %" PRIu64 " sender reports received\n",
            t.receiver_reports, t.sender_reports);
    fprintf(to, "  keep-alives:       %" PRIu64 "\n", t.keepalives);
    if (t.unknown_channels > 0)
        fprintf(to, "  unknown channels:  %" PRIu64 " interleaved frames\n", t.unknown_channels);
    if (t.foreign_datagrams > 0)
        fprintf(to, "  foreign datagrams: %" PRIu64 " (not from the server's host; ignored)\n", t.foreign_datagrams);
    if (t.server_requests > 0) fprintf(to, "  server requests:   %" PRIu64 " (ignored)\n", t.server_requests);
    fprintf(to, "  protocol errors:   %" PRIu64 "\n", t.error_count());
    for (size_t i = 0; i < error_kinds; ++i)
        if (t.errors[i] > 0)
            fprintf(to, "    %-20s %" PRIu64 "\n", error_name(static_cast<error_kind>(i)), t.errors[i]);
}

}  // namespace zmr::load
