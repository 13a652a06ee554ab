// zmr_load: many RTSP clients on one thread against one rtsp:// URL, with checks of the
// streams they receive. See README.md next to this file, or --help.
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "client.h"
#include "net.h"
#include "options.h"
#include "report.h"

namespace zmr::load {
namespace {

// Runs a whole load test: it parses the options, resolves the server once, creates the clients and
// drives them from one epoll loop until each reports done, then folds their totals into a summary
// and an exit status. The signal handlers only bump counters, apart from the immediate exit on a
// second stop signal; the loop compares those counters on each turn, so printing and the switch to
// stopping happen outside signal context. The clients reach the shared loop, ports and buffers
// through one run_context on run's stack.
volatile sig_atomic_t stop_signals = 0;
// SIGUSR1 asks for a mark line; the loop prints one for each signal it has not yet answered.
volatile sig_atomic_t mark_signals = 0;

void on_mark_signal(int) { mark_signals = mark_signals + 1; }

// The packets and bytes received so far by all clients, on one line that a script reads to
// count what arrived between two marks.
void print_mark(const std::vector<std::unique_ptr<client>> &clients, int64_t start, int64_t now) {
    uint64_t packets = 0, bytes = 0;
    for (const auto &c : clients) c->add_received(packets, bytes);
    printf("mark: %.3f s, packets %llu, bytes %llu\n", static_cast<double>(now - start) / 1e6,
           static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes));
    // A pipe or file makes stdout fully buffered, so without the flush a script would wait for its
    // mark line.
    fflush(stdout);
}

void on_signal(int) {
    // The first signal ends the clients' cycles with TEARDOWN; a second one leaves at once.
    if (++stop_signals > 1) _exit(130);
}

bool resolve(const rtsp_url &url, sockaddr_storage &out, socklen_t &len, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    char port[8];
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(url.port));
    const int rc = getaddrinfo(url.host.c_str(), port, &hints, &list);
    if (rc != 0 || list == nullptr) {
        error = std::string("cannot resolve ") + url.host + ": " + gai_strerror(rc);
        return false;
    }
    // Only the first address of the list is kept, and every client uses it; later ones are not
    // tried. The copy must precede freeaddrinfo.
    memcpy(&out, list->ai_addr, list->ai_addrlen);
    len = list->ai_addrlen;
    freeaddrinfo(list);
    return true;
}

