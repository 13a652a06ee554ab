// Runs a third-party program for a test: with a time bound, its standard output and error
// collected into one text.
#ifndef ZMR_TESTS_SUPPORT_PROCESS_H
#define ZMR_TESTS_SUPPORT_PROCESS_H

#include <string>
#include <vector>

namespace zmr_test {

struct process_result {
    int exit_code = -1;  // -1 when it could not run or was killed at the time-out
    std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (searched in PATH) with the arguments, killing it after timeout_seconds.
process_result run_process(const std::vector<std::string> &argv, int timeout_seconds);

// A program running beside the test, its standard output and error collected into an
// in-memory file that the test may read at any time. The destructor kills it when it still
// runs.
class background_process {
public:
    // Starts argv[0] (searched in PATH); false when it could not be started.
    bool start(const std::vector<std::string> &argv);
    ~background_process();
    background_process() = default;
    background_process(const background_process &) = delete;
    background_process &operator=(const background_process &) = delete;

    // Everything it wrote so far.
    std::string output() const;
    void signal(int sig) const;
    // Its exit status once it ended within timeout_seconds; -1 otherwise (it is then killed).
    int wait(int timeout_seconds);

private:
    int pid_ = -1;
    int out_ = -1;
};

// True when `program` is found in PATH.
bool have_program(const std::string &program);

}  // namespace zmr_test

#endif
