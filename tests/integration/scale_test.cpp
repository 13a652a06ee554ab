// Many clients on one camera: descriptors above FD_SETSIZE, running out of descriptors, a
// connection whose thread cannot start, and how deep the library's threads reach into their
// fixed-size stacks.
//
// RLIMIT_NOFILE is process-wide; these tests change it only while they run (each test runs
// in its own process under ctest) and put it back in TearDown.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/rtp_sessions.h"
#include "runtime/thread_glue.h"
#include "support/rlimit_keeper.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"
#include "support/udp_sink.h"

namespace zmr_test {
namespace {

const char *const accept_error = "RTSP socket: accept error: Too many open files";

std::string options(int cseq) {
    return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

std::string ok(int cseq) { return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n"; }

bool starts_with(const std::optional<std::string> &text, const std::string &prefix) {
    return text && text->rfind(prefix, 0) == 0;
}

// Sends a request on a raw socket and reads up to the end of the reply's header; "" when
// nothing complete arrives in time.
std::string raw_exchange(int fd, const std::string &request) {
    if (!send_all(fd, request)) return "";
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (in.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        in.append(buf, static_cast<size_t>(n));
    }
    return in;
}

// Client socket made now and connected later: once the process is out of descriptors a test
// cannot create one.
int unconnected_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connect_loopback(int fd, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

int highest_open_fd() {
    int high = -1;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    const int own = dirfd(d);
    while (const dirent *e = readdir(d)) {
        const int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != own) high = std::max(high, fd);
    }
    closedir(d);
    return high;
}

class Scale : public server_fixture {
protected:
    void TearDown() override {
        limit.restore();  // the fixture's checks open a directory
        for (int fd : fillers) close(fd);
        fillers.clear();
        server_fixture::TearDown();
    }

    // Lowers the soft limit to just above the highest open descriptor and fills every free
    // slot below it, so that the next descriptor anyone in the process asks for fails with
    // EMFILE.
    void exhaust_descriptors() {
        const int high = highest_open_fd();
        ASSERT_GE(high, 0);
        rlimit l = limit.saved();
        l.rlim_cur = static_cast<rlim_t>(high) + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0) << strerror(errno);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ASSERT_EQ(errno, EMFILE);
                break;
            }
            fillers.push_back(fd);
        }
    }

    void release_descriptors() {
        limit.restore();
        for (int fd : fillers) close(fd);
        fillers.clear();
    }

    rlimit_keeper limit;
    std::vector<int> fillers;
};

// While the process is out of descriptors, clients that connect stay in the listen queue:
// the listener logs the failure once, waits instead of spinning on the readable socket, and
// takes them as soon as descriptors are back. The clients it already serves go on.
// Before, the accept loop retried at once and logged every failure, burning a whole core.
TEST_F(Scale, OutOfDescriptorsPausesAcceptingUntilDescriptorsReturn) {
    ASSERT_EQ(start({h264_channel("/live")}, 16), 0);
    rtsp_client served[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(served[i].connect(port));
        ASSERT_TRUE(starts_with(served[i].exchange(options(1)), ok(1)));
    }
    ASSERT_EQ(registered_sessions(), 2);

    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(unconnected_socket());
        ASSERT_GE(waiting.back(), 0);
        clients.push_back(waiting.back());  // closed by the fixture
    }

    // First episode: three clients arrive while no descriptor is left.
    exhaust_descriptors();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect_loopback(waiting[i], port)) << strerror(errno);
    ASSERT_TRUE(log->wait_for(accept_error, 5s)) << log->text();

    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);  // measuring an interval, not synchronising
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    EXPECT_LT(cpu / wall, 0.05) << cpu << " s of CPU in " << wall << " s";

    EXPECT_EQ(log->count(accept_error), 1) << log->text();
    EXPECT_EQ(log->count(" accepted via "), 2);
    EXPECT_EQ(registered_sessions(), 2);
    // The sessions already running need no new descriptor and are served as before.
    EXPECT_TRUE(starts_with(served[0].exchange(options(2)), ok(2)));

    release_descriptors();
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 5; }, 5s)) << log->text();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(raw_exchange(waiting[i], options(1)).rfind(ok(1), 0), 0u) << i;
    EXPECT_EQ(log->count(accept_error), 1);

    // A second episode is logged again, once.
    exhaust_descriptors();
    ASSERT_TRUE(connect_loopback(waiting[3], port)) << strerror(errno);
    ASSERT_TRUE(log->wait_for(accept_error, 5s));
    ASSERT_TRUE(wait_until([&] { return log->count(accept_error) == 2; }, 5s));
    release_descriptors();
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 6; }, 5s)) << log->text();
    EXPECT_EQ(raw_exchange(waiting[3], options(1)).rfind(ok(1), 0), 0u);
    EXPECT_EQ(log->count(accept_error), 2) << log->text();

    for (auto &c : served) EXPECT_TRUE(starts_with(c.exchange(options(3)), ok(3)));
    EXPECT_EQ(get_thread_counter(RTSP_THR_SRV), 6);
}

