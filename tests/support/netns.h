// Two network namespaces joined by a veth pair, for multicast tests: a sender that does not
// loop its multicast back reaches only receivers in the other namespace. Threads are put into
// a namespace with setns, which works per thread; threads they create inherit it.
#ifndef ZMR_TESTS_SUPPORT_NETNS_H
#define ZMR_TESTS_SUPPORT_NETNS_H

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zmr_test {

// Namespaces "zmr-mc<pid>-<n>a" and "...b" (unique per process and object), with a veth end
// in each carrying a link-local address 169.254.<n>.1/24 (side a) and .2/24 (side b), `lo` up
// in both, and the route 224.0.0.0/4 on the veth in both, so that multicast leaves by the veth
// and never by a real interface. The destructor removes both namespaces (and with them the
// veth pair). Namespaces that an earlier, killed test process of ours left behind are removed
// on construction. All `ip` commands run from the constructing thread's namespace.
class netns_pair {
public:
    struct side {
        std::string ns;       // namespace name
        std::string veth;     // this side's end of the veth pair
        std::string address;  // its IPv4 address, without prefix length
        int fd = -1;          // the open namespace, for setns
    };

    // Why the pair cannot be made on this machine, or "" when it can: not root, no `ip`
    // program, or `ip netns` refused.
    static std::string unavailable_reason();

    netns_pair();
    ~netns_pair();
    netns_pair(const netns_pair &) = delete;
    netns_pair &operator=(const netns_pair &) = delete;

    // True when both namespaces, the veth pair, addresses and routes are set up and the link
    // is up; else error() tells which step failed and what `ip` said.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    const side &a() const { return a_; }
    const side &b() const { return b_; }

private:
    bool ip(const std::vector<std::string> &args);
    bool configure(const side &s);
    bool link_up(const side &s);
    void remove();

    side a_;
    side b_;
    bool made_a_ = false;
    bool made_b_ = false;
    std::string error_;
};

// Starts a std::thread that first enters the network namespace open at ns_fd
// (setns(ns_fd, CLONE_NEWNET)) and then calls fn(true); fn(false) when it could not enter.
std::thread netns_thread(int ns_fd, std::function<void(bool entered)> fn);

// Runs fn on a thread inside the namespace open at ns_fd and waits for it to end. False, with
// fn not run, when the thread could not enter the namespace. Sockets fn creates stay in that
// namespace whichever thread uses them later, and threads fn starts run inside it.
bool run_in_netns(int ns_fd, const std::function<void()> &fn);

}  // namespace zmr_test

#endif
