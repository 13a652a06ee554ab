// The descriptor limit kept and put back around a test.
#include "support/rlimit_keeper.h"

#include <errno.h>
#include <fcntl.h>

namespace zmr_test {

// Saves the descriptor limit at construction and builds each later change from that saved copy,
// not from the limit then in force, so one change does not add to another.
rlimit_keeper::rlimit_keeper() { getrlimit(RLIMIT_NOFILE, &saved_); }

void rlimit_keeper::restore() const { setrlimit(RLIMIT_NOFILE, &saved_); }

bool rlimit_keeper::at_least(rlim_t n) const {
    if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur >= n) return true;
    rlimit l = saved_;
    l.rlim_cur = n;
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < n) l.rlim_max = n;
    return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

bool rlimit_keeper::leave_free(int free_slots) const {
    int unused = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        // With 0 to 2 open and free_slots 2, numbers 3 and 4 are counted and 5 goes over, so a
        // limit of 5 leaves just 3 and 4 to open.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++unused > free_slots) {
            rlimit l = saved_;
            l.rlim_cur = static_cast<rlim_t>(fd);
            return setrlimit(RLIMIT_NOFILE, &l) == 0;
        }
    }
    return false;
}

}  // namespace zmr_test
