// A paced fan-out over interleaved TCP, shared by the stalled-viewer test and benchmark:
// encoder threads that push a camera-like H.264 stream in real time through the public API and
// time every push, and one reader that follows many interleaved viewers at once (packets,
// sequence breaks, the largest gap between arrivals). Public API and POSIX only: the
// benchmark links it without GoogleTest.
#ifndef ZMR_TESTS_SUPPORT_INTERLEAVED_FANOUT_H
#define ZMR_TESTS_SUPPORT_INTERLEAVED_FANOUT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zmr_test {

// 50 frames a second, 20 ms apart (so that the stream's own gap leaves room), a key frame
// every 25th (every half second).
constexpr std::chrono::milliseconds paced_frame_interval{20};
constexpr int paced_key_interval = 25;

// A channel's stream: its index and the sizes of its key frames and of the frames between.
struct paced_channel {
    int channel;
    size_t key_size;
    size_t frame_size;
};

// One encoder thread per channel from construction to stop() (or destruction), each pushing
// its stream with zmr_rtsp_rtp_send on the channel's video track at 90 kHz.
class paced_encoders {
public:
    explicit paced_encoders(const std::vector<paced_channel> &channels);
    ~paced_encoders() { stop(); }
    paced_encoders(const paced_encoders &) = delete;
    paced_encoders &operator=(const paced_encoders &) = delete;

    // Ends and joins the threads.
    void stop();
    // The slowest zmr_rtsp_rtp_send of any thread so far, in microseconds.
    long long slowest_push_us() const { return slowest_us_.load(); }

private:
    void run(paced_channel c);

    std::atomic<bool> stop_{false};
    std::atomic<long long> slowest_us_{0};  // raised by every thread with compare-and-swap
    std::vector<std::thread> threads_;
};

// What a viewer playing one track interleaved on channels 0-1 received.
struct interleaved_viewer {
    int fd = -1;
    std::string in;  // bytes not yet taken
    bool have_seq = false;
    uint16_t last_seq = 0;
    int packets = 0;      // RTP packets on channel 0
    int breaks = 0;       // packets whose sequence number does not follow the one before
    long long lost = 0;   // sequence numbers skipped
    std::chrono::steady_clock::time_point last_arrival{};
    std::chrono::steady_clock::duration max_gap{};
    // With keep_payloads, the RTP payload of every packet on channel 0, in arrival order.
    bool keep_payloads = false;
    std::vector<std::string> payloads;
};

// DESCRIBE, interleaved SETUP (channels 0-1) and PLAY of the first track of `url`, through
// any client with exchange(request) (the raw RTSP client, the TLS one); false when any is
// refused.
template <class Client>
bool play_interleaved(Client &c, const std::string &url) {
    const auto ok = [](const auto &reply) { return reply && reply->rfind("RTSP/1.0 200 OK", 0) == 0; };
    if (!ok(c.exchange("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"))) return false;
    const auto setup = c.exchange("SETUP " + url +
                                  "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    if (!ok(setup)) return false;
    const size_t at = setup->find("Session: ");
    if (at == std::string::npos) return false;
    const std::string id = setup->substr(at + 9, setup->find_first_of(";\r", at) - at - 9);
    return ok(c.exchange("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n"));
}

// Takes the complete "$" frames of channel 0 from v.in (counting packets, breaks and lost
// sequence numbers, keeping payloads when asked) and removes the bytes consumed; a text
// message in between is skipped.
void take_frames(interleaved_viewer &v);
// Notes that packets arrived at `now`: the gap since the previous arrival counts from
// `counted_from` on.
void note_arrival(interleaved_viewer &v, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point counted_from);

// Reads all viewers with one poll loop until `end`. A viewer's gaps between reads that brought
// packets count from `counted_from` on. Returns the index of a viewer whose connection ended
// (the loop stops there), or -1.
int read_viewers(std::vector<interleaved_viewer> &viewers, std::chrono::steady_clock::time_point counted_from,
                 std::chrono::steady_clock::time_point end);

}  // namespace zmr_test

#endif
