// A paced fan-out over interleaved TCP (see interleaved_fanout.h).
#include "support/interleaved_fanout.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "zmr_rtsp_srv.h"

namespace zmr_test {

using namespace std::chrono;

// Generates paced load and measures what comes out at the viewers. Each encoder thread pushes
// synthetic frames on a fixed timetable and raises one shared maximum of push times. On the
// receiving side, read_viewers polls the sockets and appends to each viewer's buffer, take_frames
// consumes the complete frames, and note_arrival updates the gap when packets came out of them.
paced_encoders::paced_encoders(const std::vector<paced_channel> &channels) {
    for (const paced_channel &c : channels) threads_.emplace_back([this, c] { run(c); });
}

void paced_encoders::stop() {
    stop_ = true;
    // The joinable test lets the destructor call this again after an explicit stop; each thread
    // finishes its current push and sleep first.
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
}

void paced_encoders::run(paced_channel c) {
    // Both sizes must be at least 5, as the start code and NAL header are copied over the front.
    // The filler has no zero bytes, so it cannot form another start code.
    std::vector<char> key(c.key_size, 0x11);
    std::vector<char> other(c.frame_size, 0x22);
    const char key_head[] = {0, 0, 0, 1, 0x65};
    const char other_head[] = {0, 0, 0, 1, 0x41};
    std::copy(key_head, key_head + 5, key.begin());
    std::copy(other_head, other_head + 5, other.begin());
    uint32_t ts = 90000;
    auto next = steady_clock::now();
    for (int n = 0; !stop_; ++n) {
        // Frame 0 is a key frame, then 25, 50 and so on.
        const bool is_key = n % paced_key_interval == 0;
        std::vector<char> &f = is_key ? key : other;
        const auto before = steady_clock::now();
        zmr_rtsp_rtp_send(c.channel, 1, f.data(), static_cast<int>(f.size()), ts, 2700, is_key ? 1 : 0);
        const long long us = duration_cast<microseconds>(steady_clock::now() - before).count();
        long long seen = slowest_us_.load();
        // A failed exchange reloads seen, so the loop ends once this time is stored or another
        // thread's is at least as large.
        while (us > seen && !slowest_us_.compare_exchange_weak(seen, us)) {
        }
        // 1800 ticks at 90 kHz are 20 ms, the frame interval.
        ts += 1800;
        // Deadlines advance from the previous deadline, not from now, so a slow push does not
        // shift the later ones.
        next += paced_frame_interval;
        std::this_thread::sleep_until(next);
    }
}

void take_frames(interleaved_viewer &v) {
    size_t pos = 0;
    while (v.in.size() - pos >= 4) {
        if (v.in[pos] != '$') {  // a text message (none is expected): skip to its end
            const size_t end = v.in.find("\r\n\r\n", pos);
            if (end == std::string::npos) break;
            pos = end + 4;
            continue;
        }
        const size_t len = static_cast<size_t>(static_cast<unsigned char>(v.in[pos + 2]) << 8 |
                                               static_cast<unsigned char>(v.in[pos + 3]));
        if (v.in.size() - pos < 4 + len) break;
        if (v.in[pos + 1] == 0 && len >= 12) {
            const uint16_t seq = static_cast<uint16_t>(static_cast<unsigned char>(v.in[pos + 6]) << 8 |
                                                       static_cast<unsigned char>(v.in[pos + 7]));
            if (v.have_seq) {
                // Modulo 65536: 13 after 10 skips 2, and 0 after 65535 skips none.
                const uint16_t skipped = static_cast<uint16_t>(seq - v.last_seq - 1);
                if (skipped != 0) ++v.breaks;
                v.lost += skipped;
            }
            v.have_seq = true;
            v.last_seq = seq;
            ++v.packets;
            if (v.keep_payloads) v.payloads.emplace_back(v.in, pos + 4 + 12, len - 12);
        }
        pos += 4 + len;
    }
    v.in.erase(0, pos);
}

int read_viewers(std::vector<interleaved_viewer> &viewers, steady_clock::time_point counted_from,
                 steady_clock::time_point end) {
    std::vector<pollfd> fds(viewers.size());
    // Entry i belongs to viewer i throughout, which the returned index relies on.
    for (size_t i = 0; i < viewers.size(); ++i) fds[i] = {viewers[i].fd, POLLIN, 0};
    std::vector<char> buf(256 * 1024);
    while (steady_clock::now() < end) {
        // The 20 ms timeout lets the loop notice the end time even when no data comes.
        if (poll(fds.data(), fds.size(), 20) < 0) break;
        const auto now = steady_clock::now();
        for (size_t i = 0; i < viewers.size(); ++i) {
            // Hang-ups and errors also go on to recv, whose result then reports the ended
            // connection.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            interleaved_viewer &v = viewers[i];
            const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) return static_cast<int>(i);
            v.in.append(buf.data(), static_cast<size_t>(n));
            const int before = v.packets;
            take_frames(v);
            // Bytes that complete no channel 0 packet do not count as an arrival.
            if (v.packets != before) note_arrival(v, now, counted_from);
        }
    }
    return -1;
}

void note_arrival(interleaved_viewer &v, steady_clock::time_point now, steady_clock::time_point counted_from) {
    if (now >= counted_from && v.last_arrival.time_since_epoch().count() != 0)
        v.max_gap = std::max(v.max_gap, now - v.last_arrival);
    v.last_arrival = now;
}

}  // namespace zmr_test
