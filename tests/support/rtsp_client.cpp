// A raw RTSP client for tests.
#include "support/rtsp_client.h"
#include "support/tunnel_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/net.h"

namespace zmr_test {

// Speaks to a server over one TCP socket and cuts the incoming byte stream into text messages and
// interleaved frames. Bytes reach buffer_ only through fill(), which the reading and waiting
// methods call with a fixed deadline. read_message() takes complete units off the front of
// buffer_, returning messages and moving frames to frames_. Connecting again drops the old socket
// together with the bytes and frames left from it.
rtsp_client::~rtsp_client() { close(); }

bool rtsp_client::connect(uint16_t port, bool ipv6) {
    close();
    fd_ = connect_tcp(port, ipv6);
    eof_ = false;
    buffer_.clear();
    frames_.clear();
    return fd_ >= 0;
}

bool rtsp_client::connect_from(const std::string &from, uint16_t port) {
    close();
    fd_ = connect_tcp_from(from, port);
    eof_ = false;
    buffer_.clear();
    frames_.clear();
    return fd_ >= 0;
}

bool rtsp_client::connect_to(const std::string &address, uint16_t port) {
    close();
    eof_ = false;
    buffer_.clear();
    frames_.clear();
    sockaddr_storage to{};
    socklen_t len = 0;
    auto *in = reinterpret_cast<sockaddr_in *>(&to);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&to);
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        len = sizeof *in;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        len = sizeof *in6;
    } else {
        return false;
    }
    fd_ = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The global connect is named explicitly because the member of the same name would hide it; a
    // failed attempt closes the socket so that fd_ is -1 again.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&to), len) != 0) close();
    return fd_ >= 0;
}

void rtsp_client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool rtsp_client::send(const std::string &bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

// The time left is worked out anew on each call, so a caller that loops over many small reads
// still ends at its one deadline.
bool rtsp_client::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // A receive error counts as the end of the connection just like an orderly close; a time-out
    // above does not set eof_.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> rtsp_client::read_message(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!buffer_.empty() && buffer_[0] == '$') {
            if (buffer_.size() >= 4) {
                // Bytes 0x01 and 0x2c give a length of 300, so the frame is complete at 304 bytes.
                // The casts keep bytes above 0x7f from turning negative.
                const size_t len = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
                if (buffer_.size() >= 4 + len) {
                    frames_.push_back(buffer_.substr(0, 4 + len));
                    buffer_.erase(0, 4 + len);
                    // Looks at the buffer again before reading, since the same bytes may already
                    // hold the next frame or message.
                    continue;
                }
            }
        } else if (const size_t end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
            size_t body = 0;
            const std::string header = buffer_.substr(0, end + 4);
            // The match is case-sensitive, and 16 is the length of the searched text, so parsing
            // starts at the first digit. Without the header the body counts as empty.
            if (const size_t cl = header.find("Content-Length: "); cl != std::string::npos)
                body = strtoul(header.c_str() + cl + 16, nullptr, 10);
            if (buffer_.size() >= end + 4 + body) {
                std::string message = buffer_.substr(0, end + 4 + body);
                buffer_.erase(0, end + 4 + body);
                return message;
            }
        }
        // An incomplete unit stays in buffer_ when this gives up, so a later call can go on with
        // it.
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> rtsp_client::exchange(const std::string &request, std::chrono::milliseconds timeout) {
    if (!send(request)) return std::nullopt;
    return read_message(timeout);
}

// Only newly arriving bytes break the silence; those already in buffer_ from an earlier read do
// not.
bool rtsp_client::silent_for(std::chrono::milliseconds timeout) {
    const size_t before = buffer_.size();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fill(deadline)) return false;
        if (eof_) return false;
    }
    return buffer_.size() == before && !eof_;
}

bool rtsp_client::closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        // Data that arrives while waiting is kept in buffer_ and does not end the wait; only the
        // deadline does.
        if (!fill(deadline) && !eof_ && std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

std::string mask_session(const std::string &reply, std::string *id) {
    // Any session-id (RFC 2326 3.4: letters, digits and "safe" characters).
    static const std::regex session("Session: ([0-9A-Za-z$_.+-]+)");
    std::smatch m;
    if (id != nullptr && std::regex_search(reply, m, session)) *id = m[1];
    return std::regex_replace(reply, session, "Session: <id>");
}

}  // namespace zmr_test