int run(int argc, char **argv) {
    options opt;
    std::string error;
    switch (parse_options(argc, argv, opt, error)) {
    case parse_result::help: print_help(stdout); return 0;
    case parse_result::error:
        fprintf(stderr, "zmr_load: %s\nTry 'zmr_load --help'.\n", error.c_str());
        return 2;
    case parse_result::run: break;
    }

    // Every UDP client needs two descriptors per track and every client one connection.
    const uint64_t limit = raise_descriptor_limit();
    // Five per client covers two UDP tracks and the connection: 100 clients give 532. Falling
    // short only warns, since the run may still fit.
    const uint64_t needed = static_cast<uint64_t>(opt.clients) * 5 + 32;
    if (limit < needed)
        fprintf(stderr, "zmr_load: warning: %llu open descriptors allowed, about %llu needed\n",
                static_cast<unsigned long long>(limit), static_cast<unsigned long long>(needed));

    run_context ctx;
    ctx.opt = &opt;
    if (!resolve(opt.url, ctx.server, ctx.server_len, error)) {
        fprintf(stderr, "zmr_load: %s\n", error.c_str());
        return 2;
    }
    event_loop loop;
    if (!loop.ok()) {
        fprintf(stderr, "zmr_load: epoll: %s\n", strerror(errno));
        return 2;
    }
    port_pairs ports;
    udp_batch udp;
    ctx.loop = &loop;
    ctx.ports = &ports;
    ctx.udp = &udp;
    // The final OR keeps the state non-zero; a xorshift generator seeded with zero would return
    // zero forever.
    ctx.random_state = (static_cast<uint32_t>(now_us()) ^ (static_cast<uint32_t>(getpid()) << 16)) | 1u;

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction mark{};
    mark.sa_handler = on_mark_signal;
    sigaction(SIGUSR1, &mark, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Declared after the loop, ports and buffers, so the clients are destroyed before what they
    // point to. They are held by pointer because a client cannot be copied and endpoints refer
    // back to their owner.
    std::vector<std::unique_ptr<client>> clients;
    clients.reserve(opt.clients);
    const int64_t start = now_us();
    for (unsigned int i = 0; i < opt.clients; ++i) {
        clients.push_back(std::make_unique<client>(i + 1, opt.transports[i], ctx));
        // Spreads the starts evenly: 4 clients with a ramp of 2 s start at 0, 0.5, 1 and 1.5 s.
        const int64_t offset = static_cast<int64_t>(opt.ramp * 1e6 * i / opt.clients);
        clients.back()->schedule(start + offset);
    }

    // One pass over every client's timers each tick; sockets are served as they are ready.
    constexpr int64_t tick_us = 10000;
    std::vector<epoll_event> events(512);
    int64_t next_tick = start;
    sig_atomic_t marks_printed = 0;
    for (;;) {
        int64_t now = now_us();
        if (stop_signals > 0) ctx.stopping = true;
        if (mark_signals != marks_printed) {
            // Signals that came since the last turn share one line. The count is taken before
            // printing, so a signal during the print gets a line on the next turn.
            marks_printed = mark_signals;
            print_mark(clients, start, now);
        }
        if (now >= next_tick) {
            bool all_done = true;
            for (auto &c : clients) {
                // Called before the done test is combined, so one unfinished client does not keep
                // the later ones from their timers.
                c->on_timer(now);
                all_done = all_done && c->done();
            }
            if (all_done) break;
            next_tick = now + tick_us;
        }
        // Rounds up: 400 us left would otherwise become a wait of 0 and spin until the tick. Here
        // now is below next_tick, so the wait is at least 1 ms and never the negative value that
        // blocks forever.
        const int wait_ms = static_cast<int>((next_tick - now + 999) / 1000);
        const int n = epoll_wait(loop.fd(), events.data(), static_cast<int>(events.size()), wait_ms);
        if (n < 0) {
            // A handler ran during the wait; going round again rereads both signal counters.
            if (errno == EINTR) continue;
            fprintf(stderr, "zmr_load: epoll_wait: %s\n", strerror(errno));
            return 2;
        }
        now = now_us();
        for (int i = 0; i < n; ++i) {
            const endpoint *e = static_cast<const endpoint *>(events[i].data.ptr);
            e->owner->on_event(*e, events[i].events, now);
        }
    }

    run_summary summary;
    summary.url = opt.url.request_url;
    summary.clients = opt.clients;
    summary.loop = opt.loop;
    int64_t first = -1, last = -1;
    for (auto &c : clients) {
        const client_totals &t = c->totals();
        if (opt.verbose) print_client(stdout, c->id(), c->transport(), t);
        summary.note_stall(c->id(), c->transport(), t);
        summary.total.add(t);
        (c->transport() == transport_kind::udp   ? summary.udp_clients
         : c->transport() == transport_kind::tcp ? summary.tcp_clients
                                                 : summary.http_clients)++;
        if (t.error_count() > 0) ++summary.clients_failed;
        if (c->first_start() >= 0 && (first < 0 || c->first_start() < first)) first = c->first_start();
        if (c->last_end() > last) last = c->last_end();
    }
    // Wall time from the earliest start to the latest end, not a sum over clients; -1 marks a
    // client that has no such time yet.
    summary.elapsed = first >= 0 && last > first ? static_cast<double>(last - first) / 1e6 : 0.0;
    print_summary(stdout, summary);
    fflush(stdout);

    // The order sets the priority: errors (1) hide a run without cycles (2), which hides stream
    // faults and stalls (3). A negative max_stall turns the last check off.
    if (summary.total.error_count() > 0) return 1;
    if (summary.total.cycles == 0) return 2;
    if (opt.strict && summary.total.streams.faults() > 0) return 3;
    if (opt.max_stall >= 0 && static_cast<double>(summary.total.streams.longest_stall_us) > opt.max_stall * 1e6) {
        fprintf(stderr, "zmr_load: longest stall %.1f ms exceeds --max-stall %.1f ms\n",
                static_cast<double>(summary.total.streams.longest_stall_us) / 1000.0, opt.max_stall * 1000.0);
        return 3;
    }
    return 0;
}

}  // namespace
}  // namespace zmr::load

int main(int argc, char **argv) {
    try {
        return zmr::load::run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "zmr_load: %s\n", e.what());
        return 2;
    }
}
