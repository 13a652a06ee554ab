// Fuzz target of the opening request of a tunnel connection: byte 0 chooses a piece size, the
// rest is what a client sends on the HTTP port. It is read twice through a real socket pair,
// once written at once and once in pieces with a read after each, and both runs must read
// the same request, leave the same bytes unread behind it (a POST's stream) and give the same
// check: the reading may not depend on how the bytes arrive.
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "http/http_tunnel.h"

namespace {

using zmr_fuzz::check;

struct outcome {
    int read = 0;
    std::string text;
    int line_ends = 0;
    int unread = 0;
    int checked = 0;
    int type = -1;
    std::string cookie;
};

// Writes `input` (all of it, or in pieces of `piece` bytes with a read after each), closes the
// writing side, and reads and checks the request.
outcome run(const uint8_t *input, size_t size, size_t piece) {
    zmr_fuzz::socket_pair pair;
    outcome o;
    rtsp_http_request_t req{};
    for (size_t at = 0; at < size;) {
        // Once the request is complete the rest goes at once: unread small pieces would fill
        // the socket pair's buffer with their overhead.
        const size_t want = o.read == 0 ? piece : size;
        const size_t n = size - at < want ? size - at : want;
        check(write(pair.peer, input + at, n) == static_cast<ssize_t>(n), "write to the socket pair failed");
        at += n;
        if (piece < size && o.read == 0) o.read = rtsp_http_read_request(pair.local, &req);
    }
    shutdown(pair.peer, SHUT_WR);
    if (o.read == 0) o.read = rtsp_http_read_request(pair.local, &req);
    check(o.read == 1 || o.read == -1, "a request ends complete or failed once the client is done");
    check(req.len >= 0 && req.len < RTSP_HTTP_REQUEST_SIZE, "the request stays within its buffer");
    o.text.assign(req.text, static_cast<size_t>(req.len));
    o.line_ends = req.line_ends;
    ioctl(pair.local, FIONREAD, &o.unread);
    if (o.read == 1) {
        check(req.text[req.len] == '\0', "a complete request is terminated");
        check(req.line_ends >= 2 || req.len == RTSP_HTTP_REQUEST_SIZE - 1, "complete means the empty line or full");
        check(static_cast<size_t>(req.len + o.unread) == size, "nothing behind the empty line is read");
        char *cookie = nullptr;
        o.checked = rtsp_http_check_request(&req, &o.type, &cookie);
        if (o.checked == 0) {
            check(o.type == RTSP_HTTP_GET_CONN || o.type == RTSP_HTTP_POST_CONN, "a valid request is GET or POST");
            check(cookie != nullptr && cookie[0] != '\0', "a valid request has a cookie");
            check(strlen(cookie) <= RTSP_HTTP_MAX_COOKIE, "the cookie fits the session record");
            check(cookie >= req.text && cookie < req.text + req.len, "the cookie lies in the request");
            o.cookie = cookie;
        }
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The socket pair holds what a client can send before the server reads; longer inputs say
    // nothing more about a 1023-byte request.
    if (size < 1 || size > 8192) return 0;
    const size_t piece = 1 + data[0] % 16;
    const outcome whole = run(data + 1, size - 1, size);
    const outcome pieces = run(data + 1, size - 1, piece);
    check(whole.read == pieces.read, "the read result depends on how the bytes arrive");
    check(whole.text == pieces.text, "the request read depends on how the bytes arrive");
    check(whole.line_ends == pieces.line_ends, "the line-end count depends on how the bytes arrive");
    check(whole.unread == pieces.unread, "the bytes left unread depend on how they arrive");
    check(whole.checked == pieces.checked && whole.type == pieces.type && whole.cookie == pieces.cookie,
          "the check depends on how the bytes arrive");
    return 0;
}
