// SETUP of the RTSP server (RFC 2326 10.4) and the URL helpers around it.
#include <string.h>

#include <string_view>

#include "api/zmr_rtsp_srv_int.h"
#include "rtsp/rtp_sessions.h"
#include "rtsp/rtsp_setup.h"
#include "runtime/guards.h"

namespace {
constexpr std::string_view scheme = "rtsp://";

// The text behind "rtsp://" in buff, or null.
const char *after_scheme(const char *buff) {
    if (buff == nullptr) return nullptr;
    const char *p = strstr(buff, "rtsp://");
    return p != nullptr ? p + scheme.size() : nullptr;
}
}  // namespace

int rtsp_setup_session(char * /*buff*/, rtsp_session_list_item_t * /*rtsp_session*/, rtp_media_t * /*media*/,
                       unsigned int /*track_num*/, int /*Seq*/, char * /*response*/, int * /*sendsize*/,
                       rtp_session_list_item_t ** /*rtp_session*/) {
    // No transport is negotiated yet: no track takes a SETUP, so the request handler answers
    // it as a request that names no track of the stream.
    return -1;
}

rtsp_url_t *rtsp_url_parse(char *buff) {
    const char *host = after_scheme(buff);
    if (host == nullptr) return nullptr;
    const char *path = strchr(host, '/');
    if (path == nullptr) return nullptr;
    const std::string_view wanted(path, strcspn(path, " \t\r\n"));
    for (int i = 0; rtsp_urls != nullptr && rtsp_urls[i].url != nullptr; ++i)
        if (wanted == rtsp_urls[i].url) return &rtsp_urls[i];
    return nullptr;
}

char *rtsp_url_get_address(const char *buff, char *addr, size_t addr_size) {
    const char *host = after_scheme(buff);
    if (host == nullptr || addr == nullptr) return nullptr;
    const size_t len = strcspn(host, "/: \t\r\n");
    if (len >= addr_size) return nullptr;
    memcpy(addr, host, len);
    addr[len] = '\0';
    return addr;
}

void rtp_check_sessions_4_media(rtp_media_t *media) {
    if (media == nullptr) return;
    int count = 0;
    int active = 0;
    {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        for (const rtp_session_list_item_t *p = rtp_sessions; p != nullptr; p = p->next) {
            if (p->media == nullptr || p->media->session_list_changed_ctx != media->session_list_changed_ctx)
                continue;
            ++count;
            if (p->acount != 0) ++active;
        }
    }
    if (active == 0) {
        if (media->change_bit_rate != nullptr) media->change_bit_rate(0, media->bit_rate_ctx);
        media->delay = 0;
        media->rtt = timeval{};
        media->last_br_change = timeval{};
    }
    if (media->session_list_changed != nullptr)
        media->session_list_changed(media->track_name, count, media->session_list_changed_ctx);
}
