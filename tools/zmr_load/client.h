// One load client: the state machine of an RTSP session (RFC 2326 sections 10 and 12) from
// connect to TEARDOWN, driven by the epoll loop, with its media sockets and stream checks.
#ifndef ZMR_TOOLS_LOAD_CLIENT_H
#define ZMR_TOOLS_LOAD_CLIENT_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <string>

#include "auth.h"
#include "net.h"
#include "options.h"
#include "report.h"
#include "rtp_check.h"
#include "rtsp_message.h"
#include "sdp.h"

struct mmsghdr;

namespace zmr::load {

class client;

// What an epoll event points at.
struct endpoint {
    enum class kind : uint8_t { control, rtp, rtcp };
    client *owner = nullptr;
    kind what = kind::control;
    uint8_t track = 0;
};

// Receive buffers for UDP, shared by all clients of the one thread.
struct udp_batch {
    static constexpr unsigned count = 16;
    static constexpr size_t size = 65536;
    udp_batch();
    std::unique_ptr<uint8_t[]> data;
    std::unique_ptr<mmsghdr[]> msgs;
    std::unique_ptr<iovec[]> iov;
    std::unique_ptr<sockaddr_storage[]> from;  // each datagram's sender
};

// State shared by all clients of a run.
struct run_context {
    const options *opt = nullptr;
    sockaddr_storage server{};
    socklen_t server_len = 0;
    event_loop *loop = nullptr;
    port_pairs *ports = nullptr;
    udp_batch *udp = nullptr;
    bool stopping = false;      // stop asked for: end the current cycles, start no new ones
    unsigned int errors_printed = 0;
    uint32_t random_state = 1;  // xorshift state for SSRCs, cnonces and report intervals
    uint32_t random();
};

class client {
public:
    static constexpr size_t max_tracks = 16;

    client(unsigned int id, transport_kind transport, run_context &ctx);
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    void schedule(int64_t start_us);
    void on_timer(int64_t now);
    void on_event(const endpoint &e, uint32_t events, int64_t now);
    bool done() const { return state_ == state::done; }

    unsigned int id() const { return id_; }
    transport_kind transport() const { return transport_; }
    const client_totals &totals() const { return totals_; }
    int64_t first_start() const { return first_start_; }
    int64_t last_end() const { return last_end_; }
    // Packets and bytes received so far: the ended cycles and the one that is playing.
    void add_received(uint64_t &packets, uint64_t &bytes) const;

private:
    enum class state : uint8_t { waiting, connecting, options, describe, setup, play, playing, teardown, done };
    enum class method : uint8_t { options, describe, setup, play, get_parameter, keepalive_options, teardown };

    struct track {
        sdp_track info;
        std::string url;
        endpoint rtp_ep, rtcp_ep;
        unique_fd rtp_fd, rtcp_fd;
        uint16_t client_port = 0;
        bool has_rtcp_dest = false;
        sockaddr_storage rtcp_dest{};
        socklen_t rtcp_dest_len = 0;
        int channel_rtp = -1, channel_rtcp = -1;
        rtp_check check;
        bool have_sr = false;
        uint32_t lsr = 0;
        int64_t lsr_at = 0;
        uint64_t sender_reports = 0;
    };

    void start_cycle(int64_t now);
    void end_cycle(bool ok, int64_t now);
    void close_sockets();
    void fail(error_kind kind, int64_t now, const char *format, ...) __attribute__((format(printf, 4, 5)));

    void on_control(uint32_t events, int64_t now);
    void on_udp(track &t, bool rtcp, int64_t now);
    void process_input(int64_t now);
    void on_message(const rtsp_message &msg, int64_t now);
    void on_reply(const rtsp_message &msg, int64_t now);
    void on_frame(const interleaved_frame &f, int64_t now);
    void on_rtp(track &t, const uint8_t *data, size_t size, int64_t now);
    void on_rtcp(track &t, const uint8_t *data, size_t size, int64_t now);

    void send_request(method m, int64_t now);
    bool queue(const uint8_t *data, size_t size);
    void flush(int64_t now);
    void update_interest();

    bool describe_reply(const rtsp_message &msg, int64_t now);
    bool setup_reply(const rtsp_message &msg, int64_t now);
    void play_reply(int64_t now);
    void after_playing_reply(int64_t now);
    double keepalive_interval() const;
    void send_reports(int64_t now);
    int64_t report_interval();
    bool receiving_done(int64_t now) const;

    const unsigned int id_;
    const transport_kind transport_;
    run_context &ctx_;
    state state_ = state::waiting;
    uint64_t generation_ = 0;  // changes whenever the sockets of a cycle are closed

    // The control connection; media is interleaved in it unless it goes over UDP.
    std::unique_ptr<control_link> link_;
    bool interleaved() const { return transport_ != transport_kind::udp; }
    endpoint control_ep_;
    bool want_write_ = false;
    bool registered_ = false;
    std::unique_ptr<uint8_t[]> in_;
    size_t in_len_ = 0;
    static constexpr size_t in_capacity = 70000;  // a 64 KiB interleaved frame and its prefix fit
    std::unique_ptr<uint8_t[]> out_;
    size_t out_len_ = 0, out_off_ = 0;
    static constexpr size_t out_capacity = 16384;

    std::array<track, max_tracks> tracks_;
    size_t track_count_ = 0;
    size_t setup_index_ = 0;
    std::string base_url_, play_url_;
    std::string session_;
    int session_timeout_ = -1;
    bool use_get_parameter_ = false;

    int cseq_ = 0;
    method pending_ = method::options;
    bool request_pending_ = false;
    bool auth_retried_ = false;
    int64_t reply_deadline_ = 0;
    auth_state auth_;

    uint32_t own_ssrc_ = 0;
    std::string cname_;
    int64_t start_at_ = 0;        // next cycle's start
    int64_t window_end_ = 0;      // --loop: no cycle starts after this
    int64_t cycle_start_ = 0;
    int64_t play_sent_ = -1;
    int64_t receive_end_ = 0;
    int64_t next_report_ = 0;
    int64_t next_keepalive_ = 0;
    bool teardown_wanted_ = false;
    bool cycle_failed_ = false;
    int64_t first_start_ = -1, last_end_ = -1;

    client_totals totals_;
};

}  // namespace zmr::load

#endif
