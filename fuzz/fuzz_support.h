// Shared pieces of the fuzz targets: quiet logging, the library started once through its
// public API, stream socket pairs, and a hand-made connection as the server's connection thread
// would hold it, with the release of the RTP sessions its requests created.
#ifndef ZMR_FUZZ_FUZZ_SUPPORT_H
#define ZMR_FUZZ_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include <vector>

#include "core/rtsp.h"
#include "core/zm_rtsp_srv_int.h"
#include "rtsp/rtsp_connection.h"

namespace zmr_fuzz {

// Stops the process with a message when an invariant of a target does not hold; libFuzzer
// treats the abort as a crash and keeps the input.
[[noreturn]] void fail(const char *what);
inline void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

// Every log line is formatted (the formatting of outside text is under test too) and written
// to /dev/null instead of syslog.
void quiet_logs();

// Starts the library once per process with the fuzz channels on a free loopback port:
//   0 "/ch0"     H.264, G.711, ONVIF metadata
//   1 "/ch1"     MJPEG 640x480, AAC
//   2 "/ch2/sub" H.264 only
// with bit-rate and sample-rate callbacks, and GET_PARAMETER/SET_PARAMETER callbacks whose
// status and answer follow the request body. Aborts when the library does not start.
void start_library();
uint16_t library_port();

// A connected AF_UNIX stream pair, both ends close-on-exec. The server side is `local`.
struct socket_pair {
    int local = -1;
    int peer = -1;
    socket_pair();
    ~socket_pair();
    socket_pair(const socket_pair &) = delete;
    socket_pair &operator=(const socket_pair &) = delete;
    // Reads and discards whatever waits at the peer, without blocking; returns the byte count.
    size_t drain() const;
    // Reads whatever waits at the peer into `out` (appending), without blocking.
    void drain_into(std::string &out) const;
};

// Descriptors the process holds now (entries of /proc/self/fd).
int open_descriptors();

// The bytes a connection wrote to its client for one request: the QuickTime probe at most once
// in front, then at most one reply; every message a status line (or the probe), a header
// closed by an empty line and a body as long as its Content-Length.
void check_reply_stream(std::string_view wire);

// The client end of a connection: IPv4 127.0.0.1:40000 or IPv6 ::1:40000; the server end
// 127.0.0.1 or ::1 on the library's port.
void set_addresses(rtsp_srv_session_t *s, bool ipv6);

// A connection as the connection thread holds it: a zero-filled registry item (not
// registered) on one end of a socket pair, with its write lock, in state idle. The peer end
// is drained after every request. The destructor releases what the requests left.
class connection {
public:
    explicit connection(bool ipv6 = false);
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    // Copies text (cut to the receive buffer) into the request buffer as the receive step
    // leaves a complete request, handles it and drains the reply. Returns the handler's result.
    int handle(const char *text, size_t size);
    int handle(const std::string &text) { return handle(text.data(), text.size()); }
    // The bytes the last handle() wrote to the client.
    const std::string &reply() const { return reply_; }

    // Releases the RTP sessions as the connection's closing sequence does (holder and play
    // counts, sockets, registry, member table), without sending BYE.
    void release_rtp_sessions();

    rtsp_connection_t *conn() { return conn_; }
    rtsp_srv_session_t *session() { return &item_->session; }
    rtsp_session_list_item_t *item() { return item_; }
    socket_pair &sockets() { return pair_; }

private:
    socket_pair pair_;
    rtsp_session_list_item_t *item_;
    rtsp_connection_t *conn_;
    std::string reply_;
};

// Releases one RTP session that a SETUP on `item` stored in *slot, as the closing sequence
// does: the holder count drops; a session created by this connection is unregistered, its
// own sockets (not sc / data_sc) closed and freed once nobody holds it.
void release_rtp_session(rtsp_session_list_item_t *item, rtp_session_list_item_t **slot, int sc,
                         int data_sc, bool played);

// A packet as a client receives it.
struct rtp_packet {
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    uint8_t pt = 0;
    std::string payload;
};

// A channel's three tracks for the packetizer targets, with one playing UDP session on track
// `track` (SSRC `ssrc`, payload type `payload`) that sends through the real fan-out to a
// loopback receiver. Lives for the whole process.
struct packet_channel {
    rtp_media_t media[3] = {};
    rtsp_url_t url{};
    zm_url_data_t data{};
    rtp_session_list_item_t *session = nullptr;
    int receiver = -1;
    packet_channel(int track, uint8_t payload, uint32_t timescale, uint32_t ssrc);
    // The datagrams waiting at the receiver, in order; aborts on one that is no RTP packet.
    std::vector<rtp_packet> read_packets();
    // Whether the session waits for a key frame.
    void set_waiting(bool waiting);

    // What one frame pushed on a track gave.
    struct sent_frame {
        int rc;                            // the sender's result
        int err;                           // errno right after it
        uint16_t seq0;                     // the track's sequence number before the frame
        uint16_t numbered;                 // packets the track numbered for the frame
        std::vector<rtp_packet> packets;   // the datagrams the session received
    };
    // Pushes `frame` through `sender` on track `track` from an exact-size heap copy (a read past
    // the frame is caught) and reads back what the session received.
    sent_frame send(zm_send_t sender, const std::string &frame, uint32_t time, unsigned int bit_rate,
                    int key_frame, int track = 0);
};

// The RTP header fields of the packets of one accepted frame: as many as were numbered,
// sequence numbers running on by one, the frame's timestamp, the payload type and SSRC, the
// marker on the last packet only, and payloads of at most max_payload bytes.
void check_frame_packets(const packet_channel::sent_frame &sent, uint32_t time, uint8_t pt, uint32_t ssrc,
                         size_t max_payload);

// The NAL units of an Annex B frame (each from its header on), found byte by byte under the
// packetizers' rules: start codes 00 00 01, with a zero byte in front belonging to them; the
// first must begin before max_size and later ones within max_size of it (0: no limit); at most
// max_frames units (0 or above 29: 29), the rest staying in the last; a start code without a
// byte behind it and an empty unit count for nothing. False when the frame has no unit.
bool annexb_units(const std::string &frame, size_t max_size, unsigned int max_frames, std::vector<std::string> *units);

// The bit-rate hooks of a video track for targets that run the rate adaptation: the encoder's
// rate is bit_rate, which change_bit_rate sets. A target resets it before each input.
extern int bit_rate;
int current_bit_rate(void *);
int change_bit_rate(int rate, void *);

}  // namespace zmr_fuzz

#endif
