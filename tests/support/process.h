// Runs a third-party program for a test: with a time bound, its standard output and error
// collected into one text.
#ifndef ZMR_TESTS_SUPPORT_PROCESS_H
#define ZMR_TESTS_SUPPORT_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace zmr_test {

struct process_result {
    int exit_code = -1;  // -1 when it could not run or was killed at the time-out
    std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (searched in PATH) with the arguments, killing it after timeout_seconds.
process_result run_process(const std::vector<std::string> &argv, int timeout_seconds);

// A program that runs beside the test (a sample host, a player) until the test stops it;
// its standard output and error go to a file that the test can read while it runs.
class background_process {
public:
    background_process() = default;
    ~background_process();  // stops it and removes the output file
    background_process(const background_process &) = delete;
    background_process &operator=(const background_process &) = delete;

    // Starts argv[0] (searched in PATH); false when it cannot be started.
    bool start(const std::vector<std::string> &argv);
    // The output so far.
    std::string output() const;
    // Sends `sig` to the process (by its pid only); false when it has ended.
    bool signal(int sig) const;
    // SIGTERM, then waits up to timeout_seconds for it to end and SIGKILL after that. Returns
    // its exit code, -1 when it was killed or not running. The output stays readable.
    int stop(int timeout_seconds);
    // Waits up to `timeout` for it to end by itself. Returns its exit code, or -1 when it
    // was ended by a signal or still runs (it is then left running).
    int wait_exit(std::chrono::milliseconds timeout);
    bool running() const { return pid_ > 0; }

private:
    int pid_ = -1;
    std::string output_path_;
};

// True when `program` is found in PATH.
bool have_program(const std::string &program);

// A scratch file for what a program writes, created empty and removed at the end of the test;
// `suffix` (".h264", ".yuv", or none) tells the program the format. path() is empty when no
// file could be made.
class temp_file {
public:
    explicit temp_file(const std::string &suffix);
    ~temp_file();
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace zmr_test

#endif
