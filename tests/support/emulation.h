// Where a test runs: natively, or under the user-mode emulator of a cross tree (the test
// runner then sets ZMR_TEST_EMULATED). The emulator passes most system calls through but not
// every socket option; a test that depends on such an option skips itself there with the
// reason, and only when the call really was refused.
#ifndef ZMR_TESTS_SUPPORT_EMULATION_H
#define ZMR_TESTS_SUPPORT_EMULATION_H

#include <stdlib.h>
#include <string.h>

namespace zmr_test {

inline bool emulated() {
    const char *v = getenv("ZMR_TEST_EMULATED");
    return v != nullptr && strcmp(v, "0") != 0 && v[0] != '\0';
}

}  // namespace zmr_test

#endif
