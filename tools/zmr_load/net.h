// Sockets of the load client: the epoll loop, the control link that carries RTSP (a plain
// TCP connection, a TLS connection for rtsps://, or an HTTP tunnel of a GET and a POST
// connection), and RTP/RTCP port pairs.
#ifndef ZMR_TOOLS_LOAD_NET_H
#define ZMR_TOOLS_LOAD_NET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#if ZMR_TLS
struct ssl_st;
#endif

namespace zmr::load {

int64_t now_us();  // monotonic clock

// Whether two socket addresses name the same host (ports aside); an IPv4 address and its
// IPv4-mapped IPv6 form are the same host.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b);

// A non-blocking TCP socket, Nagle off, whose connection to addr has begun (or is made);
// -1 with errno when it could not be.
int open_tcp_connection(const sockaddr_storage &addr, socklen_t len);
// How the connection of a non-blocking socket ended: 0 when made, else the error number.
int connection_outcome(int fd);

// Owns a descriptor; closing it also removes it from the epoll set.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

class event_loop {
public:
    event_loop();
    bool ok() const { return ep_.valid(); }
    bool add(int fd, uint32_t events, void *tag);
    bool modify(int fd, uint32_t events, void *tag);
    int fd() const { return ep_.get(); }

private:
    unique_fd ep_;
};

// The connection that carries requests, replies and interleaved frames. A plain TCP
// connection has one descriptor for both directions; a tunnel reads on one connection and
// writes on another, so the two are asked for separately.
class control_link {
public:
    virtual ~control_link() = default;
    // Begins a non-blocking connect; false with errno on an immediate failure.
    virtual bool start(const sockaddr_storage &addr, socklen_t len) = 0;
    // Called when the write descriptor is writable while connecting (and, once it returned
    // EINPROGRESS, on every event of the read descriptor); 0 once the link carries RTSP,
    // EINPROGRESS while a handshake goes on (wants_write() says which event it waits for),
    // or the errno of the failed connect.
    virtual int finish_connect() = 0;
    virtual bool wants_write() const { return false; }
    // Whether received bytes wait inside the link that the descriptor no longer signals.
    virtual bool pending() const { return false; }
    virtual int read_fd() const = 0;
    virtual int write_fd() const = 0;
    // As send(2) and recv(2) on a non-blocking socket.
    virtual ssize_t send(const uint8_t *data, size_t size) = 0;
    virtual ssize_t recv(uint8_t *data, size_t size) = 0;
    virtual void close() = 0;
};

class tcp_link final : public control_link {
public:
    bool start(const sockaddr_storage &addr, socklen_t len) override;
    int finish_connect() override;
    int read_fd() const override { return fd_.get(); }
    int write_fd() const override { return fd_.get(); }
    ssize_t send(const uint8_t *data, size_t size) override;
    ssize_t recv(uint8_t *data, size_t size) override;
    void close() override { fd_.reset(); }

private:
    unique_fd fd_;
};

#if ZMR_TLS
// RTSP over TLS (rtsps://): a TCP connection, then a TLS 1.2 or 1.3 handshake as a client
// that does not check the server's certificate (a load client measures, it does not
// authenticate). Every cycle is a new connection with a full handshake: no session is
// resumed.
class tls_link final : public control_link {
public:
    tls_link() = default;
    ~tls_link() override { close(); }
    tls_link(const tls_link &) = delete;
    tls_link &operator=(const tls_link &) = delete;
    bool start(const sockaddr_storage &addr, socklen_t len) override;
    int finish_connect() override;
    bool wants_write() const override { return wants_write_; }
    bool pending() const override;
    int read_fd() const override { return fd_.get(); }
    int write_fd() const override { return fd_.get(); }
    ssize_t send(const uint8_t *data, size_t size) override;
    ssize_t recv(uint8_t *data, size_t size) override;
    void close() override;

private:
    unique_fd fd_;
    ssl_st *ssl_ = nullptr;
    bool wants_write_ = false;
};
#endif

// RTSP over HTTP: replies and media come on a GET connection (behind its HTTP reply), requests
// go out Base64-encoded on a POST connection with the same X-SessionCookie. The POST side is
// connected once the GET side is; what is sent before it is ready, or while it has no room, is
// kept and written on the next send or receive (the GET reply and the media bring receives).
class http_link final : public control_link {
public:
    // Each connection pair gets the cookie `cookie_base` and a count, so that a new cycle is a
    // new tunnel; `path` is the request target of both halves.
    http_link(std::string cookie_base, std::string path)
        : cookie_base_(std::move(cookie_base)), path_(std::move(path)) {}
    bool start(const sockaddr_storage &addr, socklen_t len) override;
    int finish_connect() override;
    int read_fd() const override { return get_.get(); }
    int write_fd() const override { return get_.get(); }
    ssize_t send(const uint8_t *data, size_t size) override;
    ssize_t recv(uint8_t *data, size_t size) override;
    void close() override;

private:
    // Writes what is kept for the POST connection; false when it failed.
    bool flush_post();

    std::string cookie_base_, path_, cookie_;
    unsigned int tunnels_ = 0;
    sockaddr_storage addr_{};
    socklen_t addr_len_ = 0;
    unique_fd get_, post_;
    bool reply_seen_ = false;  // the GET connection's HTTP reply header was read
    std::string reply_;        // the part of it read so far
    std::string out_;          // POST bytes not yet written: its opening request, then Base64
    int post_error_ = 0;
};

// Hands out UDP port pairs (RTP on the even port, RTCP on the next) from the system's
// ephemeral range, walking through it so that a port given back is not taken again at once
// and a late packet of an old session does not reach a new one.
class port_pairs {
public:
    port_pairs();
    // Opens and binds both sockets (non-blocking) on the wildcard address of `family`.
    // False when no pair could be bound after many tries.
    bool open(int family, unique_fd &rtp, unique_fd &rtcp, uint16_t &rtp_port);

private:
    uint32_t low_ = 32768, high_ = 60999;  // even first port, last port of the range
    uint32_t next_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit; returns the new soft limit.
uint64_t raise_descriptor_limit();

}  // namespace zmr::load

#endif
