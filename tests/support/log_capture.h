// Captures the library's log lines for the lifetime of the object: the descriptor output is
// selected and pointed at the process's in-memory log file, restored on destruction; the
// capture holds what was written from its construction on.
#ifndef ZMR_TESTS_SUPPORT_LOG_CAPTURE_H
#define ZMR_TESTS_SUPPORT_LOG_CAPTURE_H

#include <chrono>
#include <string>

#include <sys/types.h>

namespace zmr_test {

class log_capture {
public:
    explicit log_capture(int level = 7);
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // Everything logged so far.
    std::string text() const;
    bool contains(const std::string &needle) const;
    // Number of times `needle` occurs.
    int count(const std::string &needle) const;
    // Waits until `needle` has been logged.
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout) const;
    // Prints what was logged (its last 32 kB) to standard output, for a test that failed: a
    // failure seen once under load is then explained by the run that saw it.
    void print() const;

private:
    int fd_;
    off_t start_;
    int saved_fd_;
    int saved_output_;
    int saved_level_;
};

// Points the standard error stream at an in-memory file for the lifetime of the object.
// Library threads write traces to it; destroy the capture only after the server stopped and
// its threads ended, so that none of them writes while the stream is switched back.
class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string text() const;

private:
    int fd_;
    int saved_;
};

}  // namespace zmr_test

#endif
