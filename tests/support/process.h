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

// True when `program` is found in PATH.
bool have_program(const std::string &program);

}  // namespace zmr_test

#endif
