// Runs a third-party program for a test.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

// Starts child programs through one spawn helper and collects their output in two ways.
// run_process reads a pipe until end of file or the deadline and then reaps the child, while
// background_process sends the output to a temporary file so the child can run beside the test. In
// background_process, pid_ is the shared state: start sets it, and stop and wait_exit reset it to
// -1 once the child is reaped, which turns later signals and waits into no-ops.
extern char **environ;

namespace zmr_test {
namespace {

// Starts argv[0] (searched in PATH) with standard output and error on `out` and standard input
// from /dev/null. The child's pid, or -1 when it could not be started.
pid_t spawn(const std::vector<std::string> &argv, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 stay open across exec even when `out` itself is close-on-exec, as
    // the pipe ends of run_process are.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    // The pointers refer to the strings in argv, which outlive the call. argv needs at least one
    // element, because args[0] is the program to look up.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

process_result run_process(const std::vector<std::string> &argv, int timeout_seconds) {
    process_result result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = spawn(argv, pipe_fds[1]);
    // The parent must drop its write end, or the read below would never see end of file and a
    // finished child would seem to run until the time-out.
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool killed = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the remaining time is
        // worked out again and the kill is decided.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed at the deadline keeps exit_code -1, yet the output read up to then is still
    // returned.
    if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

background_process::~background_process() {
    stop(5);
    if (!output_path_.empty()) unlink(output_path_.c_str());
}

// A process still running from an earlier start is stopped first and its output file removed, so
// one object can be used for several runs.
bool background_process::start(const std::vector<std::string> &argv) {
    stop(5);
    if (!output_path_.empty()) unlink(output_path_.c_str());
    char path[] = "/tmp/zmr_test_output.XXXXXX";
    const int out = mkstemp(path);
    if (out < 0) return false;
    // Stored before the spawn, so that the destructor removes the file even when the program
    // cannot be started.
    output_path_ = path;
    const pid_t pid = spawn(argv, out);
    close(out);
    if (pid < 0) return false;
    pid_ = pid;
    return true;
}

// Opens the file afresh on each call and so reads from the beginning, without moving the offset
// the child writes at.
std::string background_process::output() const {
    std::string text;
    const int fd = output_path_.empty() ? -1 : open(output_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The pid_ check matters because kill with -1 would address every process the caller may signal.
bool background_process::signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

int background_process::stop(int timeout_seconds) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    pid_t done = 0;
    // waitpid with WNOHANG gives 0 while the child runs and reaps it once it has ended. The child
    // is looked at before the clock, so a zero time-out still notices one that has already ended.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 20);  // a short pause between looks at the child
    }
    bool killed = false;
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        killed = true;
    }
    // The child is reaped by now and the system may reuse its number, so it must not be signalled
    // again.
    pid_ = -1;
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int background_process::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 20);  // a short pause between looks at the child
    }
    // pid_ is kept here, so a later stop or wait_exit can still end or reap the child.
    if (done == 0) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits PATH at its colons: "/usr/bin::/bin" gives "/usr/bin", an empty entry that is skipped,
// and "/bin". A trailing colon likewise adds only an empty entry.
bool have_program(const std::string &program) {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

temp_file::temp_file(const std::string &suffix) {
    std::string pattern = "/tmp/zmr-test-XXXXXX" + suffix;
    // mkstemps replaces the six X's in place and needs the suffix length to find them, 5 for
    // ".h264". pattern therefore holds the real name only after the call.
    const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd >= 0) {
        close(fd);
        path_ = pattern;
    }
}

temp_file::~temp_file() {
    if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace zmr_test
