// Fuzz target of the request handler: complete request texts handled on a connection in each
// state, with the library started (its channel table, registries and host callbacks).
//
// Input: byte 0 chooses the set-up, the rest holds up to eight request texts separated by NUL
// bytes (a request from the receive step ends at its first NUL anyway).
//   bits 0-1  state: 0 idle, 1 opened (DESCRIBE), 2 prepared (DESCRIBE, SETUP), 3 playing
//             (DESCRIBE, SETUP, PLAY), reached with ordinary requests before the fuzzed ones
//   bit 2     the client is IPv6 (::1) instead of 127.0.0.1
//   bit 3     the preparing SETUP asks for UDP instead of interleaved TCP
//   bits 4-5  the channel described: 0 "/ch0", 1 "/ch1", 2 "/ch2/sub"
//
// After every request the reply bytes on the wire must be complete RTSP messages (at most one
// reply, behind the QuickTime probe), each body as long as its Content-Length; the state stays
// in range. After the last one the RTP sessions are released as the closing sequence does, and
// the registry and the descriptors must be back where they were.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "fuzz_support.h"
#include "rtsp/rtsp_connection.h"
#include "runtime/guards.h"

namespace {

using zmr_fuzz::check;

constexpr int max_requests = 8;
const char *const channel_paths[] = {"/ch0", "/ch1", "/ch2/sub"};

std::string describe(const char *path, int cseq) {
    char text[256];
    snprintf(text, sizeof text, "DESCRIBE rtsp://127.0.0.1:%u%s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\n\r\n",
             zmr_fuzz::library_port(), path, cseq);
    return text;
}

std::string setup(const char *path, const char *track, bool udp, int cseq) {
    char text[384];
    snprintf(text, sizeof text, "SETUP rtsp://127.0.0.1:%u%s/%s RTSP/1.0\r\nCSeq: %d\r\nTransport: %s\r\n\r\n",
             zmr_fuzz::library_port(), path, track, cseq,
             udp ? "RTP/AVP;unicast;client_port=50000-50001" : "RTP/AVP/TCP;unicast;interleaved=0-1");
    return text;
}

std::string play(const char *path, const char *session, int cseq) {
    char text[256];
    snprintf(text, sizeof text, "PLAY rtsp://127.0.0.1:%u%s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nRange: npt=0-\r\n\r\n",
             zmr_fuzz::library_port(), path, cseq, session);
    return text;
}

// Brings the connection into the chosen state with ordinary requests.
void prepare(zmr_fuzz::connection &c, int state, bool udp, int channel) {
    const char *path = channel_paths[channel];
    if (state >= 1) {
        c.handle(describe(path, 1));
        check(c.conn()->state == RTSP_conn_opened, "DESCRIBE of a fuzz channel failed");
    }
    if (state >= 2) {
        c.handle(setup(path, channel == 1 ? "trackID=1" : "trackID=0", udp, 2));
        check(c.conn()->state == RTSP_conn_prepared, "SETUP of a fuzz channel failed");
    }
    if (state >= 3) {
        c.handle(play(path, c.session()->session_token, 3));
        check(c.conn()->state == RTSP_conn_played, "PLAY of a fuzz channel failed");
    }
}

bool registry_holds_sessions_of(const rtsp_session_list_item_t *item) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next)
        if (p->rtsp_owner == item) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int descriptors_before = zmr_fuzz::open_descriptors();
    const uint8_t mode = data[0];
    {
        zmr_fuzz::connection c((mode & 4) != 0);
        prepare(c, mode & 3, (mode & 8) != 0, ((mode >> 4) & 3) % 3);

        const char *text = reinterpret_cast<const char *>(data + 1);
        size_t left = size - 1;
        for (int n = 0; n < max_requests && left > 0; ++n) {
            const char *nul = static_cast<const char *>(memchr(text, '\0', left));
            const size_t len = nul != nullptr ? static_cast<size_t>(nul - text) : left;
            const int rc = c.handle(text, len);
            check(rc == 0 || rc == -1, "request handler result other than 0 and -1");
            zmr_fuzz::check_reply_stream(c.reply());
            const rtsp_connection_state_t state = c.conn()->state;
            check(state >= RTSP_conn_idle && state <= RTSP_conn_closing, "connection state out of range");
            // The connection loop ends the connection here.
            if (rc < 0 || state == RTSP_conn_closing) break;
            if (nul == nullptr) break;
            text = nul + 1;
            left -= len + 1;
        }
        c.release_rtp_sessions();
        check(!registry_holds_sessions_of(c.item()), "RTP sessions of the connection left in the registry");
    }
    {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        check(rtp_sessions == nullptr, "RTP sessions left in the registry");
    }
    check(zmr_fuzz::open_descriptors() == descriptors_before, "descriptors left open");
    return 0;
}
