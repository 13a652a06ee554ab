// Helpers for the runtime unit tests: capture of log lines on a pipe and polling with a deadline.
#ifndef ZMR_RUNTIME_RUNTIME_TEST_UTIL_H
#define ZMR_RUNTIME_RUNTIME_TEST_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errlog.h"

namespace zmr_runtime_test {

// Routes the log to a pipe (descriptor output) at the given level for the object's lifetime
// and restores the previous settings afterwards.
class log_capture {
public:
    explicit log_capture(int level) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            rd_ = fds[0];
            wr_ = fds[1];
            fcntl(rd_, F_SETFL, O_NONBLOCK);
        }
        saved_level_ = __atomic_exchange_n(&RTSP_server_log_level, level, __ATOMIC_SEQ_CST);
        saved_output_ = __atomic_exchange_n(&RTSP_server_log_output, 0, __ATOMIC_SEQ_CST);
        saved_fd_ = __atomic_exchange_n(&RTSP_server_log_fd, wr_, __ATOMIC_SEQ_CST);
    }
    ~log_capture() {
        __atomic_store_n(&RTSP_server_log_fd, saved_fd_, __ATOMIC_SEQ_CST);
        __atomic_store_n(&RTSP_server_log_output, saved_output_, __ATOMIC_SEQ_CST);
        __atomic_store_n(&RTSP_server_log_level, saved_level_, __ATOMIC_SEQ_CST);
        if (rd_ >= 0) close(rd_);
        if (wr_ >= 0) close(wr_);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    void set_level(int level) { __atomic_store_n(&RTSP_server_log_level, level, __ATOMIC_SEQ_CST); }

    // Everything written since the last call (the pipe is read without blocking).
    std::string drain() {
        char chunk[4096];
        ssize_t n;
        while ((n = read(rd_, chunk, sizeof chunk)) > 0) text_.append(chunk, static_cast<size_t>(n));
        std::string out;
        out.swap(text_);
        return out;
    }

    // Accumulates output until it contains `needle` or the time is up.
    bool wait_for(const std::string &needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            char chunk[4096];
            ssize_t n;
            while ((n = read(rd_, chunk, sizeof chunk)) > 0) text_.append(chunk, static_cast<size_t>(n));
            if (text_.find(needle) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    int rd_ = -1;
    int wr_ = -1;
    int saved_level_ = 7;
    int saved_output_ = 1;
    int saved_fd_ = 2;
    std::string text_;
};

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Polls `pred` until it holds or the time is up; returns its last value.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zmr_runtime_test

#endif
