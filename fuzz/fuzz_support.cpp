// Shared pieces of the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/rtp_sessions.h"
#include "core/rtsp_write_lock.h"
#include "rtcp/rtcp_tools.h"
#include "net/socket.h"
#include "rtsp/rtsp_setup.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"
#include "support/net.h"
#include "zmr_rtsp_srv.h"

// Present when a sanitizer runtime is linked: writes to the sanitizers' report descriptor, which
// libFuzzer keeps open when it closes the target's standard error (-close_fd_mask).
extern "C" __attribute__((weak)) void __sanitizer_report_error_summary(const char *error_summary);
extern "C" __attribute__((weak)) void __sanitizer_print_stack_trace(void);

namespace zmr_fuzz {

// Both sanitizer hooks are weak, so their addresses are null when no runtime defines them; each is
// tested before its call. The message goes out first, then the stack and the summary, because
// abort() does not return.
void fail(const char *what) {
    fprintf(stderr, "fuzz invariant failed: %s\n", what);
    fflush(stderr);
    if (__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
    if (__sanitizer_report_error_summary != nullptr) {
        char line[256];
        snprintf(line, sizeof line, "fuzz invariant failed: %s", what);
        __sanitizer_report_error_summary(line);
    }
    abort();
}

void quiet_logs() {
    // Opened on the first call only, so later calls reuse the descriptor and leave the count of
    // open_descriptors() unchanged. If the open fails, the log descriptor keeps its earlier value.
    static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) RTSP_server_log_fd = null_fd;
    RTSP_server_log_output = 0;
    RTSP_server_log_level = 7;
}

namespace {

// Stays 0 until start_library() succeeds. set_addresses() reads it through library_port(), so a
// connection built earlier would carry server port 0.
uint16_t port_in_use = 0;

// One rate serves all channels, since both hooks ignore their channel argument. Access is atomic
// so that hook calls on different threads do not race.
int video_bitrate = 2000;
int get_video_bitrate(const int) { return __atomic_load_n(&video_bitrate, __ATOMIC_RELAXED); }
int set_video_bitrate(const int, int bitrate) {
    __atomic_store_n(&video_bitrate, bitrate, __ATOMIC_RELAXED);
    return 0;
}
int audio_sample_rate() { return 16000; }

// The host's parameter callbacks: the first byte of the body picks the status (valid and
// invalid codes), the answer echoes the body, cut to the offered room; some answers claim
// more than they wrote.
int body_status(const char *text) {
    static const int statuses[] = {0, 200, 451, 458, 404, 500, 999, -1};
    // Read as unsigned so that bytes above 127 give no negative index. With eight statuses, "a"
    // (97) gives index 1, status 200; an empty body gives index 0, status 0.
    const unsigned char first = static_cast<unsigned char>(text[0]);
    return statuses[first % (sizeof statuses / sizeof statuses[0])];
}
// On entry *size is the room in answer, on return the claimed length. With room 10 and a 20-byte
// body, 9 bytes and the terminator are written. An odd first byte claims the whole room: "a" with
// room 64 writes 1 byte and claims 64. As the same byte picks the status, such a claim comes with
// 200, 458, 500 or -1.
int get_parameter(int, const char *text, char *answer, size_t *size) {
    const size_t room = *size;
    const size_t len = std::min(strlen(text), room > 0 ? room - 1 : 0);
    // With no room at all not even the terminator may be written, and room - 1 above would wrap.
    if (room > 0) {
        memcpy(answer, text, len);
        answer[len] = '\0';
    }
    *size = (text[0] & 1) != 0 ? room : len;
    return body_status(text);
}
int set_parameter(int, const char *text) { return body_status(text); }

// The struct keeps the name pointer as given, so name must outlive the channel table; the callers
// pass string literals. Without audio and events those fields stay zero from the initialiser.
zmr_rtsp_ch_params_t h264_channel(const char *name, bool with_audio_and_events) {
    zmr_rtsp_ch_params_t ch{};
    ch.name = const_cast<char *>(name);
    ch.video_format = ZM_VIDEO_H264;
    ch.h264_plid = const_cast<char *>("42e01f");
    ch.h264_sprop = const_cast<char *>("Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==,aM48gA==");
    ch.video_max_bitrate = 4000;
    ch.video_min_bitrate = 500;
    if (with_audio_and_events) {
        ch.audio_format = ZM_AUDIO_G711;
        ch.event_enabled = ZM_EVENT_ONVIF;
    }
    return ch;
}

}  // namespace

void start_library() {
    static bool started = false;
    // Later calls return here, so a target may call this freely. The flag is not locked; the first
    // call must finish before another thread makes one.
    if (started) return;
    quiet_logs();
    zmr_rtsp_parameters_init(get_parameter, set_parameter);

    // Static because p.channels hands the library a pointer to the array, which thus stays valid
    // for the rest of the process.
    static zmr_rtsp_ch_params_t channels[3];
    channels[0] = h264_channel("/ch0", true);
    channels[1] = zmr_rtsp_ch_params_t{};
    channels[1].name = const_cast<char *>("/ch1");
    channels[1].video_format = ZM_VIDEO_MJPEG;
    channels[1].jpeg_width = 640;
    channels[1].jpeg_height = 480;
    channels[1].jpeg_type = 1;
    channels[1].jpeg_quantization = 80;
    channels[1].video_max_bitrate = 8000;
    channels[1].video_min_bitrate = 1000;
    channels[1].audio_format = ZM_AUDIO_AAC;
    channels[2] = h264_channel("/ch2/sub", false);

    // A port found free can be taken by another process before the library binds it, so each
    // attempt asks for a new one. An attempt that gets port 0 is used up without a start.
    for (int attempt = 0; attempt < 10 && !started; ++attempt) {
        zmr_rtsp_srv_params_t p{};
        p.channel_number = 3;
        p.channels = channels;
        p.rtsp_port = zmr_test::free_tcp_port();
        p.max_connections = 4;
        p.video_get_bitrate = get_video_bitrate;
        p.video_set_bitrate = set_video_bitrate;
        p.get_audio_sample_rate = audio_sample_rate;
        if (p.rtsp_port == 0) continue;
        if (zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION) == 0) {
            started = true;
            port_in_use = p.rtsp_port;
        } else {
            // Takes down whatever the failed start left behind before the next attempt initialises
            // again.
            zmr_rtsp_srv_term2(5);
        }
    }
    check(started, "the library did not start");
    // Applied again so that the settings hold even if the start changed them.
    quiet_logs();
}

