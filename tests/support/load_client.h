// The load client (tools/zmr_load) as the integration tests run it: the tree defines
// ZMR_LOAD_BINARY for them where it builds the client.
#ifndef ZMR_TESTS_SUPPORT_LOAD_CLIENT_H
#define ZMR_TESTS_SUPPORT_LOAD_CLIENT_H

#include <string>

namespace zmr_test {

// The load client's path; empty in a tree built without it (the test then skips itself).
inline std::string load_client_binary() {
#ifdef ZMR_LOAD_BINARY
    return ZMR_LOAD_BINARY;
#else
    return std::string();
#endif
}

}  // namespace zmr_test

#endif
