// Fuzz target of the connection receive step: the input is the byte stream a client sends on
// its connection (requests, bodies, interleaved "$" frames). It is received twice through a
// real socket pair, once written at once and once in pieces whose sizes follow from the input,
// and both runs must frame the same requests and leave the same RTCP members: framing may not
// depend on how the bytes arrive. The receive buffer is an exact-size heap block, so a byte
// stored past it is caught. Interleaved frames on channels 1 and 5 reach the RTCP parser of two
// RTP sessions; channel 3 names an empty slot, channel 6 the backchannel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "fuzz_support.h"
#include "rtcp/rtcp_tools.h"
#include "rtsp/rtsp_server.h"
#include "runtime/FromWin.h"

namespace {

using zmr_fuzz::bit_rate;
using zmr_fuzz::change_bit_rate;
using zmr_fuzz::check;
using zmr_fuzz::current_bit_rate;

constexpr size_t buffer_size = RTSP_RECV_BUFFER_SIZE;
constexpr int max_calls = 1 << 20;
constexpr time_t fixed_now = 1700000000;

void fixed_clock(struct timeval *tv) {
    tv->tv_sec = fixed_now;
    tv->tv_usec = 250000;
}

// Two RTP sessions of one video track, registered like SETUP registers them, with the rate
// adaptation as their report callback.
struct rtp_sessions_fixture {
    rtp_media_t media{};
    rtp_session_list_item_t *items[2] = {};
    rtp_session_list_item_t *slots[3] = {};

    rtp_sessions_fixture() {
        bit_rate = 3000;
        media.track_name = "trackID=0";
        media.track_type = Media_Type_Video;
        media.timescale = 90000;
        media.max_bit_rate = 4000;
        media.min_bit_rate = 500;
        media.current_bit_rate = current_bit_rate;
        media.change_bit_rate = change_bit_rate;
        media.data.seq = 4000;
        static const uint32_t ssrcs[2] = {0x11223344, 0x55667788};
        for (int i = 0; i < 2; ++i) {
            auto *item = static_cast<rtp_session_list_item_t *>(calloc(1, sizeof(rtp_session_list_item_t)));
            check(item != nullptr, "out of memory");
            mt_init(&item->session.src_mutex);
            rtcp_clean_stat(&item->session, i == 0 ? "trackID=0 for 127.0.0.1:40000" : "trackID=2 for 127.0.0.1:40000",
                            rtcp_analyze_rr);
            item->session.ssrc = htonl(ssrcs[i]);
            item->session.seq = static_cast<u_int16>(4000 + 100 * i);
            item->session.socket_rtp = item->session.socket_rtcp = item->session.socket_rtcp_out = -1;
            item->media = &media;
            item->ref_count = 1;
            rtp_sessions_list_insert(item);
            items[i] = item;
        }
        slots[0] = items[0];  // channels 0/1
        slots[2] = items[1];  // channels 4/5
    }
    ~rtp_sessions_fixture() {
        for (rtp_session_list_item_t *item : items) {
            rtp_sessions_list_delete(item);
            rtcp_clean_stat(&item->session, "", nullptr);
            pthread_mutex_destroy(&item->session.src_mutex);
            free(item);
        }
    }

    // The members of both sessions with the report fields the parser stored.
    std::string members() const {
        std::string out;
        for (const rtp_session_list_item_t *item : items) {
            for (const source_item_t *m = item->session.sources; m != nullptr; m = m->next) {
                char line[160];
                snprintf(line, sizeof line, "%08x %ld %u %d %u %u %u %u %d|", m->ssrc, static_cast<long>(m->time2delete),
                         m->rr.fraction, m->rr.lost, m->rr.last_seq, m->rr.jitter, m->rr.lsr, m->rr.dlsr,
                         m->rr.avg_delay);
                out += line;
            }
            out += "/";
        }
        return out;
    }
};

// Piece sizes for the second run, drawn from a generator seeded by the input: mostly a few
// bytes, sometimes up to 1.5 KB.
struct piece_sizes {
    uint64_t state;
    explicit piece_sizes(const uint8_t *data, size_t size) : state(0x9E3779B97F4A7C15ULL ^ size) {
        for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 0x100000001B3ULL;
    }
    size_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const unsigned pick = static_cast<unsigned>(state % 16);
        if (pick < 10) return 1 + static_cast<size_t>((state >> 8) % 4);
        if (pick < 14) return 1 + static_cast<size_t>((state >> 8) % 64);
        return 1 + static_cast<size_t>((state >> 8) % 1536);
    }
};

