// Fuzz target of a tunnel's POST stream: byte 0 chooses a piece size, byte 1 the size of each
// receive, the rest is the Base64 stream a client sends. It is decoded twice through a real
// socket pair, once written at once and once in pieces with receives after each until the
// stream needs more, and both runs must decode the same bytes and end alike: decoding may not
// depend on how the bytes arrive, and an incomplete group is never a failure.
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "http/http_tunnel.h"

namespace {

using zmr_fuzz::check;

struct outcome {
    std::string decoded;
    int last = 0;
};

// Receives until the stream needs more, closed or failed; appends what was decoded.
int drain(rtsp_srv_session_t &s, size_t ask, std::string &out) {
    char buf[64];
    for (int calls = 0; calls < 1 << 20; ++calls) {
        recvlen_t off = 0;
        const int r = rtsp_http_recv(&s, buf, ask, &off, 0);
        check(s.encoded_pos >= 0 && s.encoded_pos <= 4, "the group holds at most four characters");
        check(s.decoded_pos >= 0 && s.decoded_pos < static_cast<int>(sizeof s.decoded_buffer),
              "decoded bytes stay within their buffer");
        if (r <= 0) {
            check(off == 0, "nothing is handed over with a result that says so");
            return r;
        }
        check(off >= 1 && off <= ask && static_cast<int>(off) == r, "the result counts the bytes handed over");
        out.append(buf, off);
    }
    zmr_fuzz::fail("the stream never ends");
}

outcome run(const uint8_t *input, size_t size, size_t piece, size_t ask) {
    zmr_fuzz::socket_pair pair;
    rtsp_srv_session_t s{};
    s.session_id = 1;
    s.interface_socket = pair.local;
    s.data_socket = pair.peer;
    outcome o;
    o.last = RTSP_HTTP_NEED_MORE;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        check(write(pair.peer, input + at, n) == static_cast<ssize_t>(n), "write to the socket pair failed");
        if (piece >= size) continue;
        o.last = drain(s, ask, o.decoded);
        check(o.last == RTSP_HTTP_NEED_MORE || o.last == -1, "an open stream needs more or failed");
        if (o.last == -1) return o;
    }
    o.last = drain(s, ask, o.decoded);
    check(o.last == RTSP_HTTP_NEED_MORE || o.last == -1, "an open stream needs more or failed");
    if (o.last == -1) return o;
    shutdown(pair.peer, SHUT_WR);
    o.last = drain(s, ask, o.decoded);
    check(o.last == 0 || o.last == -1, "a closed stream ends closed or failed");
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 16384) return 0;
    const size_t piece = 1 + data[0] % 16;
    const size_t ask = 1 + data[1] % 64;
    const outcome whole = run(data + 2, size - 2, size, ask);
    const outcome pieces = run(data + 2, size - 2, piece, ask);
    check(whole.decoded == pieces.decoded, "decoding depends on how the bytes arrive");
    check(whole.last == pieces.last, "the end of the stream depends on how the bytes arrive");
    return 0;
}
