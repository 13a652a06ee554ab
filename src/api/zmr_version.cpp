// The version query of the library: the version of the header it was built from.
#include "zmr_rtsp_srv.h"

#define ZMR_STRINGIFY2(x) #x
#define ZMR_STRINGIFY(x) ZMR_STRINGIFY2(x)

namespace {

constexpr char version_text[] = ZMR_STRINGIFY(ZMR_RTSP_VERSION_MAJOR) "." ZMR_STRINGIFY(
    ZMR_RTSP_VERSION_MINOR) "." ZMR_STRINGIFY(ZMR_RTSP_VERSION_PATCH);

}  // namespace

extern "C" const char *zmr_rtsp_version(unsigned int *number) {
    if (number != nullptr) *number = ZMR_RTSP_VERSION_NUMBER;
    return version_text;
}
