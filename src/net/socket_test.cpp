// Unit tests of the socket helpers on real sockets: error texts, time-limited sends, the port
// draw, the RTP/RTCP pair (ports, retries, non-blocking RTCP, multicast options) and isMulticast.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

namespace {

// Exercises the socket helpers on real kernel sockets and compares return values, errno, texts and
// socket options. Fd and Pair own descriptors, so an assertion that leaves a test early still
// closes them. In the pair tests free_port_pair finds ports by binding and releasing them,
// Pair::open passes one to the helper, and expect_sound_pair then asks the kernel about both
// sockets. Time-outs are provoked with Unix socket pairs filled until the kernel refuses more. The
// two group-joining tests first probe whether the host can join, then send datagrams to the group.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The count includes ".", ".." and the descriptor opendir itself uses, so only the difference
// between two counts means something. The result is -1 when the directory cannot be opened.
int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

sockaddr_in6 any6(int port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    return sa;
}

sockaddr_in6 addr6(const char *text, int port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    // A malformed address marks the test as failed but does not stop it; the address then stays
    // all zero from the initialisation above.
    EXPECT_EQ(inet_pton(AF_INET6, text, &sa.sin6_addr), 1) << text;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    return sa;
}

sockaddr_in addr4(const char *text, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &sa.sin_addr), 1) << text;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// Binds a dual-stack UDP socket to port (0 = any); returns it, or -1.
int udp6_bound(int port) {
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa = any6(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads the port back from the kernel, which is the only way to learn it after a bind to port 0. A
// descriptor of -1 makes getsockname fail and so gives -1, which free_port_pair relies on when its
// bind failed.
int bound_port(int s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return -1;
}

// An even port P such that P and P + 1 were both free a moment ago (the kernel picks P).
int free_port_pair() {
    for (int i = 0; i < 500; ++i) {
        Fd a(udp6_bound(0));
        const int p = bound_port(a.get());
        // The kernel may pick an odd port, and a failed bind shows up as -1; either one just costs
        // a round. If it picks 40000, the second socket tries 40001, and the pair counts as free
        // only when that bind works too.
        if (p <= 0 || (p & 1) || p >= 65535) continue;
        Fd b(udp6_bound(p + 1));
        // Both sockets close on return, so the ports are free again for the caller. Nothing
        // reserves them from then on.
        if (b.get() >= 0) return p;
    }
    ADD_FAILURE() << "no free UDP port pair found";
    return -1;
}

// The descriptors of one opened pair, closed at the end of the test.
struct Pair {
    ~Pair() {
        if (rtp >= 0) close(rtp);
        if (rtcp >= 0) close(rtcp);
    }
    // Call it once per Pair: a second success would overwrite the descriptors and the first two
    // would never be closed. The helper stores them only on success, so after a failure both stay
    // -1 and the destructor has nothing to close.
    int open(int ttl, const void *destination) {
        return rtp_sock_open_rtp_pair(&rtp, &rtcp, ttl, destination, errstr, sizeof errstr);
    }
    SOCKET rtp = -1;
    SOCKET rtcp = -1;
    char errstr[256] = "";
};

// Checks the shape every opened pair must have.
void expect_sound_pair(const Pair &p, int port) {
    EXPECT_EQ(port % 2, 0);
    // A failed ASSERT leaves only this function, not the test that called it, and it compiles only
    // because the function returns void.
    ASSERT_GE(p.rtp, 0);
    ASSERT_GE(p.rtcp, 0);
    EXPECT_EQ(bound_port(p.rtp), port);
    EXPECT_EQ(bound_port(p.rtcp), port + 1);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(p.rtp, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(fcntl(p.rtp, F_GETFL) & O_NONBLOCK, 0) << "RTP socket stays blocking";
    EXPECT_NE(fcntl(p.rtcp, F_GETFL) & O_NONBLOCK, 0) << "RTCP socket is non-blocking";
}

std::string text_of(int err) {
    // Expected texts are taken from the C library at run time, so the cases below carry no system
    // wording of their own.
    return strerror(err);
}

// The prefix has 15 characters and 17 with ": ". With size 5 the helper returns 17 at once and
// leaves "Can'" plus the terminator. With size 18 the prefix fills the buffer exactly, so the
// system text is not attempted and the result is again 17. With size 22, 5 bytes remain: 4
// characters of the text and the terminator, while the result still counts the whole text, as
// snprintf does.
TEST(SocketErrorText, FormatsPrefixAndSystemText) {
    const std::string prefix = "Can't bind port";
    const std::string inuse = text_of(EADDRINUSE);
    const std::string head = prefix + ": ";
    struct Case {
        const char *name;
        const char *prefix;
        int err;
        size_t size;
        std::string text;
        int result;
    } const cases[] = {
        {"prefix and text", prefix.c_str(), EADDRINUSE, 256, head + inuse, static_cast<int>(head.size() + inuse.size())},
        {"empty prefix", "", EADDRINUSE, 256, inuse, static_cast<int>(inuse.size())},
        {"null prefix", nullptr, EACCES, 256, text_of(EACCES), static_cast<int>(text_of(EACCES).size())},
        {"buffer smaller than prefix", prefix.c_str(), EADDRINUSE, 5, "Can'", static_cast<int>(head.size())},
        {"prefix just fills the buffer", prefix.c_str(), EADDRINUSE, head.size() + 1, head,
         static_cast<int>(head.size())},
        {"system text cut", prefix.c_str(), EADDRINUSE, head.size() + 5, head + inuse.substr(0, 4),
         static_cast<int>(head.size() + inuse.size())},
        {"unknown error", nullptr, 9999, 256, text_of(9999), static_cast<int>(text_of(9999).size())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[300];
        // The filler makes an overrun visible: buf[c.size] must still be 'X' afterwards. The
        // buffer has to stay larger than the largest size in the table, 256, for that index to be
        // valid.
        memset(buf, 'X', sizeof buf);
        // Set directly before the call, because the helper formats whatever errno holds and the
        // lines above may change it.
        errno = c.err;
        EXPECT_EQ(rtp_sock_get_error_str(c.prefix, buf, c.size), c.result);
        EXPECT_EQ(errno, c.err) << "errno is kept";
        EXPECT_EQ(std::string(buf), c.text);
        EXPECT_EQ(buf[c.size], 'X') << "nothing written past size";
    }
    EXPECT_FALSE(text_of(9999).empty());

    errno = EPERM;
    // With no buffer the size counts as 0 and the helper returns after the prefix, so the result
    // is the length of "p: ", 3, without the system text.
    EXPECT_EQ(rtp_sock_get_error_str("p", nullptr, 0), 3);
}

TEST(SocketErrno, SetAndGet) {
    sock_set_error(EHOSTUNREACH);
    EXPECT_EQ(errno, EHOSTUNREACH);
    errno = ENOBUFS;
    EXPECT_EQ(sock_get_error(), ENOBUFS);
}

// Fills the sending side of a stream socket pair until the kernel takes no more.
void fill(int s) {
    // Non-blocking only while filling: on a blocking socket the last send would wait forever. The
    // mode is switched back at the end, so that any waiting in the tests comes from the helper's
    // poll.
    ASSERT_EQ(sock_set_nonblock(s, 1), 0);
    char chunk[4096] = {};
    while (send(s, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    ASSERT_EQ(sock_set_nonblock(s, 0), 0);
}

TEST(SocketSend, TimesOutOnAFullSocketAndSendsOnceThereIsRoom) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    fill(a.get());

    const char byte = 'x';
    // Cleared so that ETIMEDOUT below can only come from the helper. A TimeOut of 0 checks the
    // socket once without waiting.
    errno = 0;
    EXPECT_EQ(rtp_sock_send(a.get(), &byte, 1, 0), -2);
    EXPECT_EQ(errno, ETIMEDOUT);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rtp_sock_send(a.get(), &byte, 1, 100), -2);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound leaves 10 ms of slack for timer rounding. The upper bound is loose to
    // tolerate a busy machine, yet would still catch 100 being taken as seconds.
    EXPECT_GE(waited, std::chrono::milliseconds(90)) << "TimeOut counts milliseconds";
    EXPECT_LT(waited, std::chrono::seconds(5));

    // Drain the peer: the socket becomes writable and the byte goes out.
    ASSERT_EQ(sock_set_nonblock(b.get(), 1), 0);
    char sink[65536];
    // The peer was made non-blocking, so this loop ends when the queue is empty instead of waiting
    // for more data.
    while (recv(b.get(), sink, sizeof sink, 0) > 0) {
    }
    EXPECT_EQ(rtp_sock_send(a.get(), &byte, 1, 1000), 1);
}

TEST(SocketSend, ReportsErrorsAsMinusOne) {
    const char byte = 'x';
    // poll ignores negative descriptors, so without the helper's own test for -1 these calls would
    // run into the time-out and return -2.
    EXPECT_EQ(rtp_sock_send(-1, &byte, 1, 10), -1);
    EXPECT_EQ(rtp_sock_send_udp(-1, &byte, 1, 10, nullptr), -1);

    // A vanished peer gives EPIPE, not a signal that would end the process.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]);
    // Closed by hand, so only sv[0] may be given to an Fd; a second owner could close a descriptor
    // number that has been reused meanwhile.
    close(sv[1]);
    errno = 0;
    // poll reports a closed peer as an event, so the helper counts the socket as ready and goes on
    // to send. MSG_NOSIGNAL there turns the SIGPIPE into EPIPE.
    EXPECT_EQ(rtp_sock_send(a.get(), &byte, 1, 100), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(SocketSendUdp, SendsToTheGivenAddressOrTheConnectedPeer) {
    Fd rx(udp6_bound(0));
    ASSERT_GE(rx.get(), 0);
    const int port = bound_port(rx.get());
    Fd tx(udp6_bound(0));
    ASSERT_GE(tx.get(), 0);

    const sockaddr_in6 to6 = addr6("::1", port);
    EXPECT_EQ(rtp_sock_send_udp(tx.get(), "abc", 3, 1000, &to6), 3);
    const sockaddr_in6 mapped = addr6("::ffff:127.0.0.1", port);
    // An IPv4 destination written in mapped form; it arrives because both sockets are dual-stack.
    EXPECT_EQ(rtp_sock_send_udp(tx.get(), "defg", 4, 1000, &mapped), 4);
    sockaddr_storage ss{};
    memcpy(&ss, &to6, sizeof to6);
    // The storage structure is larger than a sockaddr_in6, but the helper derives the length from
    // the family, so the call passes the same length as for to6.
    EXPECT_EQ(rtp_sock_send_udp(tx.get(), "hi", 2, 1000, &ss), 2);
    // A null destination makes the helper pass no address to sendto, which then needs the peer set
    // by connect.
    ASSERT_EQ(connect(tx.get(), reinterpret_cast<const sockaddr *>(&to6), sizeof to6), 0);
    EXPECT_EQ(rtp_sock_send_udp(tx.get(), "jklmn", 5, 1000, nullptr), 5);

    for (const char *expected : {"abc", "defg", "hi", "jklmn"}) {
        // The four datagrams wait in one receive queue and are read in the order they were sent.
        // The 5 second limit turns a lost datagram into a failure instead of a hang.
        pollfd p{rx.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << expected;
        char buf[16];
        const ssize_t n = recv(rx.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expected);
    }
}

TEST(SocketSendUdp, TimesOutWithoutTouchingErrno) {
    // A datagram socket pair blocks its sender once the receiver's queue is full.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    ASSERT_EQ(sock_set_nonblock(a.get(), 1), 0);
    char dgram[512] = {};
    while (send(a.get(), dgram, sizeof dgram, 0) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    // A marker value that no call here sets. Unlike rtp_sock_send, which stores ETIMEDOUT, the UDP
    // variant must leave it in place when it returns -2.
    errno = 12345;
    EXPECT_EQ(rtp_sock_send_udp(a.get(), dgram, sizeof dgram, 0, nullptr), -2);
    EXPECT_EQ(errno, 12345);
}

TEST(SocketMaxBufSize, FindsAtLeastTheDefaultSize) {
    // The helper works on a socket of its own, so this one keeps the system's default sizes and
    // can serve both rounds of the loop: kind 1 for the send buffer, 0 for the receive buffer.
    Fd s(socket(AF_INET6, SOCK_DGRAM, 0));
    ASSERT_GE(s.get(), 0);
    for (int kind : {1, 0}) {
        SCOPED_TRACE(kind);
        int def = 0;
        socklen_t len = sizeof def;
        ASSERT_EQ(getsockopt(s.get(), SOL_SOCKET, kind ? SO_SNDBUF : SO_RCVBUF, &def, &len), 0);
        const int max = rtp_sock_get_maxbufsize(kind);
        EXPECT_GT(max, 0);
        EXPECT_GE(max, def);
    }
}

TEST(SocketNextPort, DrawsEvenPortsOverTheUpperRange) {
    // Both start at the opposite end of the range so that the first draw replaces them. The 200
    // lowest ports hold 100 of the 16384 even ones, so about 1 draw in 164 lands there and 20000
    // draws give roughly 120; missing an end by chance is practically impossible. The upper end
    // works the same way.
    int lowest = 65535, highest = 0;
    for (int i = 0; i < 20000; ++i) {
        const int p = sock_next_port();
        ASSERT_EQ(p % 2, 0) << p;
        ASSERT_GE(p, 32768);
        ASSERT_LE(p, 65534);
        lowest = std::min(lowest, p);
        highest = std::max(highest, p);
    }
    // 20000 draws over ~16000 even ports reach both ends of the range.
    EXPECT_LT(lowest, 32768 + 200);
    EXPECT_GT(highest, 65534 - 200);
}

TEST(SocketRtpPair, WithoutDestinationOpensARandomEvenPair) {
    Pair p;
    // Without a destination no group is joined, so the ttl of 1 has no effect. The range below
    // also holds after a retry, since each retry draws from sock_next_port again.
    const int port = p.open(1, nullptr);
    ASSERT_GT(port, 0) << p.errstr;
    EXPECT_GE(port, 32768);
    EXPECT_LE(port, 65534);
    expect_sound_pair(p, port);
}

TEST(SocketRtpPair, UsesTheDestinationPortWithItsLowestBitCleared) {
    struct Case {
        const char *name;
        int family;
        const char *address;
        int offset;  // added to the free even port P
    } const cases[] = {
        {"IPv4, even port", AF_INET, "192.0.2.7", 0},
        {"IPv4, odd port", AF_INET, "192.0.2.7", 1},
        {"IPv6, even port", AF_INET6, "2001:db8::7", 0},
        {"IPv6, odd port", AF_INET6, "2001:db8::7", 1},
        {"IPv4-mapped unicast, odd port", AF_INET6, "::ffff:127.0.0.1", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Another process may take the port between the check and the bind; a few rounds
        // keep the test reliable.
        int port = -1, want = -1;
        for (int round = 0; round < 5 && port != want; ++round) {
            Pair p;
            want = free_port_pair();
            const sockaddr_in d4 = addr4(c.family == AF_INET ? c.address : "0.0.0.0", want + c.offset);
            const sockaddr_in6 d6 = addr6(c.family == AF_INET6 ? c.address : "::", want + c.offset);
            port = p.open(1, c.family == AF_INET ? static_cast<const void *>(&d4) : static_cast<const void *>(&d6));
            ASSERT_GT(port, 0) << p.errstr;
            expect_sound_pair(p, port);
        }
        EXPECT_EQ(port, want);
    }
}

TEST(SocketRtpPair, RetriesWithANewPairWhenAPortIsTaken) {
    const std::string bind_text = "Can't bind port: " + text_of(EADDRINUSE);
    // The offset selects the branch of the retry loop. With 0 the RTP bind fails and the same
    // socket can try the next port. With 1 the RTP socket is already bound when RTCP fails, so the
    // helper has to replace it with a new one.
    for (int taken_offset : {0, 1}) {
        SCOPED_TRACE(taken_offset == 0 ? "RTP port taken" : "RTCP port taken");
        // The inner block closes the blocking socket and the pair before the second count, so any
        // difference is a descriptor the helper left open.
        const int before = open_fd_count();
        {
            const int want = free_port_pair();
            Fd taken(udp6_bound(want + taken_offset));
            // Neither this socket nor the helper's set SO_REUSEADDR, so binding the same port
            // again fails with EADDRINUSE.
            ASSERT_GE(taken.get(), 0);
            // A unicast destination supplies only its port; nothing is joined or sent, so the
            // address need not be reachable.
            const sockaddr_in6 d = addr6("2001:db8::1", want);
            Pair p;
            const int port = p.open(1, &d);
            ASSERT_GT(port, 0) << p.errstr;
            EXPECT_NE(port, want);
            EXPECT_GE(port, 32768);
            expect_sound_pair(p, port);
            // The text of the failed attempt stays for the caller to log.
            EXPECT_EQ(std::string(p.errstr), bind_text);
        }
        EXPECT_EQ(open_fd_count(), before) << "sockets of failed attempts are closed";
    }
}

TEST(SocketRtpPair, RejectsBadArgumentsWithoutTouchingTheText) {
    sockaddr_un unix_addr{};
    unix_addr.sun_family = AF_UNIX;
    // A valid destination, so that the null pointer is the sole reason for refusal in the first
    // two calls. The third passes both pointers and fails on the family. The helper returns before
    // it opens a socket or writes a text.
    const sockaddr_in6 d = addr6("::1", 40000);
    SOCKET a = -1, b = -1;
    char errstr[32] = "untouched";
    EXPECT_EQ(rtp_sock_open_rtp_pair(nullptr, &b, 1, &d, errstr, sizeof errstr), -1);
    EXPECT_EQ(rtp_sock_open_rtp_pair(&a, nullptr, 1, &d, errstr, sizeof errstr), -1);
    EXPECT_EQ(rtp_sock_open_rtp_pair(&a, &b, 1, &unix_addr, errstr, sizeof errstr), -1);
    EXPECT_STREQ(errstr, "untouched");
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
}

TEST(SocketIsMulticast, ClassifiesByFamily) {
    // For IPv4 the top four bits decide: 224 is 0xE0 and 239 is 0xEF, both multicast, while 223
    // (0xDF) and 240 (0xF0) lie just outside. Mapped addresses get the same test on byte 12; other
    // IPv6 addresses need 0xFF in byte 0.
    struct Case {
        const char *address;
        int family;
        int result;
    } const cases[] = {
        {"224.0.0.1", AF_INET, 1},
        {"239.255.255.255", AF_INET, 1},
        {"223.255.255.255", AF_INET, 0},
        {"240.0.0.1", AF_INET, 0},
        {"127.0.0.1", AF_INET, 0},
        {"::ffff:239.1.1.1", AF_INET6, 1},
        {"::ffff:224.0.0.0", AF_INET6, 1},
        {"::ffff:10.0.0.1", AF_INET6, 0},
        {"::ffff:255.0.0.1", AF_INET6, 0},  // mapped: tested on its IPv4 part, not on byte 0
        {"::fffe:efff:0101", AF_INET6, 0},  // not the mapped prefix: byte 0 decides
        {"ff02::1", AF_INET6, 1},
        {"ff15::1234", AF_INET6, 1},
        {"fe80::1", AF_INET6, 0},
        {"::1", AF_INET6, 0},
        {"::", AF_INET6, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // Each address is tested twice, in its own structure and copied into a sockaddr_storage,
        // as callers may pass either.
        sockaddr_storage ss{};
        if (c.family == AF_INET) {
            const sockaddr_in a = addr4(c.address, 5000);
            memcpy(&ss, &a, sizeof a);
            EXPECT_EQ(isMulticast(&a), c.result);
        } else {
            const sockaddr_in6 a = addr6(c.address, 5000);
            memcpy(&ss, &a, sizeof a);
            EXPECT_EQ(isMulticast(&a), c.result);
        }
        EXPECT_EQ(isMulticast(&ss), c.result);
    }

    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    // The refusal is a trace, written at debug level only.
    const int saved_level = __atomic_exchange_n(&RTSP_server_log_level, 7, __ATOMIC_SEQ_CST);
    testing::internal::CaptureStderr();
    EXPECT_EQ(isMulticast(&other), -1);
    const std::string printed = testing::internal::GetCapturedStderr();
    __atomic_store_n(&RTSP_server_log_level, saved_level, __ATOMIC_SEQ_CST);
    // rfind with position 0 is a prefix test. The line number that follows in the output is
    // deliberately not compared, so edits to socket.cpp do not break the test. AF_UNIX is 1 on
    // Linux, hence 0x1 below.
    EXPECT_EQ(printed.rfind("socket:isMulticast:", 0), 0u) << printed;
    EXPECT_NE(printed.find(" family 0x1\n"), std::string::npos) << printed;
}

int int_option(int s, int level, int name) {
    // Starts at -1 so that a failed read cannot pass for a loop-back setting of 0.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(s, level, name, &v, &len), 0) << strerror(errno);
    return v;
}

// Sends datagrams to group:port from a socket with loop-back on until `rx` receives one.
bool group_delivers(int family, const void *group, socklen_t group_len, int rx) {
    // On Linux the sender's loop-back option decides whether local members get a copy. This new
    // socket keeps the default, on, so it can reach the pair although the pair's own sockets have
    // it off.
    Fd tx(socket(family, SOCK_DGRAM, 0));
    if (tx.get() < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // The result is ignored on purpose: a failed or lost datagram is simply sent again after
        // the 100 ms poll, until the deadline.
        sendto(tx.get(), "mc", 2, 0, static_cast<const sockaddr *>(group), group_len);
        pollfd p{rx, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[8];
            // The first datagram to arrive decides; foreign content gives false without another
            // try.
            return recv(rx, buf, sizeof buf, 0) == 2 && memcmp(buf, "mc", 2) == 0;
        }
    }
    return false;
}

// A group address unlikely to be shared with a test running in parallel.
int random_byte() {
    // Seeded once per process, so successive calls continue one sequence. The range leaves out 0
    // and 255.
    static std::mt19937 rng(std::random_device{}());
    return std::uniform_int_distribution<int>(1, 254)(rng);
}

TEST(SocketRtpPairMulticast, JoinsAnIpv4GroupInMappedForm) {
    char group4[32];
    snprintf(group4, sizeof group4, "239.255.%d.%d", random_byte(), random_byte());
    {
        // Joining needs a route for the group; without one the case cannot run here.
        Fd probe(socket(AF_INET, SOCK_DGRAM, 0));
        ip_mreq m{};
        inet_pton(AF_INET, group4, &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        // GTEST_SKIP returns from the test, and the probe closes at the end of the block, so its
        // membership is gone before the pair opens.
        if (setsockopt(probe.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            GTEST_SKIP() << "this host cannot join IPv4 multicast groups (" << strerror(errno)
                         << "); no multicast route?";
    }
    const int want = free_port_pair();
    // The mapped form is required: the helper joins groups only for AF_INET6 addresses and would
    // take nothing but the port from a sockaddr_in.
    const std::string mapped = std::string("::ffff:") + group4;
    const sockaddr_in6 d = addr6(mapped.c_str(), want);
    Pair p;
    // Linux defaults to 1 for both multicast limits, so reading 16 back proves that the helper set
    // them.
    const int port = p.open(16, &d);
    ASSERT_EQ(port, want) << p.errstr;
    expect_sound_pair(p, port);
    for (int s : {p.rtp, p.rtcp}) {
        EXPECT_EQ(int_option(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 16);
        EXPECT_EQ(int_option(s, IPPROTO_IP, IP_MULTICAST_TTL), 16);
        EXPECT_EQ(int_option(s, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
        // The IPv6 option decides for IPv4 traffic of an IPv6 socket.
        EXPECT_EQ(int_option(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
    }
    // Both sockets are members: datagrams to the group's port pair reach them.
    const sockaddr_in to_rtp = addr4(group4, port);
    const sockaddr_in to_rtcp = addr4(group4, port + 1);
    EXPECT_TRUE(group_delivers(AF_INET, &to_rtp, sizeof to_rtp, p.rtp));
    EXPECT_TRUE(group_delivers(AF_INET, &to_rtcp, sizeof to_rtcp, p.rtcp));
}

TEST(SocketRtpPairMulticast, JoinsAnIpv6Group) {
    char group6[64];
    // Both bytes share the last 16-bit group of the address: 1 and 5 give "ff15::5a:105". The %02x
    // keeps the leading zero, without which 1, 5 and 21 alone would read the same.
    snprintf(group6, sizeof group6, "ff15::5a:%x%02x", random_byte(), random_byte());
    {
        Fd probe(socket(AF_INET6, SOCK_DGRAM, 0));
        ipv6_mreq m{};
        inet_pton(AF_INET6, group6, &m.ipv6mr_multiaddr);
        if (setsockopt(probe.get(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            GTEST_SKIP() << "this host cannot join IPv6 multicast groups (" << strerror(errno)
                         << "); no multicast route?";
    }
    const int want = free_port_pair();
    // The odd port is passed on purpose: for a pair at 40000 the destination says 40001, and the
    // helper clears the lowest bit, so the result must be 40000 again.
    const sockaddr_in6 d = addr6(group6, want + 1);
    Pair p;
    const int port = p.open(5, &d);
    ASSERT_EQ(port, want) << p.errstr;
    expect_sound_pair(p, port);
    for (int s : {p.rtp, p.rtcp}) {
        EXPECT_EQ(int_option(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 5);
        EXPECT_EQ(int_option(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
    }
    const sockaddr_in6 to_rtp = addr6(group6, port);
    const sockaddr_in6 to_rtcp = addr6(group6, port + 1);
    EXPECT_TRUE(group_delivers(AF_INET6, &to_rtp, sizeof to_rtp, p.rtp));
    EXPECT_TRUE(group_delivers(AF_INET6, &to_rtcp, sizeof to_rtcp, p.rtcp));
}

TEST(SocketRtpPairMulticast, ReportsAFailedOptionAndClosesBothSockets) {
    // A hop limit above 255 is refused on the first option, which names the RTP socket.
    const int before = open_fd_count();
    const sockaddr_in6 d = addr6("ff15::5a:1", free_port_pair());
    Pair p;
    // The option is set after both binds, so two open sockets have to be cleaned up here. The
    // descriptors are stored only on full success, which is why both members of p are still -1.
    EXPECT_EQ(p.open(1000, &d), -1);
    EXPECT_EQ(std::string(p.errstr), "Can't set MULTICAST_TTL option for RTP socket: " + text_of(EINVAL));
    EXPECT_EQ(p.rtp, -1);
    EXPECT_EQ(p.rtcp, -1);
    // Compared while p is still alive, so its destructor cannot hide a descriptor that the helper
    // failed to close.
    EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
