// Fuzz target of the URL helpers of the request handler: the stream lookup of DESCRIBE (with
// and without the host's URL-parameters hook), the exact path match and the host-part copy,
// all on one request text, with the library started (channels "/ch0", "/ch1", "/ch2/sub").
//
// Input: byte 0 chooses the hook and the room for the host part, the rest is the request text
// (NUL-terminated in an exact-size heap copy, so a read past its end is caught).
//   bits 0-1  URL-parameters hook: 0 none, 1 one that moves to the channel named by the digits
//             of the query, 2 the same refusing queries that start with "x", 3 as 1
//   bits 2-7  room for the host part, 0 to 63 bytes (exact-size heap block)
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "api/zmr_rtsp_adapters.h"
#include "core/rtsp.h"
#include "core/zmr_rtsp_srv_int.h"
#include "fuzz_support.h"
#include "rtsp/rtsp_setup.h"

namespace {

using zmr_fuzz::check;

bool refuse_x = false;
int hook_calls = 0;
int hook_channel = 0;

// A host's hook as the header describes it: the parameters end at the first blank, tab, CR or
// LF (or the end of the text).
int url_params(int *ch, const char *params) {
    ++hook_calls;
    hook_channel = *ch;
    if (params == nullptr) return 0;
    const size_t len = strcspn(params, " \t\r\n");
    const std::string_view query(params, len);
    if (refuse_x && !query.empty() && query[0] == 'x') return 403;
    long value = 0;
    bool digits = false;
    for (char c : query) {
        if (c < '0' || c > '9') continue;
        digits = true;
        value = value * 10 + (c - '0');
        if (value > 1000) value = 1000;
    }
    if (digits) *ch = static_cast<int>(query.find('-') != std::string_view::npos ? -value : value);
    hook_channel = *ch;
    return 200;
}

bool in_table(const rtsp_url_t *url) {
    for (int i = 0; i < n_channels; ++i)
        if (url == &rtsp_urls[i]) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int hook = data[0] & 3;
    const size_t room = data[0] >> 2;
    const size_t text_size = std::min<size_t>(size - 1, RTSP_RECV_BUFFER_SIZE - 1);
    std::unique_ptr<char[]> text(new char[text_size + 1]);
    memcpy(text.get(), data + 1, text_size);
    text[text_size] = '\0';
    const bool has_scheme = strstr(text.get(), "rtsp://") != nullptr;

    refuse_x = hook == 2;
    hook_calls = 0;
    zmr_rtsp_url_params_init(hook != 0 ? url_params : nullptr);
    const rtsp_url_t *url = rtsp_server_url_lookup(text.get());
    zmr_rtsp_url_params_init(nullptr);
    check(url == nullptr || in_table(url), "lookup result outside the channel table");
    if (!has_scheme) check(url == nullptr, "lookup found a stream without rtsp://");
    if (hook == 0 && has_scheme) check(url != nullptr, "lookup without hook found no stream");
    if (url != nullptr && hook_calls > 0)
        check(url == &rtsp_urls[hook_channel], "lookup ignored the channel the hook chose");

    const rtsp_url_t *exact = rtsp_url_parse(text.get());
    check(exact == nullptr || in_table(exact), "path match outside the channel table");
    if (exact != nullptr) {
        const char *path = strstr(strstr(text.get(), "rtsp://") + 7, exact->url);
        check(path != nullptr, "path match for a path the request does not hold");
    }

    std::unique_ptr<char[]> addr(new char[room > 0 ? room : 1]);
    const char *host = rtsp_url_get_address(text.get(), addr.get(), room);
    if (host != nullptr) {
        check(host == addr.get(), "host part not in the caller's buffer");
        const size_t len = strnlen(host, room);
        check(len < room, "host part without its terminator");
        if (host[0] == '[')
            check(len >= 2 && host[len - 1] == ']' && strcspn(host, "/ \t\r\n]") == len - 1,
                  "bracketed host part runs into the path or blanks");
        else
            check(strcspn(host, "/: \t\r\n") == len, "host part runs into the path, port or blanks");
    }
    return 0;
}