int available(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// One run over the whole input; returns what the receive step produced: each complete
// request, and the failure that would close the connection.
std::string run(const uint8_t *data, size_t size, bool in_pieces) {
    rtp_sessions_fixture sessions;
    zmr_fuzz::socket_pair pair;
    // The client writes without blocking; the server side reads as the connection loop does.
    fcntl(pair.peer, F_SETFL, fcntl(pair.peer, F_GETFL) | O_NONBLOCK);

    rtsp_srv_session_t session{};
    session.session_id = 7;
    session.interface_socket = pair.local;
    session.data_socket = -1;
    session.rtp_si = sessions.slots;
    session.rtp_si_size = 3;
    static char backchannel_stream;
    session.backchannel_params.backchannel_stream = &backchannel_stream;
    session.backchannel_params.tcp_chnl_num = 6;

    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    rtsp_recv_param_t param{};
    param.recv_rtcp_channel = static_cast<unsigned int>(-1);
    param.recv_cmd_body_ptr = buffer.get();

    piece_sizes pieces(data, size);
    size_t written = 0;
    bool closed = false;
    // Writes the next piece (or all that fits); half-closes the stream after the last byte.
    auto write_more = [&] {
        if (written < size) {
            const size_t want = in_pieces ? std::min(pieces.next(), size - written) : size - written;
            const ssize_t n = send(pair.peer, data + written, want, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) written += static_cast<size_t>(n);
        }
        if (written == size && !closed) {
            shutdown(pair.peer, SHUT_WR);
            closed = true;
        }
    };

    std::string result;
    for (int calls = 0; calls < max_calls; ++calls) {
        // Every call receives once, so input must wait before it; the writer shares this thread.
        if (available(pair.local) == 0) write_more();
        if (!in_pieces) write_more();
        const int rc = rtsp_receive(buffer.get(), static_cast<int>(buffer_size), &session, &param);
        check(param.state == rtsp_recv_none || param.state == rtsp_recv_interleaved ||
                  param.state == rtsp_recv_cmd_hdr || param.state == rtsp_recv_cmd_body ||
                  param.state == rtsp_recv_interleaved_hdr || param.state == rtsp_recv_discard,
              "receive state out of range");
        if (rc < 0) {
            result += "close\n";
            return result + sessions.members();
        }
        if (rc == 0) continue;
        check(rc == 1, "receive result other than -1, 0, 1");
        // Only the skipping of a too long body's rest may follow a complete request.
        check(param.state == rtsp_recv_none || param.state == rtsp_recv_discard,
              "a complete request leaves the receive state busy");
        // The handler reads the request as a C string: a NUL byte of the client's ends it early.
        const size_t len = strnlen(buffer.get(), buffer_size);
        check(len < buffer_size, "a complete request is not terminated inside the buffer");
        result.append(buffer.get(), len);
        result += "\n--\n";
    }
    zmr_fuzz::fail("the receive step made no end of the input");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::quiet_logs();
    rtcp_set_clock(fixed_clock);
    rtp_sessions_registry_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string at_once = run(data, size, false);
    const std::string in_pieces = run(data, size, true);
    zmr_fuzz::check(at_once == in_pieces, "framing depends on how the bytes arrive");
    return 0;
}
