// A raw RTSP-over-HTTP client for tests.
#include "support/tunnel_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net.h"
#include "zmr_rtsp_srv.h"

namespace zmr_test {

// Runs an RTSP-over-HTTP tunnel as two TCP connections that carry the same session cookie. open()
// sets up the GET side first and goes on to the POST side only when the reply is a 200. After
// that, requests are encoded and written to the POST socket, while replies are read from the GET
// client, which also sorts out interleaved frames. The two sides can be closed separately, and
// close() ends both.
std::string tunnel_get_request(const std::string &cookie) {
    return "GET /live HTTP/1.1\r\nUser-Agent: zmr-test\r\nx-sessioncookie: " + cookie +
           "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
}

std::string tunnel_post_request(const std::string &cookie) {
    return "POST /live HTTP/1.1\r\nUser-Agent: zmr-test\r\nx-sessioncookie: " + cookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
           "Content-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
}

std::string base64_text(const std::string &bytes) {
    // Each started group of 3 bytes takes 4 characters, with one more place for a terminator: 5
    // bytes need 2 groups, so 9.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = Encode64_2(out.data(), static_cast<int>(out.size()), const_cast<char *>(bytes.data()),
                             static_cast<int>(bytes.size()));
    // Cuts the buffer down to the encoded length; a result that is not positive or does not fit
    // gives an empty string.
    out.resize(n > 0 && static_cast<size_t>(n) < out.size() ? static_cast<size_t>(n) : 0);
    return out;
}

int connect_tcp_from(const std::string &from, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The local port stays 0, so bind fixes only the source address and the kernel chooses the
    // port.
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

tunnel_client::~tunnel_client() { close(); }

std::string tunnel_client::open_get(uint16_t port, const std::string &cookie) {
    if (!get_.connect(port) || !get_.send(tunnel_get_request(cookie))) return "";
    const auto reply = get_.read_message();
    return reply ? *reply : "";
}

bool tunnel_client::open_post(uint16_t port, const std::string &cookie, const std::string &from) {
    // Drops an earlier POST connection first, so a test can open a new one while the GET side
    // stays up.
    close_post();
    post_ = connect_tcp_from(from, port);
    return post_ >= 0 && send_all(post_, tunnel_post_request(cookie));
}

bool tunnel_client::open(uint16_t port, const std::string &cookie) {
    return open_get(port, cookie).rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && open_post(port, cookie);
}

// Each request is encoded on its own, so its Base64 text ends with the request and does not run on
// into the next one.
bool tunnel_client::send(const std::string &request) { return send_raw(base64_text(request)); }

// Bytes go out unchanged, which lets a test split an encoded request over several writes or send
// text that is not Base64.
bool tunnel_client::send_raw(const std::string &bytes) { return post_ >= 0 && send_all(post_, bytes); }

std::optional<std::string> tunnel_client::exchange(const std::string &request, std::chrono::milliseconds timeout) {
    if (!send(request)) return std::nullopt;
    return get_.read_message(timeout);
}

void tunnel_client::close_post() {
    if (post_ >= 0) ::close(post_);
    post_ = -1;
}

void tunnel_client::close() {
    close_post();
    get_.close();
}

}  // namespace zmr_test