// A SETUP that needs a socket pair while none can be had gets 500; the connection and the
// other sessions go on, and the next SETUP after descriptors return succeeds.
TEST_F(Scale, SetupWithoutDescriptorsIsAnsweredWithAnError) {
    ASSERT_EQ(start({h264_channel("/live")}, 4), 0);
    rtsp_client c;
    ASSERT_TRUE(c.connect(port));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    ASSERT_TRUE(starts_with(c.exchange("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"), ok(1)));
    const std::string setup =
        "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n";
    exhaust_descriptors();
    const auto refused = c.exchange(setup);
    release_descriptors();
    ASSERT_TRUE(refused);
    EXPECT_EQ(mask_session(*refused), "RTSP/1.0 500 Internal Server Error\r\nCSeq: 2\r\nSession: <id>\r\n\r\n");
    EXPECT_EQ(rtp_sessions, nullptr);
    const auto again = c.exchange(setup);
    EXPECT_TRUE(starts_with(again, ok(2))) << again.value_or("");
}

// pthread_create stand-ins installed for one test and removed at its end.
class pthread_create_override {
public:
    explicit pthread_create_override(rtsp_pthread_create_t fn) : previous_(rtsp_set_pthread_create(fn)) {}
    ~pthread_create_override() { rtsp_set_pthread_create(previous_); }
    pthread_create_override(const pthread_create_override &) = delete;
    pthread_create_override &operator=(const pthread_create_override &) = delete;

private:
    rtsp_pthread_create_t previous_;
};

int refuse_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

TEST_F(Scale, ConnectionWhoseThreadCannotStartIsClosed) {
    ASSERT_EQ(start({h264_channel("/live")}, 4), 0);
    {
        pthread_create_override refuse(refuse_thread);
        const int fd = client();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(peer_closed(fd, 5s));
        EXPECT_TRUE(log->wait_for("Can't create thread for rtsp session (error 11): Resource temporarily unavailable", 5s))
            << log->text();
        EXPECT_EQ(registered_sessions(), 0);
        EXPECT_EQ(get_thread_counter(RTSP_THR_SRV), 0);
    }
    // The server goes on: the next client gets its thread and is served.
    rtsp_client next;
    ASSERT_TRUE(next.connect(port));
    EXPECT_TRUE(starts_with(next.exchange(options(1)), ok(1)));
    EXPECT_EQ(registered_sessions(), 1);
}

// Descriptors far above FD_SETSIZE (1024) before the library starts: every socket the server
// and its clients get is numbered above 1100, where a select-based loop would write past its
// descriptor sets.
class ScaleManyDescriptors : public server_fixture {
protected:
    static constexpr int filler_count = 1100;

    void SetUp() override {
        rlimit l = limit.saved();
        const rlim_t needed = filler_count + 200;
        if (l.rlim_cur < needed) {
            l.rlim_cur = l.rlim_max == RLIM_INFINITY ? needed : std::max(l.rlim_max, needed);
            if (l.rlim_max != RLIM_INFINITY && l.rlim_max < needed) l.rlim_max = needed;
            if (setrlimit(RLIMIT_NOFILE, &l) != 0) {
                server_fixture::SetUp();
                GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to " << needed;
            }
        }
        for (int i = 0; i < filler_count; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << strerror(errno);
            fillers.push_back(fd);
        }
        server_fixture::SetUp();
    }
    void TearDown() override {
        server_fixture::TearDown();
        for (int fd : fillers) close(fd);
        fillers.clear();
        limit.restore();
    }

    rlimit_keeper limit;
    std::vector<int> fillers;
};

TEST_F(ScaleManyDescriptors, ClientsAreServedOnDescriptorsAboveFdSetsize) {
    ASSERT_EQ(start({h264_channel("/live"), mjpeg_channel("/mjpeg", 640, 480)}, 8), 0);
    std::vector<std::unique_ptr<rtsp_client>> rtsp;
    for (int i = 0; i < 6; ++i) {
        rtsp.push_back(std::make_unique<rtsp_client>());
        ASSERT_TRUE(rtsp.back()->connect(port));
        EXPECT_GT(rtsp.back()->fd(), filler_count);
    }
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 6; }, 5s));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port);
    for (size_t i = 0; i < rtsp.size(); ++i) {
        SCOPED_TRACE(i);
        auto &c = *rtsp[i];
        EXPECT_TRUE(starts_with(c.exchange(options(1)), ok(1)));
        const auto sdp = c.exchange("DESCRIBE " + url + (i % 2 ? "/mjpeg" : "/live") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
        EXPECT_TRUE(starts_with(sdp, ok(2)));
        EXPECT_NE(sdp.value_or("").find("m=video "), std::string::npos);
    }
    // Half of them leave; their sessions end and their descriptors are closed (the fixture
    // checks the count at the end).
    for (size_t i = 0; i < 3; ++i) rtsp[i]->close();
    ASSERT_TRUE(wait_until([&] { return registered_sessions() == 3; }, 5s));
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_SRV) == 3; }, 5s));
    for (size_t i = 3; i < rtsp.size(); ++i) EXPECT_TRUE(starts_with(rtsp[i]->exchange(options(3)), ok(3)));
}

