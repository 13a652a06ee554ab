// The RTSP client state machine of the load client (RFC 2326 sections 10 and 12, RFC 3550
// section 6.2 for the report schedule).
#include "client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

namespace zmr::load {
namespace {

constexpr int64_t second = 1000000;
constexpr unsigned int errors_shown = 20;  // without --verbose, later errors are only counted

int64_t seconds_us(double s) { return static_cast<int64_t>(s * 1e6); }

const char *method_name(int m) {
    static const char *const names[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER", "OPTIONS", "TEARDOWN"};
    return names[m];
}

// Appends formatted text at `len`; once the buffer is full `len` stays at or above `size`.
__attribute__((format(printf, 4, 5))) void appendf(char *buf, size_t size, int &len, const char *format, ...) {
    if (len < 0 || static_cast<size_t>(len) >= size) return;
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf + len, size - static_cast<size_t>(len), format, ap);
    va_end(ap);
    len = n < 0 ? -1 : len + n;
}

bool is_success(int status) { return status >= 200 && status < 300; }

void set_port(sockaddr_storage &sa, uint16_t port) {
    if (sa.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in *>(&sa)->sin_port = htons(port);
}

}  // namespace

udp_batch::udp_batch()
    : data(new uint8_t[count * size]),
      msgs(new mmsghdr[count]),
      iov(new iovec[count]),
      from(new sockaddr_storage[count]) {}

uint32_t run_context::random() {
    uint32_t x = random_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    random_state = x;
    return x;
}

namespace {

// The request target of the URL: what follows host and port ("/" when nothing does).
std::string url_path(const std::string &url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

std::unique_ptr<control_link> make_link(unsigned int id, transport_kind transport, const options &opt) {
#if ZMR_TLS
    if (opt.url.tls) return std::make_unique<tls_link>();
#endif
    if (transport != transport_kind::http) return std::make_unique<tcp_link>();
    char cookie[64];
    snprintf(cookie, sizeof cookie, "zmrload%d-%u", static_cast<int>(getpid()), id);
    return std::make_unique<http_link>(cookie, url_path(opt.url.request_url));
}

}  // namespace

client::client(unsigned int id, transport_kind transport, run_context &ctx)
    : id_(id), transport_(transport), ctx_(ctx), link_(make_link(id, transport, *ctx.opt)),
      in_(new uint8_t[in_capacity]), out_(new uint8_t[out_capacity]) {
    control_ep_.owner = this;
    control_ep_.what = endpoint::kind::control;
    for (size_t i = 0; i < max_tracks; ++i) {
        tracks_[i].rtp_ep = endpoint{this, endpoint::kind::rtp, static_cast<uint8_t>(i)};
        tracks_[i].rtcp_ep = endpoint{this, endpoint::kind::rtcp, static_cast<uint8_t>(i)};
    }
    if (ctx_.opt->url.has_credentials) auth_.set_credentials(ctx_.opt->url.user, ctx_.opt->url.password);
    char cname[64];
    snprintf(cname, sizeof cname, "zmr_load.%d.%u", static_cast<int>(getpid()), id_);
    cname_ = cname;
}

void client::schedule(int64_t start_us) {
    start_at_ = start_us;
    window_end_ = start_us + seconds_us(ctx_.opt->duration);
    state_ = state::waiting;
}

void client::fail(error_kind kind, int64_t now, const char *format, ...) {
    ++totals_.errors[static_cast<size_t>(kind)];
    if (ctx_.opt->verbose || ctx_.errors_printed < errors_shown) {
        char text[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        fprintf(stderr, "zmr_load: client %u: %s: %s\n", id_, error_name(kind), text);
    } else if (ctx_.errors_printed == errors_shown) {
        fprintf(stderr, "zmr_load: more errors; they are counted in the summary\n");
    }
    ++ctx_.errors_printed;
    // Stream errors are counted and the stream goes on; everything else ends the cycle.
    if (kind == error_kind::rtp_version || kind == error_kind::malformed_rtp || kind == error_kind::malformed_rtcp)
        return;
    cycle_failed_ = true;
    end_cycle(false, now);
}

void client::close_sockets() {
    link_->close();
    registered_ = false;
    want_write_ = false;
    for (size_t i = 0; i < max_tracks; ++i) {
        tracks_[i].rtp_fd.reset();
        tracks_[i].rtcp_fd.reset();
    }
    in_len_ = 0;
    out_len_ = out_off_ = 0;
    ++generation_;
}

void client::start_cycle(int64_t now) {
    close_sockets();
    if (first_start_ < 0) first_start_ = now;
    cycle_start_ = now;
    cycle_failed_ = false;
    teardown_wanted_ = false;
    request_pending_ = false;
    auth_retried_ = false;
    track_count_ = 0;
    setup_index_ = 0;
    session_.clear();
    session_timeout_ = -1;
    play_sent_ = -1;
    own_ssrc_ = ctx_.random();
    if (!link_->start(ctx_.server, ctx_.server_len)) {
        const int e = errno;
        fail(e == EMFILE || e == ENFILE ? error_kind::local : error_kind::connect, now, "%s", strerror(e));
        return;
    }
    if (!ctx_.loop->add(link_->read_fd(), EPOLLIN | EPOLLOUT, &control_ep_)) {
        fail(error_kind::local, now, "epoll: %s", strerror(errno));
        return;
    }
    registered_ = true;
    want_write_ = true;
    state_ = state::connecting;
    reply_deadline_ = now + seconds_us(ctx_.opt->timeout);
}

void client::end_cycle(bool ok, int64_t now) {
    // Streams count once PLAY went out: before that no media was asked for.
    if (play_sent_ >= 0) {
        bool key_sampled = false;
        totals_.last_tracks.clear();
        for (size_t i = 0; i < track_count_; ++i) {
            track &t = tracks_[i];
            // A cycle that ends without TEARDOWN stops receiving now; TEARDOWN did it already.
            if (state_ != state::teardown) t.check.end_receiving(now);
            if (t.check.counters().longest_stall_us > totals_.streams.longest_stall_us) {
                totals_.stall_track = static_cast<int>(i);
                totals_.stall_media = t.info.media;
            }
            totals_.streams.add(t.check.counters());
            if (!key_sampled && t.info.codec == codec_kind::h264 && t.check.first_key_us() >= 0) {
                totals_.first_key.add(t.check.first_key_us());
                key_sampled = true;
            }
            track_line line;
            line.media = t.info.media;
            line.encoding = t.info.encoding;
            line.clock_rate = t.info.clock_rate;
            line.ssrc = t.check.ssrc();
            rr_block b;
            t.check.report(b);
            line.jitter = b.jitter;
            line.sender_reports = t.sender_reports;
            line.counters = t.check.counters();
            totals_.last_tracks.push_back(std::move(line));
        }
    }
    if (ok)
        ++totals_.cycles;
    else
        ++totals_.failed_cycles;
    close_sockets();
    last_end_ = now;
    track_count_ = 0;
    play_sent_ = -1;
    const bool again = ctx_.opt->loop && !ctx_.stopping && now < window_end_;
    if (!again) {
        state_ = state::done;
        return;
    }
    state_ = state::waiting;
    // A failed cycle waits a little, so that a refusing server is not hammered in a loop.
    start_at_ = ok ? now : now + 100000;
    if (ok) start_cycle(now);
}

void client::add_received(uint64_t &packets, uint64_t &bytes) const {
    packets += totals_.streams.packets;
    bytes += totals_.streams.bytes;
    // The current cycle's counters join the totals when it ends (end_cycle clears play_sent_).
    if (play_sent_ < 0) return;
    for (size_t i = 0; i < track_count_; ++i) {
        packets += tracks_[i].check.counters().packets;
        bytes += tracks_[i].check.counters().bytes;
    }
}

void client::on_timer(int64_t now) {
    switch (state_) {
    case state::done: return;
    case state::waiting:
        if (ctx_.stopping) {
            state_ = state::done;
            return;
        }
        if (now >= start_at_) start_cycle(now);
        return;
    default: break;
    }
    if ((request_pending_ || state_ == state::connecting) && now > reply_deadline_) {
        if (state_ == state::connecting)
            fail(error_kind::timeout, now, "no connection within %.1f s", ctx_.opt->timeout);
        else
            fail(error_kind::timeout, now, "no reply to %s within %.1f s", method_name(static_cast<int>(pending_)),
                 ctx_.opt->timeout);
        return;
    }
    if (state_ != state::playing) return;
    if (now >= next_report_) send_reports(now);
    if (state_ != state::playing) return;
    if (receiving_done(now)) teardown_wanted_ = true;
    if (request_pending_) return;
    if (teardown_wanted_) {
        send_request(method::teardown, now);
    } else if (now >= next_keepalive_) {
        send_request(use_get_parameter_ ? method::get_parameter : method::keepalive_options, now);
        ++totals_.keepalives;
    }
}

bool client::receiving_done(int64_t now) const {
    if (ctx_.stopping || now >= receive_end_) return true;
    if (ctx_.opt->loop && ctx_.opt->hold_until_key) {
        // Until the first key frame of the first H.264 track, or any packet without one.
        bool any_packet = false;
        for (size_t i = 0; i < track_count_; ++i) {
            const track &t = tracks_[i];
            if (t.info.codec == codec_kind::h264) return t.check.first_key_us() >= 0;
            any_packet = any_packet || t.check.counters().packets > 0;
        }
        return any_packet;
    }
    return false;
}

int64_t client::report_interval() {
    // RFC 3550 section 6.3.1: the interval is randomised between 0.5 and 1.5 times its mean,
    // so that many receivers do not report in step.
    const double mean = ctx_.opt->rr_interval * 1e6;
    const double factor = 0.5 + static_cast<double>(ctx_.random() % 10000) / 10000.0;
    return static_cast<int64_t>(mean * factor);
}

void client::on_event(const endpoint &e, uint32_t events, int64_t now) {
    if (e.what == endpoint::kind::control) {
        if (!registered_) return;  // closed earlier in this batch of events
        on_control(events, now);
        return;
    }
    if (e.track >= track_count_) return;
    track &t = tracks_[e.track];
    on_udp(t, e.what == endpoint::kind::rtcp, now);
}

void client::update_interest() {
    if (!registered_) return;
    ctx_.loop->modify(link_->read_fd(), EPOLLIN | (want_write_ ? EPOLLOUT : 0u), &control_ep_);
}

void client::on_control(uint32_t events, int64_t now) {
    const uint64_t gen = generation_;
    if (state_ == state::connecting) {
        if ((events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
        const int err = link_->finish_connect();
        if (err == EINPROGRESS) {
            // A TLS handshake goes on: wait for what it needs (reads are always watched).
            if (link_->wants_write() != want_write_) {
                want_write_ = link_->wants_write();
                update_interest();
            }
            return;
        }
        if (err != 0) {
            fail(error_kind::connect, now, "%s", strerror(err));
            return;
        }
        want_write_ = false;
        update_interest();
        state_ = ctx_.opt->send_options ? state::options : state::describe;
        send_request(ctx_.opt->send_options ? method::options : method::describe, now);
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        flush(now);
        if (gen != generation_) return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    // Bytes a TLS link has decrypted but not handed out yet raise no event: they are read
    // before returning.
    for (int round = 0; round < 8 || link_->pending(); ++round) {
        if (in_len_ == in_capacity) {
            fail(error_kind::bad_reply, now, "message longer than %zu bytes", in_capacity);
            return;
        }
        const ssize_t n = link_->recv(in_.get() + in_len_, in_capacity - in_len_);
        if (n > 0) {
            in_len_ += static_cast<size_t>(n);
            process_input(now);
            if (gen != generation_) return;
            if (static_cast<size_t>(n) < 4096 && !link_->pending()) return;  // drained for now
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        const char *what = n == 0 ? "connection closed by the server" : strerror(errno);
        if (request_pending_)
            fail(error_kind::closed, now, "%s while waiting for the %s reply", what,
                 method_name(static_cast<int>(pending_)));
        else
            fail(error_kind::closed, now, "%s", what);
        return;
    }
}

void client::process_input(int64_t now) {
    const uint64_t gen = generation_;
    size_t off = 0;
    while (off < in_len_) {
        rtsp_message msg;
        interleaved_frame frame;
        size_t used = 0;
        const char *what = "";
        const frame_kind k = next_frame(in_.get() + off, in_len_ - off, msg, frame, used, what);
        if (k == frame_kind::need_more) break;
        if (k == frame_kind::error) {
            fail(error_kind::bad_reply, now, "%s", what);
            return;
        }
        if (k == frame_kind::interleaved)
            on_frame(frame, now);
        else
            on_message(msg, now);
        if (gen != generation_) return;
        off += used;
    }
    if (off > 0) {
        memmove(in_.get(), in_.get() + off, in_len_ - off);
        in_len_ -= off;
    }
}

void client::on_frame(const interleaved_frame &f, int64_t now) {
    for (size_t i = 0; i < track_count_; ++i) {
        track &t = tracks_[i];
        if (f.channel == t.channel_rtp) {
            on_rtp(t, f.data, f.size, now);
            return;
        }
        if (f.channel == t.channel_rtcp) {
            on_rtcp(t, f.data, f.size, now);
            return;
        }
    }
    ++totals_.unknown_channels;
}

void client::on_udp(track &t, bool rtcp, int64_t now) {
    const unique_fd &fd = rtcp ? t.rtcp_fd : t.rtp_fd;
    if (!fd.valid()) return;
    udp_batch &b = *ctx_.udp;
    const uint64_t gen = generation_;
    for (int round = 0; round < 8; ++round) {
        for (unsigned i = 0; i < udp_batch::count; ++i) {
            b.iov[i].iov_base = b.data.get() + i * udp_batch::size;
            b.iov[i].iov_len = udp_batch::size;
            b.msgs[i].msg_hdr = msghdr{};
            b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
            b.msgs[i].msg_hdr.msg_iovlen = 1;
            b.msgs[i].msg_hdr.msg_name = &b.from[i];
            b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
            b.msgs[i].msg_len = 0;
        }
        const int n = recvmmsg(fd.get(), b.msgs.get(), udp_batch::count, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            // Our ports are open to anyone: only what comes from the server's host is its
            // stream. A datagram from elsewhere (a stray, or an attacker who guessed the
            // port) is counted and left out of the checks, which judge the server.
            if (!same_host(b.from[i], ctx_.server)) {
                ++totals_.foreign_datagrams;
                continue;
            }
            const uint8_t *data = b.data.get() + static_cast<size_t>(i) * udp_batch::size;
            if (rtcp)
                on_rtcp(t, data, b.msgs[i].msg_len, now);
            else
                on_rtp(t, data, b.msgs[i].msg_len, now);
            if (gen != generation_) return;
        }
        if (static_cast<unsigned>(n) < udp_batch::count) return;
    }
}

void client::on_rtp(track &t, const uint8_t *data, size_t size, int64_t now) {
    if (play_sent_ < 0) return;  // nothing was asked for yet
    switch (t.check.on_packet(data, size, now)) {
    case rtp_check::verdict::ok: break;
    case rtp_check::verdict::bad_version:
        fail(error_kind::rtp_version, now, "%s packet with version %u", t.info.media.c_str(),
             static_cast<unsigned>(data[0] >> 6));
        break;
    case rtp_check::verdict::malformed:
        fail(error_kind::malformed_rtp, now, "%s packet of %zu bytes", t.info.media.c_str(), size);
        break;
    }
    if (state_ == state::playing && ctx_.opt->hold_until_key && !request_pending_ && receiving_done(now)) {
        teardown_wanted_ = true;
        send_request(method::teardown, now);
    }
}

void client::on_rtcp(track &t, const uint8_t *data, size_t size, int64_t now) {
    rtcp_summary s;
    if (!parse_rtcp(data, size, s)) {
        fail(error_kind::malformed_rtcp, now, "%zu bytes on the %s RTCP channel", size, t.info.media.c_str());
        return;
    }
    if (s.has_sr) {
        t.have_sr = true;
        t.lsr = s.sr_ntp_middle;
        t.lsr_at = now;
        ++t.sender_reports;
        ++totals_.sender_reports;
    }
}

void client::send_reports(int64_t now) {
    next_report_ = now + report_interval();
    uint8_t packet[4 + 512];
    for (size_t i = 0; i < track_count_; ++i) {
        track &t = tracks_[i];
        rr_block b;
        size_t blocks = 0;
        if (t.check.started()) {
            t.check.report(b);
            if (t.have_sr) {
                b.lsr = t.lsr;
                b.dlsr = static_cast<uint32_t>((now - t.lsr_at) * 65536 / second);
            }
            blocks = 1;
        }
        const int len = build_receiver_report(own_ssrc_, &b, blocks, cname_, packet + 4, sizeof packet - 4);
        if (len <= 0) continue;
        if (!interleaved()) {
            if (!t.has_rtcp_dest || !t.rtcp_fd.valid()) continue;
            if (sendto(t.rtcp_fd.get(), packet + 4, static_cast<size_t>(len), 0,
                       reinterpret_cast<const sockaddr *>(&t.rtcp_dest), t.rtcp_dest_len) == len)
                ++totals_.receiver_reports;
        } else {
            if (t.channel_rtcp < 0) continue;
            // "$", the channel, the 16-bit length, then the compound (RFC 2326 section 10.12).
            packet[0] = '$';
            packet[1] = static_cast<uint8_t>(t.channel_rtcp);
            packet[2] = static_cast<uint8_t>(len >> 8);
            packet[3] = static_cast<uint8_t>(len);
            if (queue(packet, static_cast<size_t>(len) + 4)) ++totals_.receiver_reports;
        }
    }
    if (interleaved()) flush(now);
}

bool client::queue(const uint8_t *data, size_t size) {
    if (out_off_ == out_len_) out_off_ = out_len_ = 0;
    if (out_capacity - out_len_ < size && out_off_ > 0) {
        memmove(out_.get(), out_.get() + out_off_, out_len_ - out_off_);
        out_len_ -= out_off_;
        out_off_ = 0;
    }
    if (out_capacity - out_len_ < size) return false;
    memcpy(out_.get() + out_len_, data, size);
    out_len_ += size;
    return true;
}

void client::flush(int64_t now) {
    while (out_off_ < out_len_) {
        const ssize_t n = link_->send(out_.get() + out_off_, out_len_ - out_off_);
        if (n > 0) {
            out_off_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!want_write_) {
                want_write_ = true;
                update_interest();
            }
            return;
        }
        fail(error_kind::closed, now, "send: %s", n < 0 ? strerror(errno) : "nothing written");
        return;
    }
    out_off_ = out_len_ = 0;
    if (want_write_) {
        want_write_ = false;
        update_interest();
    }
}

void client::send_request(method m, int64_t now) {
    const char *name = method_name(static_cast<int>(m));
    const std::string *url = &ctx_.opt->url.request_url;
    if (m == method::setup)
        url = &tracks_[setup_index_].url;
    else if (m == method::play || m == method::teardown || m == method::get_parameter ||
             m == method::keepalive_options)
        url = &play_url_;
    char req[4096];
    int len = snprintf(req, sizeof req, "%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: %s\r\n", name, url->c_str(),
                       ++cseq_, ctx_.opt->user_agent.c_str());
    if (!session_.empty() && m != method::options && m != method::describe) appendf(req, sizeof req, len, "Session: %s\r\n", session_.c_str());
    if (auth_.active() && len > 0 && static_cast<size_t>(len) < sizeof req) {
        const int n = auth_.header(name, *url, req + len, sizeof req - static_cast<size_t>(len));
        if (n > 0) len += n;
    }
    switch (m) {
    case method::describe: appendf(req, sizeof req, len, "%s", "Accept: application/sdp\r\n"); break;
    case method::setup: {
        const track &t = tracks_[setup_index_];
        if (!interleaved())
            appendf(req, sizeof req, len, "Transport: RTP/AVP;unicast;client_port=%u-%u\r\n", static_cast<unsigned>(t.client_port),
                   static_cast<unsigned>(t.client_port + 1));
        else
            appendf(req, sizeof req, len, "Transport: RTP/AVP/TCP;unicast;interleaved=%u-%u\r\n", static_cast<unsigned>(2 * setup_index_),
                   static_cast<unsigned>(2 * setup_index_ + 1));
        break;
    }
    case method::play: appendf(req, sizeof req, len, "%s", "Range: npt=0.000-\r\n"); break;
    default: break;
    }
    appendf(req, sizeof req, len, "%s", "\r\n");
    if (len < 0 || static_cast<size_t>(len) >= sizeof req) {
        fail(error_kind::local, now, "%s request does not fit into %zu bytes", name, sizeof req);
        return;
    }
    if (!queue(reinterpret_cast<const uint8_t *>(req), static_cast<size_t>(len))) {
        fail(error_kind::closed, now, "the server does not read what we send");
        return;
    }
    pending_ = m;
    request_pending_ = true;
    reply_deadline_ = now + seconds_us(ctx_.opt->timeout);
    if (m == method::play) {
        // Arrival times, and so the time to the first key frame, count from here.
        play_sent_ = now;
        for (size_t i = 0; i < track_count_; ++i) tracks_[i].check.set_origin(now);
    }
    if (m == method::teardown) {
        state_ = state::teardown;
        // Receiving ends here: what follows until the reply is no stall of the stream.
        for (size_t i = 0; i < track_count_; ++i) tracks_[i].check.end_receiving(now);
    }
    flush(now);
}

void client::on_message(const rtsp_message &msg, int64_t now) {
    if (!msg.is_reply) {
        // A request of the server (an announcement, or a probe of the client): not ours to
        // act on. It is counted and skipped with its body.
        ++totals_.server_requests;
        return;
    }
    on_reply(msg, now);
}

void client::on_reply(const rtsp_message &msg, int64_t now) {
    const char *name = method_name(static_cast<int>(pending_));
    if (!request_pending_) {
        fail(error_kind::bad_reply, now, "a reply (%d) that answers no request", msg.status);
        return;
    }
    std::string_view cseq;
    if (!msg.header("CSeq", cseq)) {
        fail(error_kind::missing_cseq, now, "%s reply %d without CSeq", name, msg.status);
        return;
    }
    if (cseq != std::to_string(cseq_)) {
        fail(error_kind::missing_cseq, now, "%s reply carries CSeq %.*s, the request %d", name,
             static_cast<int>(cseq.size()), cseq.data(), cseq_);
        return;
    }
    request_pending_ = false;
    if (msg.status == 401) {
        if (!auth_.has_credentials()) {
            fail(error_kind::auth, now, "%s answered 401 and the URL has no user and password", name);
            return;
        }
        if (auth_retried_) {
            fail(error_kind::auth, now, "%s: credentials refused (401)", name);
            return;
        }
        auth_challenge best, c;
        msg.each_header("WWW-Authenticate", [&](std::string_view v) {
            if (parse_challenge(v, c) && better_challenge(c, best)) best = c;
        });
        if (best.kind == auth_challenge::scheme::none) {
            fail(error_kind::auth, now, "%s answered 401 without a Basic or Digest challenge", name);
            return;
        }
        char cnonce[17];
        snprintf(cnonce, sizeof cnonce, "%08x%08x", ctx_.random(), ctx_.random());
        auth_.challenge(best, cnonce);
        auth_retried_ = true;
        send_request(pending_, now);
        return;
    }
    auth_retried_ = false;

    if (pending_ == method::get_parameter && !is_success(msg.status)) {
        // The server listed GET_PARAMETER but does not take it as a keep-alive.
        use_get_parameter_ = false;
        after_playing_reply(now);
        return;
    }
    if (!is_success(msg.status)) {
        fail(error_kind::bad_reply, now, "%s answered %d %.*s", name, msg.status, static_cast<int>(msg.reason.size()),
             msg.reason.data());
        return;
    }
    switch (pending_) {
    case method::options: {
        std::string_view pub;
        use_get_parameter_ = msg.header("Public", pub) && list_has_token(pub, "GET_PARAMETER");
        state_ = state::describe;
        send_request(method::describe, now);
        return;
    }
    case method::describe:
        if (describe_reply(msg, now)) {
            state_ = state::setup;
            send_request(method::setup, now);
        }
        return;
    case method::setup:
        if (!setup_reply(msg, now)) return;
        if (++setup_index_ < track_count_) {
            send_request(method::setup, now);
        } else {
            state_ = state::play;
            send_request(method::play, now);
        }
        return;
    case method::play: play_reply(now); return;
    case method::get_parameter:
    case method::keepalive_options: after_playing_reply(now); return;
    case method::teardown: end_cycle(!cycle_failed_, now); return;
    }
}

bool client::describe_reply(const rtsp_message &msg, int64_t now) {
    sdp_description sdp;
    std::string error;
    if (msg.body.empty()) {
        fail(error_kind::bad_sdp, now, "DESCRIBE reply without a body");
        return false;
    }
    if (!parse_sdp(msg.body, sdp, error)) {
        fail(error_kind::bad_sdp, now, "%s", error.c_str());
        return false;
    }
    if (sdp.tracks.empty()) {
        fail(error_kind::bad_sdp, now, "the description has no media section");
        return false;
    }
    if (sdp.tracks.size() > max_tracks) {
        fail(error_kind::bad_sdp, now, "%zu media sections; at most %zu are handled", sdp.tracks.size(), max_tracks);
        return false;
    }
    std::string_view base;
    if (!msg.header("Content-Base", base) && !msg.header("Content-Location", base))
        base = ctx_.opt->url.request_url;
    base_url_ = std::string(base);
    play_url_ = resolve_control(base_url_, sdp.session_control);
    track_count_ = sdp.tracks.size();
    for (size_t i = 0; i < track_count_; ++i) {
        track &t = tracks_[i];
        t.info = sdp.tracks[i];
        t.url = resolve_control(base_url_, t.info.control);
        t.has_rtcp_dest = false;
        t.channel_rtp = t.channel_rtcp = -1;
        t.have_sr = false;
        t.sender_reports = 0;
        t.check.reset(t.info.codec, t.info.is_video(), t.info.clock_rate, now);
        if (!interleaved() &&
            !ctx_.ports->open(ctx_.server.ss_family, t.rtp_fd, t.rtcp_fd, t.client_port)) {
            fail(error_kind::local, now, "no UDP port pair could be bound: %s", strerror(errno));
            return false;
        }
        if (!interleaved() &&
            (!ctx_.loop->add(t.rtp_fd.get(), EPOLLIN, &t.rtp_ep) || !ctx_.loop->add(t.rtcp_fd.get(), EPOLLIN, &t.rtcp_ep))) {
            fail(error_kind::local, now, "epoll: %s", strerror(errno));
            return false;
        }
    }
    return true;
}

bool client::setup_reply(const rtsp_message &msg, int64_t now) {
    track &t = tracks_[setup_index_];
    std::string_view value;
    session_header session;
    if (!msg.header("Session", value) || !parse_session(value, session)) {
        fail(error_kind::missing_session, now, "SETUP of %s answered without a Session header", t.url.c_str());
        return false;
    }
    if (session_.empty()) {
        session_ = std::string(session.id);
        session_timeout_ = session.timeout;
    }
    transport_reply tr;
    if (!msg.header("Transport", value) || !parse_transport(value, tr)) {
        fail(error_kind::missing_transport, now, "SETUP of %s answered without a usable Transport header",
             t.url.c_str());
        return false;
    }
    if (tr.interleaved_tcp != interleaved()) {
        fail(error_kind::missing_transport, now, "SETUP of %s asked for %s and got Transport: %.*s", t.url.c_str(),
             transport_name(transport_), static_cast<int>(value.size()), value.data());
        return false;
    }
    if (tr.has_ssrc) t.check.expect_ssrc(tr.ssrc);
    if (interleaved()) {
        t.channel_rtp = tr.channel_rtp >= 0 ? tr.channel_rtp : static_cast<int>(2 * setup_index_);
        t.channel_rtcp = tr.channel_rtp >= 0 ? tr.channel_rtcp : static_cast<int>(2 * setup_index_ + 1);
    } else if (tr.server_rtcp > 0) {
        // Reports go to the server's RTCP port on the address we connected to.
        t.rtcp_dest = ctx_.server;
        t.rtcp_dest_len = ctx_.server_len;
        set_port(t.rtcp_dest, static_cast<uint16_t>(tr.server_rtcp));
        t.has_rtcp_dest = true;
    }
    if (!interleaved() && tr.server_rtp > 0 && t.rtp_fd.valid()) {
        // As ffmpeg does after a UDP SETUP: one 12-byte RTP packet (payload type 0, SSRC 0)
        // from the RTP port to the server's, which opens the path through address translation
        // and shows the server the port the media must go to.
        static const uint8_t punch[12] = {0x80, 0x00};
        sockaddr_storage to = ctx_.server;
        set_port(to, static_cast<uint16_t>(tr.server_rtp));
        (void)!sendto(t.rtp_fd.get(), punch, sizeof punch, 0, reinterpret_cast<const sockaddr *>(&to), ctx_.server_len);
    }
    return true;
}

void client::play_reply(int64_t now) {
    state_ = state::playing;
    totals_.setup_time.add(now - cycle_start_);
    if (ctx_.opt->loop) {
        const int64_t hold = ctx_.opt->hold_until_key ? seconds_us(ctx_.opt->timeout) : seconds_us(ctx_.opt->hold);
        receive_end_ = std::min(window_end_, now + hold);
    } else {
        receive_end_ = now + seconds_us(ctx_.opt->duration);
    }
    next_report_ = now + report_interval();
    const double keepalive = keepalive_interval();
    next_keepalive_ = now + seconds_us(keepalive);
    on_timer(now);
}

// The --keepalive interval, but at most half the session's time-out when the server
// announced one, so that the session never ends for want of a request.
double client::keepalive_interval() const {
    if (session_timeout_ <= 0) return ctx_.opt->keepalive;
    return std::min(ctx_.opt->keepalive, std::max(1.0, session_timeout_ / 2.0));
}

void client::after_playing_reply(int64_t now) {
    state_ = state::playing;
    const double keepalive = keepalive_interval();
    next_keepalive_ = now + seconds_us(keepalive);
    on_timer(now);
}

}  // namespace zmr::load
