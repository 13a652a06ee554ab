// A raw RTSP client for tests: sends exactly the bytes a test gives it and reads whole
// messages (an RTSP header with its Content-Length body, or an interleaved frame) back, so
// tests can compare replies byte for byte.
#ifndef ZMR_TESTS_SUPPORT_RTSP_CLIENT_H
#define ZMR_TESTS_SUPPORT_RTSP_CLIENT_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zmr_test {

class rtsp_client {
public:
    rtsp_client() = default;
    ~rtsp_client();
    rtsp_client(const rtsp_client &) = delete;
    rtsp_client &operator=(const rtsp_client &) = delete;

    bool connect(uint16_t port, bool ipv6 = false);
    // Connects to `address` (IPv4 or IPv6 text) and port, e.g. a server in another network
    // namespace; false on failure.
    bool connect_to(const std::string &address, uint16_t port);
    // Connects to 127.0.0.1:port from the local address `from` (any 127.x.y.z): another
    // client host on loopback.
    bool connect_from(const std::string &from, uint16_t port);
    int fd() const { return fd_; }
    void close();

    bool send(const std::string &bytes);
    // The next text message (request or reply, body included); interleaved frames that come
    // before it are kept in frames(). Empty when nothing complete arrives within `timeout`
    // or the server closed the connection.
    std::optional<std::string> read_message(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends `request` and reads the next message.
    std::optional<std::string> exchange(const std::string &request,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when no byte arrives within `timeout` and the connection stays open.
    bool silent_for(std::chrono::milliseconds timeout);
    // True once the server closed the connection.
    bool closed_within(std::chrono::milliseconds timeout);

    // Interleaved frames received so far, each with its 4-byte prefix.
    const std::vector<std::string> &frames() const { return frames_; }
    void clear_frames() { frames_.clear(); }
    // The bytes received behind the last message or frame taken, handed over and forgotten: a
    // test that reads the socket itself from here on continues the stream where it stands.
    std::string take_unparsed() {
        std::string rest;
        rest.swap(buffer_);
        return rest;
    }

private:
    // Reads more bytes into buffer_; false on time-out, error or close.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
    std::vector<std::string> frames_;
};

// "Session: <session-id>" replaced by "Session: <id>", so that replies compare with texts that
// cannot know the random session id. The id found is stored in *id when given.
std::string mask_session(const std::string &reply, std::string *id = nullptr);

}  // namespace zmr_test

#endif
