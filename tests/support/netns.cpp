// Two network namespaces joined by a veth pair, made and removed with `ip`.
#include "support/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "support/net.h"
#include "support/process.h"

namespace zmr_test {
namespace {

constexpr int ip_timeout_seconds = 10;
constexpr const char *ns_prefix = "zmr-mc";

// Pairs made by this process so far; numbers the names and the address block.
std::atomic<unsigned int> pairs_made{0};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string joined(const std::vector<std::string> &args) {
    std::string out = "ip";
    for (const std::string &a : args) out += " " + a;
    return out;
}

// Removes namespaces "zmr-mc<pid>-..." whose process is gone: a test process killed at its
// time-out cannot run its destructors, and its namespaces would stay for good otherwise.
void remove_stale_namespaces() {
    const process_result list = run_process({"ip", "netns", "list"}, ip_timeout_seconds);
    if (list.exit_code != 0) return;
    std::istringstream lines(list.output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(ns_prefix, 0) != 0) continue;
        const std::string rest = name.substr(std::string(ns_prefix).size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos) continue;
        const std::string digits = rest.substr(0, dash);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        run_process({"ip", "netns", "del", name}, ip_timeout_seconds);
    }
}

}  // namespace

std::string netns_pair::unavailable_reason() {
    if (geteuid() != 0) return "needs root to create network namespaces";
    if (!have_program("ip")) return "the ip program (iproute2) is not installed";
    const process_result list = run_process({"ip", "netns", "list"}, ip_timeout_seconds);
    if (list.exit_code != 0) return "ip netns is unavailable: " + trimmed(list.output);
    return "";
}

netns_pair::netns_pair() {
    remove_stale_namespaces();
    const unsigned int n = pairs_made.fetch_add(1);
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(n);
    // Interface names have at most 15 characters: "zv" + pid (at most 7 digits) + "n" + n + side.
    const std::string veth_tag = "zv" + std::to_string(getpid()) + "n" + std::to_string(n % 1000);
    const std::string subnet = "169.254." + std::to_string(1 + n % 254) + ".";
    a_ = side{ns_prefix + tag + "a", veth_tag + "a", subnet + "1", -1};
    b_ = side{ns_prefix + tag + "b", veth_tag + "b", subnet + "2", -1};

    made_a_ = ip({"netns", "add", a_.ns});
    made_b_ = made_a_ && ip({"netns", "add", b_.ns});
    // Both ends are created inside their namespaces: the pair never shows in the host's.
    const bool ok = made_b_ &&
                    ip({"link", "add", a_.veth, "netns", a_.ns, "type", "veth", "peer", "name", b_.veth, "netns",
                        b_.ns}) &&
                    configure(a_) && configure(b_) && link_up(a_) && link_up(b_);
    if (ok) {
        a_.fd = open(("/run/netns/" + a_.ns).c_str(), O_RDONLY | O_CLOEXEC);
        b_.fd = open(("/run/netns/" + b_.ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (a_.fd < 0 || b_.fd < 0) error_ = "cannot open /run/netns/" + (a_.fd < 0 ? a_.ns : b_.ns);
    }
    if (!this->ok()) remove();
}

netns_pair::~netns_pair() { remove(); }

bool netns_pair::ip(const std::vector<std::string> &args) {
    const process_result r = run_process([&] {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }(), ip_timeout_seconds);
    if (r.exit_code == 0) return true;
    if (error_.empty()) error_ = joined(args) + " failed (" + std::to_string(r.exit_code) + "): " + trimmed(r.output);
    return false;
}

bool netns_pair::configure(const side &s) {
    return ip({"-n", s.ns, "link", "set", "lo", "up"}) &&
           ip({"-n", s.ns, "addr", "add", s.address + "/24", "dev", s.veth}) &&
           ip({"-n", s.ns, "link", "set", s.veth, "up"}) &&
           ip({"-n", s.ns, "route", "add", "224.0.0.0/4", "dev", s.veth});
}

// The veth carries traffic once both ends are up; the carrier is reported as LOWER_UP.
bool netns_pair::link_up(const side &s) {
    process_result last;
    const bool up = wait_until(
        [&] {
            last = run_process({"ip", "-n", s.ns, "-o", "link", "show", "dev", s.veth}, ip_timeout_seconds);
            return last.exit_code == 0 && last.output.find("LOWER_UP") != std::string::npos;
        },
        5s);
    if (!up && error_.empty()) error_ = s.veth + " in " + s.ns + " did not come up: " + trimmed(last.output);
    return up;
}

void netns_pair::remove() {
    for (side *s : {&a_, &b_}) {
        if (s->fd >= 0) close(s->fd);
        s->fd = -1;
    }
    // Deleting a namespace removes its veth end, and with it the peer. A namespace that some
    // socket or thread still uses lives on unnamed until they are gone.
    for (auto [made, s] : {std::pair{&made_a_, &a_}, std::pair{&made_b_, &b_}}) {
        if (!*made) continue;
        const process_result r = run_process({"ip", "netns", "del", s->ns}, ip_timeout_seconds);
        if (r.exit_code != 0) ADD_FAILURE() << "network namespace " << s->ns << " not removed: " << trimmed(r.output);
        *made = false;
    }
}

std::thread netns_thread(int ns_fd, std::function<void(bool entered)> fn) {
    return std::thread([ns_fd, fn = std::move(fn)] { fn(ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) == 0); });
}

bool run_in_netns(int ns_fd, const std::function<void()> &fn) {
    bool entered = false;
    std::thread t = netns_thread(ns_fd, [&](bool in) {
        entered = in;
        if (in) fn();
    });
    t.join();
    return entered;
}

}  // namespace zmr_test