uint16_t library_port() { return port_in_use; }

// The count includes the entries "." and ".." and the descriptor opendir() itself uses, so it is a
// few too high by a constant amount. Compare two results with each other rather than with an
// absolute number; -1 means the directory could not be opened.
int open_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

namespace {

// Finds the name in exactly this spelling and only after a line end. A header without it, or with
// no digit right behind the blank, counts as a body of 0 bytes.
size_t content_length(std::string_view header) {
    constexpr std::string_view name = "\r\nContent-Length: ";
    const size_t at = header.find(name);
    if (at == std::string_view::npos) return 0;
    size_t value = 0;
    for (size_t i = at + name.size(); i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i)
        value = value * 10 + static_cast<size_t>(header[i] - '0');
    return value;
}

}  // namespace

// Walks the bytes message by message: each round checks the start, finds the end of the header,
// adds the body length and cuts the whole message off. Leftover bytes therefore have to start a
// message of their own, or the next round fails. An empty stream passes.
void check_reply_stream(std::string_view wire) {
    int replies = 0;
    while (!wire.empty()) {
        const bool probe = wire.substr(0, 19) == "OPTIONS * RTSP/1.0\r";
        check(probe || wire.substr(0, 9) == "RTSP/1.0 ", "bytes on the wire that are no RTSP message");
        if (!probe) {
            ++replies;
            // In "RTSP/1.0 200 OK" the code's first digit is at index 9 and the blank behind it at
            // index 12. The size test comes first so that neither index leaves the view.
            check(wire.size() > 13 && wire[9] >= '1' && wire[9] <= '5' && wire[12] == ' ',
                  "reply without a status code");
        }
        const size_t end = wire.find("\r\n\r\n");
        check(end != std::string_view::npos, "reply header without its empty line");
        const size_t header_size = end + 4;
        const size_t body = content_length(wire.substr(0, header_size));
        // header_size is at most wire.size(), so the subtraction cannot wrap, and the check keeps
        // remove_prefix() within the view.
        check(wire.size() - header_size >= body, "reply body shorter than its Content-Length");
        wire.remove_prefix(header_size + body);
    }
    check(replies <= 1, "more than one reply to one request");
}

