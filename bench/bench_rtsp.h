// What the in-process benchmarks share: the library started once through its public API with
// the bundled clip on channel 0, a blocking RTSP client for loopback, loopback socket helpers
// and the wire sizes of the clip's RTP packets as the library cuts them.
#ifndef ZMR_BENCH_BENCH_RTSP_H
#define ZMR_BENCH_BENCH_RTSP_H

#include <netinet/in.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/h264_clip.h"
#include "support/net.h"

namespace zmr_bench {

// The library, started on first use on a free loopback port with one H.264 channel "/bench"
// that describes the bundled clip; it stays up until the process ends.
// A second channel "/mjpeg" (channel 1) is Motion JPEG, 320x240, Q 50: the pictures of the
// bundled samples/clip.mjpeg, pushed as their scan data. Channels 2 to 4 ("/fan_a", "/fan_b",
// "/fan_heavy") are H.264 channels that only the stalled-viewer benchmark pushes to.
// Channel 5 ("/h265") is H.265: the clip's access units with each H.264 NAL header byte
// replaced by a 2-byte H.265 header (IDR slices as IDR_W_RADL, other slices as TRAIL_R, SPS
// and PPS as prefix SEI), so that its frames and packets have the H.264 clip's sizes; its
// parameter sets are those of samples/clip.h265, given at start-up.
struct library {
    zmr_test::h264_clip clip;
    std::vector<zmr_test::access_unit> h265;
    std::vector<std::string> mjpeg;  // scan data of each picture
    uint16_t port = 0;
    std::string url;        // rtsp://127.0.0.1:<port>/bench
    std::string mjpeg_url;  // rtsp://127.0.0.1:<port>/mjpeg
    std::string h265_url;   // rtsp://127.0.0.1:<port>/h265
};
library &lib();

// RTSP sessions the library has registered (lines of rtsp_get_client_addr_list).
int registered_sessions();

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// A blocking RTSP client. Reads replies byte-exactly: whatever arrives behind a reply stays
// in `pending`, so that a reader taking the descriptor over loses no interleaved byte.
class rtsp_conn {
public:
    rtsp_conn() = default;
    ~rtsp_conn() { close(); }
    rtsp_conn(const rtsp_conn &) = delete;
    rtsp_conn &operator=(const rtsp_conn &) = delete;

    bool connect(uint16_t port);
    // Sends `request` and reads the reply; its status code, or -1 on a failed send, a
    // time-out or a closed connection. Interleaved frames in front of the reply are skipped.
    int request(const std::string &request, std::string *reply = nullptr);
    void close();
    // Gives the descriptor up (the caller closes it).
    int release();

    int fd = -1;
    std::string pending;
};

// The value of header `name` in an RTSP reply, up to a ';' or the line end; empty if absent.
std::string header_value(const std::string &reply, const char *name);

// A UDP socket on 127.0.0.1 (port 0: any) with the given receive buffer (0: system's).
int udp_socket_v4(uint16_t *port, int rcvbuf);
// A dual-stack UDP socket on the IPv6 wildcard, as the library's RTP sockets are.
int udp_socket_dual();
// 127.0.0.1:port as an IPv4-mapped IPv6 address, the form the library sends to.
using zmr_test::mapped_loopback;

// A TCP listener on 127.0.0.1 with its port.
int tcp_listener(uint16_t *port, int backlog);
int tcp_connect(uint16_t port);

// The RTP packets of each access unit of the clip as the library sends them: sizes of the
// datagrams (RTP header included), taken once from a real UDP session.
struct clip_packets {
    std::vector<std::vector<uint16_t>> sizes;  // per access unit
    std::vector<size_t> count;                 // packets per access unit
    size_t total = 0;                          // packets of the whole clip
    size_t max_au_packets = 0;
};
const clip_packets &packets();

// The media clock of the pushes, shared by all benchmarks so that every session sees one
// continuous stream. It advances by one tick per access unit: the benchmarks push far faster
// than real time, and the copy mode's half-second lag check would otherwise shed frames that
// the connection threads are about to write.
uint32_t next_timestamp();

// Pushes access unit `i` of the clip through zmr_rtsp_rtp_send.
int push_au(size_t i);
// Pushes access unit `i` of the H.265 form of the clip on channel 5.
int push_h265(size_t i);
// Pushes picture `i` of the MJPEG clip (a key frame) on channel 1.
int push_jpeg(size_t i);
// Datagram sizes (RTP header included) of an MJPEG picture of `scan` bytes as the generic
// sender cuts it: 8 bytes of RTP/JPEG header per packet, fragments of at most 1412 bytes, the
// last two balanced.
std::vector<uint16_t> jpeg_packet_sizes(size_t scan);

// Access units per group of pictures (one key frame and the frames up to the next).
constexpr size_t gop = 25;

}  // namespace zmr_bench

#endif
