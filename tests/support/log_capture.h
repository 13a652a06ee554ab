// Captures the library's log lines for the lifetime of the object: the descriptor output is
// selected and pointed at an in-memory file, restored on destruction.
#ifndef ZMR_TESTS_SUPPORT_LOG_CAPTURE_H
#define ZMR_TESTS_SUPPORT_LOG_CAPTURE_H

#include <chrono>
#include <string>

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

private:
    int fd_;
    int saved_fd_;
    int saved_output_;
    int saved_level_;
};

}  // namespace zmr_test

#endif
