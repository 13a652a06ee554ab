// The library's list of registered RTSP sessions (rtsp_get_client_addr_list), read into a
// buffer of the size the library asks for. Public API only: benchmarks and hosts link it too.
#ifndef ZMR_TESTS_SUPPORT_CLIENT_LIST_H
#define ZMR_TESTS_SUPPORT_CLIENT_LIST_H

#include <string>

namespace zmr_test {

// The lines "rtsp :: <address:port> - <path>\n" of a library started with max_connections.
std::string client_list(unsigned int max_connections);

// The number of those lines: the RTSP sessions the library has registered.
int listed_sessions(unsigned int max_connections);

}  // namespace zmr_test

#endif
