// The library's list of registered RTSP sessions (see client_list.h).
#include "support/client_list.h"

#include <algorithm>
#include <vector>

#include "zmr_rtsp_srv.h"

namespace zmr_test {

std::string client_list(unsigned int max_connections) {
    // 267 bytes per allowed connection, one more line for a session being closed, and the NUL.
    std::vector<char> text(267 * (static_cast<size_t>(max_connections) + 1) + 1, '\0');
    rtsp_get_client_addr_list(text.data());
    return text.data();
}

int listed_sessions(unsigned int max_connections) {
    const std::string text = client_list(max_connections);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace zmr_test
