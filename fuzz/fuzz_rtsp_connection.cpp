// Fuzz target of a whole connection as its loop runs it: the input is the byte stream of a
// client (requests, bodies, interleaved RTCP), framed by the receive step and handed request by
// request to the request handler, with the library started. Interleaved reports reach the RTP
// sessions the client's own SETUPs created, with the rate adaptation and the host's bit-rate
// callbacks behind them; with bit 1 of byte 0 the host pushes a video and an audio frame on
// every channel after each request, so a playing interleaved session also writes RTP frames.
//
// Input: byte 0 bit 0 the client is IPv6 (::1); bit 1 frames are pushed; the rest is the stream.
//
// Everything the connection writes to its client must be whole RTSP messages and whole "$"
// frames, at most one reply per request; after the closing release the RTP registry is empty
// and no descriptor is left open.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "fuzz_support.h"
#include "rtsp/rtsp_connection.h"
#include "rtsp/rtsp_server.h"
#include "runtime/guards.h"
#include "zmr_rtsp_srv.h"

namespace {

using zmr_fuzz::check;

constexpr int max_requests = 16;
constexpr int max_calls = 1 << 20;
bool trace = false;        // ZMR_FUZZ_TRACE: a line per request, for writing seeds

// SPS, PPS and a small IDR slice with 4-byte start codes, and 20 ms of G.711 silence.
std::string key_frame() {
    static const unsigned char head[] = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0xda, 0x05, 0x01, 0xed, 0x80,
                                         0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    std::string f(reinterpret_cast<const char *>(head), sizeof head);
    for (int i = 0; i < 300; ++i) f += static_cast<char>(0x20 + i % 90);
    return f;
}

void push_frames(uint32_t time) {
    static std::string video = key_frame();
    static std::string audio(160, static_cast<char>(0xFF));
    for (int ch = 0; ch < 3; ++ch) {
        zmr_rtsp_rtp_send(ch, 1, video.data(), static_cast<int>(video.size()), time, 2000, 1);
        zmr_rtsp_rtp_send(ch, 0, audio.data(), static_cast<int>(audio.size()), time, 64, 0);
    }
}

// Bytes of the "$" frames at the front of each message boundary, for the trace.
size_t frame_bytes(std::string_view wire) {
    size_t n = 0;
    for (size_t at = 0; at + 4 <= wire.size();) {
        if (wire[at] != '$') {
            const size_t next = wire.find("\r\n\r\n", at);
            if (next == std::string_view::npos) break;
            at = next + 4;
            continue;
        }
        const size_t len = static_cast<unsigned char>(wire[at + 2]) << 8 | static_cast<unsigned char>(wire[at + 3]);
        n += 4 + len;
        at += 4 + len;
    }
    return n;
}

// Splits what the client received for one request into "$" frames and RTSP messages, in the
// order they were written (the write lock keeps them whole), and checks the messages as the
// replies to one request. Everything is written before the handler and the pushes return.
void check_client_stream(std::string_view wire) {
    std::string messages;
    while (!wire.empty()) {
        if (wire[0] == '$') {
            check(wire.size() >= 4, "interleaved frame header cut");
            const size_t len = static_cast<unsigned char>(wire[2]) << 8 | static_cast<unsigned char>(wire[3]);
            check(wire.size() - 4 >= len, "interleaved frame cut");
            check(len >= 12 && (static_cast<unsigned char>(wire[4]) & 0xC0) == 0x80,
                  "an interleaved frame that is no RTP or RTCP packet");
            wire.remove_prefix(4 + len);
            continue;
        }
        const size_t end = wire.find("\r\n\r\n");
        check(end != std::string_view::npos, "reply header without its empty line");
        size_t body = 0;
        const std::string_view header = wire.substr(0, end + 4);
        const size_t at = header.find("\r\nContent-Length: ");
        if (at != std::string_view::npos)
            for (size_t k = at + 18; k < header.size() && header[k] >= '0' && header[k] <= '9'; ++k)
                body = body * 10 + static_cast<size_t>(header[k] - '0');
        const size_t total = std::min(wire.size(), end + 4 + body);
        messages.append(wire.data(), total);
        wire.remove_prefix(total);
    }
    zmr_fuzz::check_reply_stream(messages);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    trace = getenv("ZMR_FUZZ_TRACE") != nullptr;
    zmr_fuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int descriptors_before = zmr_fuzz::open_descriptors();
    const bool ipv6 = (data[0] & 1) != 0;
    const bool frames = (data[0] & 2) != 0;
    data += 1;
    size -= 1;
    {
        zmr_fuzz::connection c(ipv6);
        rtsp_connection_t *conn = c.conn();
        rtsp_srv_session_t *s = c.session();
        const int peer = c.sockets().peer;
        conn->recv_param.recv_rtcp_channel = static_cast<unsigned int>(-1);

        size_t written = 0;
        bool closed = false;
        auto write_more = [&] {
            if (written < size) {
                const ssize_t n = send(peer, data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) written += static_cast<size_t>(n);
            }
            if (written == size && !closed) {
                shutdown(peer, SHUT_WR);
                closed = true;
            }
        };

        int requests = 0;
        uint32_t time = 90000;
        for (int calls = 0; calls < max_calls && requests < max_requests; ++calls) {
            write_more();
            const int rc = rtsp_receive(conn->request, RTSP_RECV_BUFFER_SIZE, s, &conn->recv_param);
            if (rc < 0) break;  // the loop closes a plain connection here
            if (rc == 0) continue;
            ++requests;
            conn->response[0] = '\0';
            conn->sdp[0] = '\0';
            const int handled = rtsp_handle_request(conn);
            check(handled == 0 || handled == -1, "request handler result other than 0 and -1");
            if (frames) push_frames(time += 3600);
            std::string received;
            c.sockets().drain_into(received);
            if (trace)
                fprintf(stderr, "fuzz: request %d: state %d, %zu bytes to the client, %zu of them in '$' frames\n",
                        requests, static_cast<int>(conn->state), received.size(), frame_bytes(received));
            check_client_stream(received);
            if (handled < 0 || conn->state == RTSP_conn_closing) break;
        }
        c.release_rtp_sessions();
    }
    {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        check(rtp_sessions == nullptr, "RTP sessions left in the registry");
    }
    check(zmr_fuzz::open_descriptors() == descriptors_before, "descriptors left open");
    return 0;
}