// One UDP and one interleaved client play on descriptors above 1100 and receive packets.
TEST_F(ScaleManyDescriptors, PlayingClientsGetPacketsAboveFdSetsize) {
    ASSERT_EQ(start({h264_channel("/live")}, 8), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    udp_pair sink;
    ASSERT_TRUE(sink.ok());
    EXPECT_GT(sink.rtp_fd(), filler_count);
    rtsp_client udp, tcp;
    ASSERT_TRUE(udp.connect(port));
    ASSERT_TRUE(tcp.connect(port));
    const std::string transports[] = {
        "RTP/AVP;unicast;client_port=" + std::to_string(sink.rtp_port()) + "-" + std::to_string(sink.rtcp_port()),
        "RTP/AVP/TCP;unicast;interleaved=0-1"};
    rtsp_client *clients_by_transport[] = {&udp, &tcp};
    for (int i = 0; i < 2; ++i) {
        rtsp_client &c = *clients_by_transport[i];
        ASSERT_TRUE(starts_with(c.exchange("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"), ok(1)));
        ASSERT_TRUE(starts_with(c.exchange("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " +
                                           transports[i] + "\r\n\r\n"),
                                ok(2)));
        ASSERT_TRUE(starts_with(c.exchange("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\n\r\n"), ok(3)));
    }
    // Small IDR access units, pushed the way a host pushes its frames, until both clients have
    // media (the interleaved client starts receiving a moment after its PLAY reply).
    char frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7};
    uint32_t time = 90000;
    bool udp_media = false, tcp_media = false;
    int cseq = 4;
    EXPECT_TRUE(wait_until(
        [&] {
            EXPECT_EQ(zmr_rtsp_rtp_send(0, 1, frame, sizeof frame, time += 3600, 1000, 1), 0);
            if (const auto packet = sink.rtp(20ms)) udp_media |= static_cast<unsigned char>((*packet)[0]) == 0x80;
            const auto reply = tcp.exchange("OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
            EXPECT_TRUE(starts_with(reply, ok(cseq++)));
            for (const std::string &f : tcp.frames()) tcp_media |= f[1] == 0;
            return udp_media && tcp_media;
        },
        3s));
    EXPECT_TRUE(udp_media);
    EXPECT_TRUE(tcp_media);
}

// Runs every thread the library starts on a stack of the size it asked for, painted with a
// pattern and with a guard page below, and records how much of it the thread used.
namespace stack_probe {

constexpr unsigned char paint = 0xA5;

struct probe {
    unsigned char *base = nullptr;  // lowest usable byte
    size_t size = 0;
    size_t requested = 0;           // stack size in the library's attributes
    void *(*body)(void *) = nullptr;
    void *arg = nullptr;
    std::atomic<bool> done{false};  // set by the thread once its body returned
};

// Probes and their stacks are never freed, and the list is never destroyed: a detached
// thread may still be on its stack, or about to set `done`, when the process exits.
std::mutex probes_mutex;  // guards probes
std::vector<probe *> &probes = *new std::vector<probe *>;

void *run(void *p) {
    auto *pr = static_cast<probe *>(p);
    void *result = pr->body(pr->arg);
    pr->done.store(true, std::memory_order_release);
    return result;
}

int create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg) {
    size_t requested = 0;
    int detach = PTHREAD_CREATE_JOINABLE;
    if (attr != nullptr) {
        pthread_attr_getstacksize(attr, &requested);
        pthread_attr_getdetachstate(attr, &detach);
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (requested + page - 1) / page * page;
    void *map = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return EAGAIN;
    mprotect(map, page, PROT_NONE);  // an overflow faults instead of writing elsewhere
    auto *pr = new probe;
    pr->base = static_cast<unsigned char *>(map) + page;
    pr->size = size;
    pr->requested = requested;
    pr->body = body;
    pr->arg = arg;
    memset(pr->base, paint, size);

    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, detach);
    pthread_attr_setstack(&a, pr->base, size);
    const int rc = pthread_create(thread, &a, run, pr);
    pthread_attr_destroy(&a);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(probes_mutex);
    probes.push_back(pr);
    return 0;
}

// Bytes from the top of the stack down to the lowest one that lost its paint. The thread
// has finished with its stack; sanitizers must not look at what is read here.
__attribute__((no_sanitize("address", "thread"))) size_t used(const probe &pr) {
    size_t i = 0;
    while (i < pr.size && pr.base[i] == paint) ++i;
    return pr.size - i;
}

}  // namespace stack_probe

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t stack_budget = RTSP_THREAD_STACK_SIZE / 2;  // instrumented frames are larger
#else
constexpr size_t stack_budget = RTSP_THREAD_STACK_SIZE / 4;
#endif

