// Fixture that runs the real library through its public API on a free loopback port.
#include "support/server_fixture.h"

#include <errno.h>
#include <unistd.h>

#include "core/rtp_sessions.h"
#include "core/rtsp_admission.h"
#include "core/rtsp_sessions.h"
#include "runtime/thread_glue.h"

namespace zmr_test {

// Starts and stops the library for each test and checks afterwards that nothing was left behind.
// SetUp() takes the descriptor count that TearDown() compares with, after clients are closed and
// the server is stopped. start() joins the test's own params with channels and a fresh port, and
// the request helpers of the derived fixture build their URLs from that port. The channel helpers
// only fill parameter structs, which keep pointing at the caller's name text.
zmr_rtsp_ch_params_t h264_channel(const char *name) {
    zmr_rtsp_ch_params_t ch{};
    ch.name = const_cast<char *>(name);
    ch.video_format = ZM_VIDEO_H264;
    ch.h264_plid = const_cast<char *>("42e01f");
    ch.h264_sprop = const_cast<char *>("Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==,aM48gA==");
    ch.audio_format = ZM_AUDIO_G711;
    ch.video_max_bitrate = 4000;
    ch.video_min_bitrate = 500;
    return ch;
}

zmr_rtsp_ch_params_t mjpeg_channel(const char *name, unsigned int width, unsigned int height) {
    zmr_rtsp_ch_params_t ch{};
    ch.name = const_cast<char *>(name);
    ch.video_format = ZM_VIDEO_MJPEG;
    ch.jpeg_width = width;
    ch.jpeg_height = height;
    ch.jpeg_type = 1;
    ch.jpeg_quantization = 80;
    return ch;
}

void server_fixture::SetUp() {
    // Every test's clients come from 127.0.0.1, many at once: the limits per client address
    // are off unless a test is about them (and then that test turns them on).
    rtsp_set_idle_per_address(0);
    rtsp_set_http_halves_per_address(0);
    rtsp_set_auth_delay_max_ms(0);
    rtsp_auth_failures_clear();
    log = std::make_unique<log_capture>();
    fds_before_ = open_fd_count();
}

void server_fixture::TearDown() {
    for (int fd : clients) close(fd);
    clients.clear();
    if (started) stop();
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_SRV) == 0; }, 5s))
        << "connection threads left running";
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_COMMON) == 0; }, 5s))
        << "server thread left running";
    EXPECT_TRUE(wait_until([] { return get_thread_counter(RTSP_THR_CLNT) == 0; }, 5s))
        << "backchannel receiving threads left running";
    EXPECT_EQ(registered_sessions(), 0);
    EXPECT_EQ(rtp_sessions, nullptr);
    EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds_before_; }, 5s))
        << "descriptors before " << fds_before_ << ", now " << open_fd_count();
    if (HasFailure() && log) log->print();
    log.reset();
    rtsp_set_idle_per_address(RTSP_IDLE_PER_ADDRESS_DEFAULT);
    rtsp_set_http_halves_per_address(RTSP_HTTP_HALVES_PER_ADDRESS_DEFAULT);
    rtsp_set_auth_delay_max_ms(RTSP_AUTH_DELAY_MAX_MS_DEFAULT);
    rtsp_auth_failures_clear();
}

int server_fixture::start(std::vector<zmr_rtsp_ch_params_t> channels,
                          unsigned int max_connections, uint16_t http_port) {
    // Kept in a member because the start-up parameters hold a pointer to this array, which must
    // outlive this call.
    channels_ = std::move(channels);
    int rc = -1;
    for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
        port = free_tcp_port();
        // Works on a copy, so params keeps just what the test set and serves every attempt.
        zmr_rtsp_srv_params_t p = params;  // the test's callbacks
        p.channel_number = static_cast<int>(channels_.size());
        p.channels = channels_.data();
        p.rtsp_port = port;
        p.http_port = http_port;
        p.max_connections = max_connections;
        rc = zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION);
        // A failed start is torn down before the next attempt, which then tries another free port;
        // after five failures the last result is returned.
        if (rc != 0) zmr_rtsp_srv_term2(5);
    }
    started = rc == 0;
    return rc;
}

void server_fixture::stop() {
    EXPECT_EQ(zmr_rtsp_srv_term2(5), 0);
    started = false;
}

int server_fixture::client() {
    const int fd = connect_tcp(port);
    if (fd >= 0) clients.push_back(fd);
    return fd;
}

// Counts newlines, taking each line of the address list as one session; an empty list gives 0.
int server_fixture::registered_sessions() const {
    std::string text(64 * 1024, '\0');
    text[0] = '\0';
    rtsp_get_client_addr_list(text.data());
    int n = 0;
    for (const char *p = text.c_str(); *p != '\0'; ++p)
        if (*p == '\n') ++n;
    return n;
}

void rtsp_fixture::TearDown() {
    // This client is not in the clients list, so it has to be closed before the base class counts
    // descriptors, or its socket would show up as a leak.
    rtsp.close();
    server_fixture::TearDown();
}

std::string rtsp_fixture::url(const std::string &path) const {
    return "rtsp://127.0.0.1:" + std::to_string(port) + path;
}

std::string rtsp_fixture::ask(const std::string &method, const std::string &path, int cseq,
                              const std::string &headers) {
    // The final line break ends the header, so each extra header passed in must bring its own
    // \r\n.
    const auto reply =
        rtsp.exchange(method + " " + url(path) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n");
    return reply ? mask_session(*reply) : std::string();
}

void rtsp_fixture::describe(const std::string &path) {
    const std::string reply = ask("DESCRIBE", path, 1);
    // Only the start of the reply is compared. A failed ASSERT returns from this helper alone, so
    // the calling test goes on unless it checks for the failure.
    ASSERT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << reply;
}

}  // namespace zmr_test
