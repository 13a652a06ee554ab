// The sample camera's --stats line against the load client's own report: while 50 clients
// play over UDP and TCP the camera counts all 50, the packets it reports sent agree with
// those the clients received, and nobody reports loss.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/load_summary.h"
#include "support/net.h"
#include "support/process.h"

namespace zmr_test {
namespace {

// One parsed --stats report. stats_lines() turns the camera's output into a list of these in print
// order; the test then checks the client counts and loss over the whole list, but the packet total
// only in the last entry.
struct stats_line {
    unsigned long clients;
    unsigned long playing;
    unsigned long long packets;
    // Signed because the pattern accepts a minus sign, so a negative loss count is parsed as such
    // and then fails the comparison with 0.
    long long lost;
};

std::vector<stats_line> stats_lines(const std::string &output) {
    static const std::regex line(
        "stats: clients ([0-9]+), playing ([0-9]+), [0-9]+ kbit/s, packets ([0-9]+), lost (-?[0-9]+), fraction lost "
        "[0-9]+/256, rtt [0-9.]+ ms[^\n]*\n");
    std::vector<stats_line> out;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoull((*it)[3]), std::stoll((*it)[4])});
    return out;
}

TEST(CameraStats, AgreeWithTheLoadClientsReport) {
#if !defined(ZMR_CAMERA_BINARY) || !defined(ZMR_LOAD_BINARY)
    GTEST_SKIP() << "built without the sample camera or the load client";
#else
    const std::string port = std::to_string(free_tcp_port());
    background_process camera;
    // The 50 load clients all come from this host and set up at once: the camera lifts its cap
    // on connections without a stream per address, as a host that is load-tested from one
    // machine does.
    setenv("ZMR_RTSP_IDLE_PER_ADDRESS", "0", 1);
    const bool started = camera.start({ZMR_CAMERA_BINARY, "--port", port, "--http-port", "0", "--max-clients", "64",
                                       "--stats-interval", "1"});
    unsetenv("ZMR_RTSP_IDLE_PER_ADDRESS");
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_until([&] { return camera.output().find("Press Ctrl-C") != std::string::npos; }, 15s))
        << camera.output();

    const process_result load = run_process(
        {ZMR_LOAD_BINARY, "--clients", "50", "--transport", "udp:1,tcp:1", "--duration", "4",
         "rtsp://127.0.0.1:" + port + "/video"},
        60);
    EXPECT_EQ(load.exit_code, 0) << load.output;
    // Two more lines: the second counts everything the camera sent until the clients left.
    const size_t lines_at_end = stats_lines(camera.output()).size();
    EXPECT_TRUE(wait_until([&] { return stats_lines(camera.output()).size() >= lines_at_end + 2; }, 10s));
    EXPECT_EQ(camera.stop(15), 0);
    const std::string output = camera.output();

    const std::vector<stats_line> lines = stats_lines(output);
    ASSERT_GE(lines.size(), 3u) << output;
    unsigned long most_clients = 0;
    bool all_playing = false;
    for (const stats_line &l : lines) {
        if (l.clients > most_clients) most_clients = l.clients;
        all_playing = all_playing || (l.clients == 50 && l.playing == 50);
        EXPECT_EQ(l.lost, 0);
    }
    EXPECT_EQ(most_clients, 50u);
    EXPECT_TRUE(all_playing) << output;
    EXPECT_EQ(lines.back().clients, 0u);

    const long long received = static_cast<long long>(summary_value(load.output, "packets"));
    EXPECT_EQ(summary_value(load.output, "lost"), 0) << load.output;
    ASSERT_GT(received, 50 * 100) << load.output;
    const long long sent = static_cast<long long>(lines.back().packets);
    EXPECT_LE(std::llabs(sent - received), received / 100) << "camera sent " << sent << ", clients received " << received;
#endif
}

}  // namespace
}  // namespace zmr_test
