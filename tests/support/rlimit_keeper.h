// Keeps the process's descriptor limit (RLIMIT_NOFILE) as it was when the object was made and
// puts it back when it goes, so that a test can lower or raise it on its way to a case.
#ifndef ZMR_TESTS_SUPPORT_RLIMIT_KEEPER_H
#define ZMR_TESTS_SUPPORT_RLIMIT_KEEPER_H

#include <sys/resource.h>

namespace zmr_test {

class rlimit_keeper {
public:
    rlimit_keeper();
    ~rlimit_keeper() { restore(); }
    rlimit_keeper(const rlimit_keeper &) = delete;
    rlimit_keeper &operator=(const rlimit_keeper &) = delete;

    // Puts the saved limit back now (a test that must open descriptors before its end).
    void restore() const;
    const rlimit &saved() const { return saved_; }

    // Raises the soft limit to at least n (and the hard limit with it where that is lower);
    // false when the system refuses.
    bool at_least(rlim_t n) const;

    // Lowers the soft limit so that exactly `free_slots` descriptor numbers below it are
    // unused: the next opens get those and then fail with EMFILE.
    bool leave_free(int free_slots) const;

private:
    rlimit saved_{};
};

}  // namespace zmr_test

#endif
