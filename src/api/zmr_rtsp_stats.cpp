// The host's observability entries: the log sink registration, the channel and connection
// statistics and the sized client list.
#include "api/zmr_rtsp_stats.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "core/rtsp_sessions.h"
#include "core/rtsp_stats_read.h"
#include "core/zmr_rtsp_srv_int.h"
#include "runtime/log_sink.h"

namespace {

// Channels of the published table (0: none). A reader counts itself in `readers` before it
// looks; termination withdraws the table and waits until the readers that saw it are done.
// Both sides use sequentially consistent operations, so that either the reader sees the
// withdrawal or termination sees the reader.
std::atomic<int> published_channels{0};
std::atomic<unsigned int> readers{0};

// Holds the channel table for the lifetime of the object, so it must outlive the last table
// access. Copying is deleted because a second destructor would decrement `readers` twice for one
// increment.
class table_reader {
public:
    table_reader() {
        // Counting must come before the load: in the other order, termination could find `readers`
        // at 0 and release the table while this thread still holds the old channel count.
        readers.fetch_add(1, std::memory_order_seq_cst);
        channels_ = published_channels.load(std::memory_order_seq_cst);
    }
    // Release order makes the table reads of this scope complete before the waiting loop in
    // zmr_stats_withdraw_table can see the decrement.
    ~table_reader() { readers.fetch_sub(1, std::memory_order_release); }
    table_reader(const table_reader &) = delete;
    table_reader &operator=(const table_reader &) = delete;
    int channels() const { return channels_; }

private:
    int channels_;
};

unsigned int load(const unsigned int *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

// Needs a live table_reader in the caller and ch below its channel count. Traffic and session
// figures are sums over the three tracks: 2 UDP sessions on video and 1 on audio give sessions_udp
// 3. Each counter is loaded separately, so the record is no snapshot of one instant.
void copy_channel(int ch, zmr_rtsp_ch_stats_t &out) {
    memset(&out, 0, sizeof out);
    out.ch = ch;
    const char *name = rtsp_urls[ch].url;
    if (name != nullptr) snprintf(out.name, sizeof out.name, "%s", name);
    for (const rtp_media_t &m : zmr_url_data[ch].media) {
        const rtp_media_stats_t &st = m.stats;
        out.packets_sent += rtsp_stats_load(&st.packets);
        out.bytes_sent += rtsp_stats_load(&st.bytes);
        out.frames_dropped_key += rtsp_stats_load(&st.frames_dropped_key);
        out.frames_dropped_queue += rtsp_stats_load(&st.frames_dropped_queue);
        out.sessions_udp += load(&st.sessions[ZMR_RTSP_TRANSPORT_UDP]);
        out.sessions_multicast += load(&st.sessions[ZMR_RTSP_TRANSPORT_MULTICAST]);
        out.sessions_interleaved += load(&st.sessions[ZMR_RTSP_TRANSPORT_INTERLEAVED]);
        out.sessions_tunnelled += load(&st.sessions[ZMR_RTSP_TRANSPORT_TUNNELLED]);
    }
    // Bit rates come from the video track alone and are not summed.
    const rtp_media_stats_t &video = zmr_url_data[ch].media[0].stats;
    out.bit_rate = load(&video.bit_rate);
    out.requested_bit_rate = load(&video.requested_bit_rate);
    out.connections = rtsp_stats_channel_connections(ch);
}

// A null array passes only with max 0, which lets a caller ask for the count alone.
bool bad_array(const void *stats, unsigned int max, const unsigned int *count) {
    if (count != nullptr && (stats != nullptr || max == 0)) return false;
    errno = EINVAL;
    return true;
}

// The sizes of the records as the header first defined them: the smallest record_size the
// sized calls accept. They stay as they are when fields are appended to the records.
constexpr size_t ch_stats_first_size = sizeof(zmr_rtsp_ch_stats_t);
constexpr size_t conn_stats_first_size = sizeof(zmr_rtsp_conn_stats_t);

bool bad_sized_array(const void *stats, size_t record_size, size_t first_size, unsigned int max,
                     const unsigned int *count) {
    if (record_size >= first_size) return bad_array(stats, max, count);
    errno = EINVAL;
    return true;
}

// Zeroes the bytes of a caller's record beyond the library's one.
void clear_tail(unsigned char *record, size_t record_size, size_t ours) {
    if (record_size > ours) memset(record + ours, 0, record_size - ours);
}

}  // namespace

void zmr_stats_publish_table(int n) { published_channels.store(n, std::memory_order_seq_cst); }

void zmr_stats_withdraw_table(void) {
    published_channels.store(0, std::memory_order_seq_cst);
    // Readers arriving now get 0 channels and leave quickly; a thread that itself holds a
    // table_reader would wait here forever.
    while (readers.load(std::memory_order_seq_cst) != 0) {
        const struct timespec pause = {0, 100000};
        nanosleep(&pause, nullptr);
    }
}

int zmr_stats_enter(void) {
    readers.fetch_add(1, std::memory_order_seq_cst);
    return published_channels.load(std::memory_order_seq_cst);
}

void zmr_stats_leave(void) { readers.fetch_sub(1, std::memory_order_release); }

int zmr_rtsp_log_sink_init(zmr_rtsp_log_sink_cb sink, void *ctx) { return rtsp_log_sink_set(sink, ctx); }

int zmr_rtsp_get_channel_stats(zmr_rtsp_ch_stats_t *stats, unsigned int max, unsigned int *count) {
    if (bad_array(stats, max, count)) return -1;
    const table_reader table;
    const int n = table.channels();
    // With 4 channels and max 2, two records are filled and *count still becomes 4, telling the
    // caller the size needed. After withdrawal the call succeeds with 0.
    for (int ch = 0; ch < n && static_cast<unsigned int>(ch) < max; ++ch) copy_channel(ch, stats[ch]);
    *count = static_cast<unsigned int>(n);
    return 0;
}

int zmr_rtsp_get_connection_stats(zmr_rtsp_conn_stats_t *stats, unsigned int max, unsigned int *count) {
    if (bad_array(stats, max, count)) return -1;
    *count = rtsp_stats_connections(stats, max);
    return 0;
}

int zmr_rtsp_get_channel_stats_sized(void *stats, size_t record_size, unsigned int max, unsigned int *count) {
    if (bad_sized_array(stats, record_size, ch_stats_first_size, max, count)) return -1;
    const table_reader table;
    const int n = table.channels();
    unsigned char *out = static_cast<unsigned char *>(stats);
    for (int ch = 0; ch < n && static_cast<unsigned int>(ch) < max; ++ch) {
        zmr_rtsp_ch_stats_t record;
        copy_channel(ch, record);
        unsigned char *at = out + static_cast<size_t>(ch) * record_size;
        memcpy(at, &record, sizeof record);
        clear_tail(at, record_size, sizeof record);
    }
    *count = static_cast<unsigned int>(n);
    return 0;
}

int zmr_rtsp_get_connection_stats_sized(void *stats, size_t record_size, unsigned int max, unsigned int *count) {
    if (bad_sized_array(stats, record_size, conn_stats_first_size, max, count)) return -1;
    // The records are collected side by side at the start of the caller's buffer (which holds
    // max records of at least their size, aligned for the caller's record, which begins with the
    // same fields), then moved apart to their places, the last first, so that none is
    // overwritten before it moved.
    const unsigned int total = rtsp_stats_connections(static_cast<zmr_rtsp_conn_stats_t *>(stats), max);
    unsigned char *out = static_cast<unsigned char *>(stats);
    constexpr size_t ours = sizeof(zmr_rtsp_conn_stats_t);
    for (unsigned int i = total < max ? total : max; i-- > 0;) {
        unsigned char *at = out + static_cast<size_t>(i) * record_size;
        memmove(at, out + static_cast<size_t>(i) * ours, ours);
        clear_tail(at, record_size, ours);
    }
    *count = total;
    return 0;
}

int zmr_rtsp_get_client_addr_list(char *buf, size_t size) {
    if (buf == nullptr && size > 0) {
        errno = EINVAL;
        return -1;
    }
    const size_t total = rtsp_sessions_list_info_sized(buf, size);
    // Totals too large for int are capped at its maximum, so they can't turn into a negative value
    // that looks like the error return.
    return total < 0x7FFFFFFF ? static_cast<int>(total) : 0x7FFFFFFF;
}