// The server and connection threads run through the paths that reach deepest today: every
// trace logged, the SDP of both formats, refused and malformed requests, a long request, an
// interleaved frame, a tunnel half and a stop with clients connected. The deepest of them must
// leave most of the stack unused, so that what is added later has room.
TEST_F(Scale, ThreadStacksStayWellWithinTheirSize) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps about 900 KB of thread-local state, which the C library places on
    // a stack the caller provides; it enlarges stacks it allocates itself, but not these.
    GTEST_SKIP() << "stack depth is measured in the uninstrumented and AddressSanitizer builds";
#endif
    pthread_create_override probe_threads(stack_probe::create);
    __atomic_store_n(&RTSP_server_log_level, 9, __ATOMIC_SEQ_CST);  // restored by the log capture
    const uint16_t http_port = free_tcp_port();
    ASSERT_EQ(start({h264_channel("/live"), mjpeg_channel("/mjpeg", 640, 480)}, 8, http_port), 0);

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port);
    const std::string requests[] = {
        options(1),
        "DESCRIBE " + url + "/live RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n",
        "DESCRIBE " + url + "/mjpeg RTSP/1.0\r\nCSeq: 3\r\n\r\n",
        "SETUP " + url + "/live/trackID=0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
        "SETUP " + url + "/live/trackID=1 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n",
        "PLAY " + url + "/live RTSP/1.0\r\nCSeq: 6\r\nRange: npt=0.000-\r\n\r\n",
        "GET_PARAMETER " + url + "/live RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 5\r\n\r\nnone\n",
        "DESCRIBE " + url + "/nothing RTSP/1.0\r\nCSeq: 8\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
        "ANNOUNCE " + url + "/live RTSP/1.0\r\nCSeq: 9\r\nX-Long: " + std::string(3000, 'x') + "\r\n\r\n",
        std::string("$\x01\x00\x04" "abcd", 8),
        "GARBAGE\r\n\r\n",
        "TEARDOWN " + url + "/live RTSP/1.0\r\nCSeq: 10\r\n\r\n",
    };
    std::vector<std::unique_ptr<rtsp_client>> rtsp;
    for (int i = 0; i < 3; ++i) {
        rtsp.push_back(std::make_unique<rtsp_client>());
        ASSERT_TRUE(rtsp.back()->connect(port));
        // Replies are not what this test is about; some requests get none.
        for (const auto &r : requests) {
            if (!rtsp.back()->send(r)) break;
            rtsp.back()->read_message(300ms);
        }
    }
    const int tunnel = connect_tcp(http_port);
    ASSERT_GE(tunnel, 0);
    clients.push_back(tunnel);
    send_all(tunnel, "GET /live HTTP/1.0\r\nx-sessioncookie: abc\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return log->count(" accepted via ") >= 4; }, 5s));
    // A client that stays connected through the stop.
    rtsp.push_back(std::make_unique<rtsp_client>());
    ASSERT_TRUE(rtsp.back()->connect(port));
    ASSERT_TRUE(starts_with(rtsp.back()->exchange(options(1)), ok(1)));
    stop();

    // Wait until every probed thread has left its body.
    ASSERT_TRUE(wait_until(
        [] {
            std::lock_guard<std::mutex> lock(stack_probe::probes_mutex);
            return std::all_of(stack_probe::probes.begin(), stack_probe::probes.end(),
                               [](const stack_probe::probe *p) { return p->done.load(std::memory_order_acquire); });
        },
        10s));

    std::lock_guard<std::mutex> lock(stack_probe::probes_mutex);
    ASSERT_GE(stack_probe::probes.size(), 4u) << "server thread and three connection threads";
    size_t deepest = 0;
    std::string each;
    for (const auto *p : stack_probe::probes) {
        EXPECT_EQ(p->requested, RTSP_THREAD_STACK_SIZE);
        const size_t used = stack_probe::used(*p);
        each += " " + std::to_string(used);
        deepest = std::max(deepest, used);
    }
    RecordProperty("deepest_stack_bytes", static_cast<int>(deepest));
    printf("deepest thread stack: %zu of %zu bytes; each thread, in start order:%s\n", deepest,
           static_cast<size_t>(RTSP_THREAD_STACK_SIZE), each.c_str());
    EXPECT_LT(deepest, stack_budget);
}

}  // namespace
}  // namespace zmr_test