socket_pair::socket_pair() {
    int sv[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
    local = sv[0];
    peer = sv[1];
    // Only the peer is made non-blocking; the server's end keeps the blocking mode it was created
    // with.
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
}

socket_pair::~socket_pair() {
    if (local >= 0) close(local);
    if (peer >= 0) close(peer);
}

size_t socket_pair::drain() const {
    char buf[4096];
    size_t total = 0;
    for (;;) {
        const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        // Ends both when nothing is waiting (-1) and when the other end is closed (0).
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

void socket_pair::drain_into(std::string &out) const {
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
}

void set_addresses(rtsp_srv_session_t *s, bool ipv6) {
    if (ipv6) {
        s->client.sin6 = sockaddr_in6{};
        s->client.sin6.sin6_family = AF_INET6;
        s->client.sin6.sin6_addr = in6addr_loopback;
        s->client.sin6.sin6_port = htons(40000);
        // Copies family and address from the finished client entry, then replaces the port, so the
        // client must be filled in first.
        s->server.sin6 = s->client.sin6;
        s->server.sin6.sin6_port = htons(library_port());
    } else {
        s->client.sin = sockaddr_in{};
        s->client.sin.sin_family = AF_INET;
        s->client.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s->client.sin.sin_port = htons(40000);
        s->server.sin = s->client.sin;
        s->server.sin.sin_port = htons(library_port());
    }
}

// Needs start_library() to have run, for the server port. Both sc and data_sc name the pair's
// local end, which pair_ owns and closes after the destructor body has run.
connection::connection(bool ipv6) {
    item_ = static_cast<rtsp_session_list_item_t *>(calloc(1, sizeof(rtsp_session_list_item_t)));
    conn_ = rtsp_connection_new();
    check(item_ != nullptr && conn_ != nullptr, "out of memory");
    rtsp_srv_session_t *s = &item_->session;
    static int next_id = 1;
    s->session_id = next_id++;
    // Fixed rather than random, so that a run replays the same way.
    snprintf(s->session_token, sizeof s->session_token, "%016X", static_cast<unsigned int>(s->session_id));
    s->interface_socket = pair_.local;
    s->data_socket = -1;
    set_addresses(s, ipv6);
    snprintf(s->addrinfo, sizeof s->addrinfo, "%s:40000", ipv6 ? "::1" : "127.0.0.1");
    rtsp_write_lock_init(s);
    conn_->item = item_;
    conn_->session = s;
    conn_->state = RTSP_conn_idle;
    conn_->cseq = -1;
    conn_->last_select_seconds = -1;
    conn_->sc = pair_.local;
    conn_->data_sc = pair_.local;
    conn_->recv_param.recv_cmd_body_ptr = conn_->request;
}

connection::~connection() {
    // Must come first, as it reads the sockets, state and URL from conn_ and the session table
    // from item_. The write lock lies inside item_, so it is destroyed before that block is freed.
    release_rtp_sessions();
    free(conn_->last_seq);
    rtsp_write_lock_destroy(&item_->session);
    rtsp_connection_free(conn_);
    free(item_);
}

// State, session table and current URL carry over from one call to the next, so a target can play
// a whole request sequence on one connection. Only the request, response, SDP and reply texts
// start afresh.
int connection::handle(const char *text, size_t size) {
    size = std::min(size, static_cast<size_t>(RTSP_RECV_BUFFER_SIZE) - 1);
    memcpy(conn_->request, text, size);
    conn_->request[size] = '\0';
    conn_->response[0] = '\0';
    conn_->sdp[0] = '\0';
    const int rc = rtsp_handle_request(conn_);
    // drain_into() appends, so the previous reply has to go first.
    reply_.clear();
    pair_.drain_into(reply_);
    return rc;
}

void release_rtp_session(rtsp_session_list_item_t *item, rtp_session_list_item_t **slot, int sc,
                         int data_sc, bool played) {
    // The caller's slot is emptied before anything is freed, so a second release of the same slot
    // returns at once.
    rtp_session_list_item_t *rtp = *slot;
    if (rtp == nullptr) return;
    *slot = nullptr;
    unsigned int refs;
    {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        if (played && rtp->acount > 0) --rtp->acount;
        if (rtp->ref_count > 0) --rtp->ref_count;
        // Copied under the lock, because the count may change through other holders once it is
        // released.
        refs = rtp->ref_count;
    }
    if (rtp->rtsp_owner != item) return;  // a shared session: its own thread ends it
    rtp_session_t &rs = rtp->session;
    // Over TCP the session can use the connection's own sockets, which stay open here because the
    // connection owns them. The RTCP socket is also compared with the RTP one, so that a shared
    // descriptor is not closed twice.
    if (rs.socket_rtp >= 0 && rs.socket_rtp != sc && rs.socket_rtp != data_sc) close(rs.socket_rtp);
    if (rs.socket_rtcp >= 0 && rs.socket_rtcp != sc && rs.socket_rtcp != data_sc &&
        rs.socket_rtcp != rs.socket_rtp)
        close(rs.socket_rtcp);
    rs.socket_rtp = rs.socket_rtcp = rs.socket_rtcp_out = -1;
    // The session leaves the registry before its mutex and memory go, so that nobody can find it
    // there half destroyed.
    rtp_sessions_list_delete(rtp);
    check(refs == 0, "an RTP session of a connection is still held after its release");
    rtcp_clean_stat(&rs, "", nullptr);
    pthread_mutex_destroy(&rs.src_mutex);
    rtp_session_item_delete(rtp);
}

void connection::release_rtp_sessions() {
    rtsp_srv_session_t *s = &item_->session;
    if (s->rtp_si != nullptr) {
        for (unsigned int i = 0; i < s->rtp_si_size; ++i)
            release_rtp_session(item_, &s->rtp_si[i], conn_->sc, conn_->data_sc,
                                conn_->state == RTSP_conn_played);
        // Clearing pointer and size lets the destructor run this again after an explicit call.
        free(s->rtp_si);
        s->rtp_si = nullptr;
        s->rtp_si_size = 0;
    }
    if (conn_->current_url != nullptr)
        for (unsigned int i = 0; i < conn_->current_url->media_count; ++i)
            if (conn_->current_url->media[i].track_name != nullptr)
                rtp_check_sessions_4_media(&conn_->current_url->media[i]);
}

int bit_rate = 3000;
int current_bit_rate(void *) { return bit_rate; }
int change_bit_rate(int rate, void *) {
    bit_rate = rate;
    return 0;
}

// url.media points into this very object, so a copy would still refer to the first one's tracks.
// track must be 0 to 2.
packet_channel::packet_channel(int track, uint8_t payload, uint32_t timescale, uint32_t ssrc) {
    static const char *const names[3] = {"trackID=0", "trackID=1", "events"};
    media[track].track_name = names[track];
    media[track].payload = payload;
    media[track].timescale = timescale;
    url.url = const_cast<char *>("/fuzz");
    url.media = media;
    url.media_count = 3;

    receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 in the zeroed address lets the kernel choose; getsockname() then puts the chosen port
    // into a.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    check(bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &len) == 0,
          "receiver socket");
    // send() reads only after the sender has returned, so all packets of a frame must fit into the
    // receive queue. SO_RCVBUFFORCE needs a privilege; the fallback is capped by the system's
    // limit.
    const int big = 8 << 20;
    if (setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    auto *item = static_cast<rtp_session_list_item_t *>(calloc(1, sizeof(rtp_session_list_item_t)));
    check(item != nullptr, "out of memory");
    char err[128] = "";
    int rtp = -1;
    int rtcp = -1;
    check(rtp_sock_open_rtp_pair(&rtp, &rtcp, 0, nullptr, err, sizeof err) > 0, "RTP socket pair");
    item->media = &media[track];
    item->session.ssrc = htonl(ssrc);
    item->session.socket_rtp = rtp;
    item->session.socket_rtcp = rtcp;
    item->session.socket_rtcp_out = -1;
    item->session.rtp_endpoint.sin6_family = AF_INET6;
    item->session.rtp_endpoint.sin6_port = a.sin_port;
    item->session.rtp_endpoint.sin6_addr.s6_addr[10] = 0xFF;
    item->session.rtp_endpoint.sin6_addr.s6_addr[11] = 0xFF;
    memcpy(&item->session.rtp_endpoint.sin6_addr.s6_addr[12], &a.sin_addr, 4);
    snprintf(item->session.name, sizeof item->session.name, "%s for fuzz", names[track]);
    item->ref_count = 1;
    item->acount = 1;
    // Done once every field is set, since from here on other code can reach the session through
    // the registry.
    rtp_sessions_list_insert(item);
    session = item;
}

std::vector<rtp_packet> packet_channel::read_packets() {
    std::vector<rtp_packet> out;
    char buf[2048];
    for (;;) {
        const ssize_t n = recv(receiver, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        check(n >= 12, "datagram shorter than an RTP header");
        const auto *b = reinterpret_cast<const uint8_t *>(buf);
        // 0x80 is version 2 with no padding, extension or CSRC entries, which is what makes the
        // header exactly 12 bytes and lets the payload start at offset 12.
        check(b[0] == 0x80, "RTP version byte");
        rtp_packet p;
        // The top bit is the marker and the low seven the payload type: 0xE0 gives marker set and
        // type 96.
        p.marker = (b[1] & 0x80) != 0;
        p.pt = b[1] & 0x7F;
        p.seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
        p.ts = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
               static_cast<uint32_t>(b[6]) << 8 | b[7];
        p.ssrc = static_cast<uint32_t>(b[8]) << 24 | static_cast<uint32_t>(b[9]) << 16 |
                 static_cast<uint32_t>(b[10]) << 8 | b[11];
        p.payload.assign(buf + 12, static_cast<size_t>(n) - 12);
        out.push_back(p);
    }
    return out;
}

// Takes the registry lock, under which the session's counts are changed as well.
void packet_channel::set_waiting(bool waiting) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    session->session.need_key_frame = waiting ? 1 : 0;
}

packet_channel::sent_frame packet_channel::send(zm_send_t sender, const std::string &frame, uint32_t time,
                                                unsigned int bit_rate, int key_frame, int track) {
    sent_frame out{};
    out.seq0 = media[track].data.seq;
    std::unique_ptr<char[]> buf(new char[frame.size() > 0 ? frame.size() : 1]);
    memcpy(buf.get(), frame.data(), frame.size());
    errno = 0;
    out.rc = sender(&url, &data, buf.get(), static_cast<unsigned int>(frame.size()), time, bit_rate, key_frame);
    // Saved before read_packets(), whose last recv() fails on the empty queue and overwrites
    // errno.
    out.err = errno;
    out.packets = read_packets();
    // The cast keeps the difference right across a wrap: from 65534 to 1 gives 3.
    out.numbered = static_cast<uint16_t>(media[track].data.seq - out.seq0);
    return out;
}

void check_frame_packets(const packet_channel::sent_frame &sent, uint32_t time, uint8_t pt, uint32_t ssrc,
                         size_t max_payload) {
    check(sent.packets.size() == sent.numbered, "packets numbered but not delivered");
    for (size_t i = 0; i < sent.packets.size(); ++i) {
        const rtp_packet &p = sent.packets[i];
        // Wraps like the counter itself: with seq0 65535 the first packet must carry 0 and the
        // second 1.
        check(p.seq == static_cast<uint16_t>(sent.seq0 + 1 + i), "sequence numbers do not run on by one");
        check(p.ts == time && p.pt == pt && p.ssrc == ssrc, "RTP header fields");
        check(p.marker == (i + 1 == sent.packets.size()), "marker not on the frame's last packet only");
        check(p.payload.size() <= max_payload, "payload above the packet size");
    }
}

// Units are appended and the result looks at the whole vector, so pass an empty one.
bool annexb_units(const std::string &f, size_t max_size, unsigned int max_frames, std::vector<std::string> *units) {
    // 0 and 40 both give 29, while 5 stays 5.
    const unsigned int limit = max_frames != 0 && max_frames < 29 ? max_frames : 29;
    auto code_at = [&](size_t q) { return q + 3 <= f.size() && f[q] == 0 && f[q + 1] == 0 && f[q + 2] == 1; };
    size_t q0 = 0;
    while (q0 + 3 <= f.size() && !code_at(q0)) ++q0;
    if (q0 + 3 > f.size()) return false;
    const size_t first = q0 > 0 && f[q0 - 1] == 0 ? q0 - 1 : q0;
    if (max_size != 0 && first >= max_size) return false;
    // The vectors run in parallel. The last end is a placeholder until the next start code, or the
    // end of the frame, settles it.
    std::vector<size_t> start = {q0 + 3}, end = {0};
    for (size_t p = q0 + 3; start.size() < limit;) {
        size_t q = p;
        while (q + 3 <= f.size() && !code_at(q)) ++q;
        if (q + 3 > f.size()) break;
        // A zero counts as part of the start code only if it lies behind the previous code (q >
        // p), so a unit cannot end before it starts.
        const size_t begin = q > p && f[q - 1] == 0 ? q - 1 : q;
        // Stopping here leaves this start code and all that follows inside the last unit, which
        // runs to the end of the frame.
        if (max_size != 0 && begin - first >= max_size) break;
        end.back() = begin;
        // Two codes with nothing between them: in 00 00 01 00 00 00 01 65 the second begins at 3,
        // where the first unit would start. That unit is empty, so its start moves to 7 and the
        // only unit is 65.
        if (begin == start.back()) {
            start.back() = q + 3;
        } else {
            start.push_back(q + 3);
            end.push_back(0);
        }
        p = q + 3;
    }
    end.back() = f.size();
    // The frame ends right after a start code: 00 00 01 65 00 00 01 has starts 3 and 7 and size 7,
    // so the second entry is dropped and 65 remains.
    if (end.back() == start.back()) {
        start.pop_back();
        end.pop_back();
    }
    for (size_t k = 0; k < start.size(); ++k) units->push_back(f.substr(start[k], end[k] - start[k]));
    return !units->empty();
}

}  // namespace zmr_fuzz
