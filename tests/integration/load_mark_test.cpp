// The load client's mark lines (SIGUSR1) against the library serving the bundled clip: a
// mark taken while the clients play counts the packets of the cycles in progress, marks never
// go back, and the last one stays within the summary's totals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/clip_fixture.h"

extern char **environ;

namespace zmr_test {
namespace {

struct mark {
    long long packets = 0, bytes = 0;
};

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
#ifndef ZMR_LOAD_BINARY
        GTEST_SKIP() << "built without the load client";
#else
        binary_ = ZMR_LOAD_BINARY;
#endif
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/video"));
        char path[] = "/tmp/zmr_load_mark_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        output_path_ = path;
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!output_path_.empty()) unlink(output_path_.c_str());
        clip_fixture::TearDown();
    }

    // Starts the load client with standard output and error into the output file.
    void spawn(const std::vector<std::string> &argv) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(), O_WRONLY | O_TRUNC, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The exit status once the client has ended within `timeout`; -1 otherwise.
    int wait_exit(std::chrono::milliseconds timeout) {
        int status = 0;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string binary_;
    std::string output_path_;
    pid_t pid_ = -1;
};

TEST_F(LoadMarks, MarksCountPlayingCyclesAndStayWithinTheTotals) {
    spawn({binary_, "-n", "2", "-t", "udp:1,tcp:1", "-d", "4",
           "rtsp://127.0.0.1:" + std::to_string(port) + "/video"});
    // Both sessions set up: the client's signal handler is in place long before.
    ASSERT_TRUE(wait_until([&] { return registered_sessions() >= 2; }, 10s));

    // One signal at a time, each once the previous one is answered, until a mark shows
    // packets: no cycle has ended yet, so they are the cycles in progress.
    size_t sent = 0;
    const bool counted = wait_until(
        [&] {
            const std::vector<mark> m = marks_of(read_all(output_path_));
            if (!m.empty() && m.back().packets > 0) return true;
            if (m.size() == sent) {
                kill(pid_, SIGUSR1);
                ++sent;
            }
            return false;
        },
        3s);
    ASSERT_TRUE(counted) << read_all(output_path_);
    kill(pid_, SIGUSR1);
    ++sent;

    ASSERT_EQ(wait_exit(20s), 0) << read_all(output_path_);
    const std::string output = read_all(output_path_);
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
