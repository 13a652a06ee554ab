// The load client's mark lines (SIGUSR1) against the library serving the bundled clip: a
// mark taken while the clients play counts the packets of the cycles in progress, marks never
// go back, and the last one stays within the summary's totals.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/clip_fixture.h"
#include "support/load_client.h"
#include "support/process.h"

namespace zmr_test {
namespace {

struct mark {
    long long packets = 0, bytes = 0;
};

// The complete mark lines of the output, in order.
std::vector<mark> marks_of(const std::string &output) {
    std::vector<mark> out;
    const std::regex pattern("mark: [0-9.]+ s, packets ([0-9]+), bytes ([0-9]+)");
    std::istringstream in(output);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (!in.eof() && std::regex_match(line, m, pattern))
            out.push_back({std::stoll(m[1].str()), std::stoll(m[2].str())});
    return out;
}

class LoadMarks : public clip_fixture {
protected:
    void SetUp() override {
        binary_ = load_client_binary();
        if (binary_.empty()) GTEST_SKIP() << "built without the load client";
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/video"));
    }
    // A client still running (a failed test) goes before the library stops.
    void TearDown() override {
        load_.stop(5);
        clip_fixture::TearDown();
    }

    std::string binary_;
    background_process load_;
};

TEST_F(LoadMarks, MarksCountPlayingCyclesAndStayWithinTheTotals) {
    ASSERT_TRUE(load_.start({binary_, "-n", "2", "-t", "udp:1,tcp:1", "-d", "4",
                             "rtsp://127.0.0.1:" + std::to_string(port) + "/video"}));
    // Both sessions set up: the client's signal handler is in place long before.
    ASSERT_TRUE(wait_until([&] { return registered_sessions() >= 2; }, 10s));

    // One signal at a time, each once the previous one is answered, until a mark shows
    // packets: no cycle has ended yet, so they are the cycles in progress.
    size_t sent = 0;
    const bool counted = wait_until(
        [&] {
            const std::vector<mark> m = marks_of(load_.output());
            if (!m.empty() && m.back().packets > 0) return true;
            if (m.size() == sent) {
                load_.signal(SIGUSR1);
                ++sent;
            }
            return false;
        },
        3s);
    ASSERT_TRUE(counted) << load_.output();
    load_.signal(SIGUSR1);
    ++sent;

    ASSERT_EQ(load_.wait_exit(20s), 0) << load_.output();
    const std::string output = load_.output();
    const std::vector<mark> m = marks_of(output);
    ASSERT_EQ(m.size(), sent) << output;
    for (size_t i = 1; i < m.size(); ++i) {
        EXPECT_GE(m[i].packets, m[i - 1].packets) << output;
        EXPECT_GE(m[i].bytes, m[i - 1].bytes) << output;
    }
    // Every packet has its 12-byte RTP header at least.
    EXPECT_GE(m.back().bytes, m.back().packets * 12) << output;
    EXPECT_NE(output.find("cycles:            2 completed, 0 failed"), std::string::npos) << output;
    std::smatch total;
    ASSERT_TRUE(std::regex_search(output, total, std::regex("\n  packets:\\s+([0-9]+)"))) << output;
    EXPECT_LE(m.back().packets, std::stoll(total[1].str())) << output;
    EXPECT_GT(m.back().packets, 0) << output;
}

}  // namespace
}  // namespace zmr_test
