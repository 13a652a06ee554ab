// Captures the library's log lines into an in-memory file.
#include "support/log_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/errlog.h"
#include "support/net.h"

namespace zmr_test {

namespace {
// One in-memory file per process, never closed: library threads that end after a test (they
// log their last line after the thread counters already show them gone) may still write to
// it, and closing it could hand its number to another descriptor under their feet.
int process_log_fd() {
    static const int fd = [] {
        const int f = memfd_create("zmr-log", MFD_CLOEXEC);
        // Appending makes each line's write land whole at the end, whichever thread writes.
        if (f >= 0) fcntl(f, F_SETFL, O_APPEND);
        return f;
    }();
    return fd;
}
}  // namespace

log_capture::log_capture(int level)
    : fd_(process_log_fd()),
      start_(fd_ >= 0 ? lseek(fd_, 0, SEEK_END) : 0),
      saved_fd_(RTSP_server_log_fd),
      saved_output_(RTSP_server_log_output),
      saved_level_(RTSP_server_log_level) {
    __atomic_store_n(&RTSP_server_log_fd, fd_, __ATOMIC_SEQ_CST);
    __atomic_store_n(&RTSP_server_log_level, level, __ATOMIC_SEQ_CST);
    __atomic_store_n(&RTSP_server_log_output, 0, __ATOMIC_SEQ_CST);
}

log_capture::~log_capture() {
    __atomic_store_n(&RTSP_server_log_output, saved_output_, __ATOMIC_SEQ_CST);
    __atomic_store_n(&RTSP_server_log_level, saved_level_, __ATOMIC_SEQ_CST);
    __atomic_store_n(&RTSP_server_log_fd, saved_fd_, __ATOMIC_SEQ_CST);
}

std::string log_capture::text() const {
    std::string out;
    char buf[8192];
    off_t off = start_;
    for (;;) {
        const ssize_t n = pread(fd_, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

bool log_capture::contains(const std::string &needle) const {
    return text().find(needle) != std::string::npos;
}

int log_capture::count(const std::string &needle) const {
    const std::string t = text();
    int n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
}

bool log_capture::wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return contains(needle); }, timeout);
}

void log_capture::print() const {
    const std::string all = text();
    constexpr size_t shown = 32 * 1024;
    const bool cut = all.size() > shown;
    printf("---- the library's log during the test%s ----\n%s---- end of the log ----\n", cut ? " (its end)" : "",
           all.c_str() + (cut ? all.size() - shown : 0));
}

stderr_capture::stderr_capture() : fd_(memfd_create("zmr-stderr", MFD_CLOEXEC)), saved_(dup(2)) {
    fflush(stderr);
    if (fd_ >= 0) dup2(fd_, 2);
}

stderr_capture::~stderr_capture() {
    fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
    if (fd_ >= 0) close(fd_);
}

std::string stderr_capture::text() const {
    fflush(stderr);
    std::string out;
    char buf[8192];
    for (off_t off = 0;;) {
        const ssize_t n = pread(fd_, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

}  // namespace zmr_test
