// A C++ host linking the static library: built without optimisation, it emits its own
// out-of-line copies of inline functions the library uses too (std::string_view::find,
// std::mutex::lock, std::vector<pollfd>). The linker keeps one copy of each such function by
// name; a library object that still grouped its copies that way would lose them to the host's
// and fail the link with "defined in discarded section". Exits 0 when the library reports its
// version and the host's own code ran.
#include <poll.h>
#include <zmr_rtsp_srv.h>

#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

namespace {
std::mutex host_lock;
}

int main() {
    const std::lock_guard<std::mutex> guard(host_lock);
    const std::vector<pollfd> fds(3);
    const std::string_view text("a=b");
    unsigned int number = 0;
    const char *version = zmr_rtsp_version(&number);
    if (version == nullptr || number != ZMR_RTSP_VERSION_NUMBER || fds.size() != 3 || text.find('=') != 1) {
        std::fprintf(stderr, "cxx_host: unexpected results\n");
        return 1;
    }
    std::printf("cxx_host: zmr_rtsp %s linked statically into a C++ host\n", version);
    return 0;
}
