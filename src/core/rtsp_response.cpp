// RTSP replies (RFC 2326 7): the status table and the reply builder that the request
// handler, SETUP and authentication share.
#include "core/rtsp_response.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "runtime/errlog.h"

namespace {

struct status_phrase {
    int code;
    const char *phrase;
};

constexpr status_phrase status_table[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
#if ZMR_TLS
    {403, "Forbidden"},  // Basic refused on a clear connection
#endif
    {404, "Not Found"},
    {408, "Request Timeout"},
    {451, "Parameter Not Understood"},
    {454, "Session Not Found"},
    {455, "Method Not Valid In This State"},
    {458, "Parameter Is Read-Only"},
    {461, "Unsupported Transport"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "RTSP Version Not Supported"},
};

constexpr long flag_session = 1;
constexpr long flag_fallback_500 = 4;

// Appends to a bounded text; false once something did not fit.
struct text_builder {
    char *buf;
    size_t size;
    size_t len = 0;
    bool ok = true;

    bool add(const char *fmt, ...) ZMR_PRINTF(2, 3) {
        va_list ap;
        va_start(ap, fmt);
        addv(fmt, ap);
        va_end(ap);
        return ok;
    }
    void addv(const char *fmt, va_list ap) ZMR_PRINTF(2, 0) {
        if (!ok) return;
        const int n = vsnprintf(buf + len, size - len, fmt, ap);
        if (n < 0 || static_cast<size_t>(n) >= size - len) {
            ok = false;
            return;
        }
        len += static_cast<size_t>(n);
    }
};

}  // namespace

extern "C" {

const char *rtsp_response_code(int code) {
    for (const status_phrase &s : status_table)
        if (s.code == code) return s.phrase;
    return nullptr;
}

int rtsp_make_response(rtsp_srv_session_t *rtsp_session, char *response, size_t resp_size, int Seq,
                       int Retcode, long int flags, const char *fmt, ...) {
    if (response == nullptr || resp_size == 0) return 0;
    text_builder reply{response, resp_size};
    const char *phrase = rtsp_response_code(Retcode);
    // A code without a phrase would make a status line no client can read; it is treated like
    // a reply that does not fit.
    reply.ok = phrase != nullptr;
    reply.add("RTSP/1.0 %i %s\r\nCSeq: %d\r\n", Retcode, phrase, Seq);
    if ((flags & flag_session) != 0)
        reply.add("Session: %s\r\n", rtsp_session != nullptr ? rtsp_session->session_token : "0");
    if (fmt != nullptr && fmt[0] != '\0') {
        va_list ap;
        va_start(ap, fmt);
        reply.addv(fmt, ap);
        va_end(ap);
    }
    reply.add("\r\n");
    if (reply.ok) return static_cast<int>(reply.len);

    response[0] = '\0';
    if ((flags & flag_fallback_500) == 0) return 0;
    const int n = snprintf(response, resp_size, "RTSP/1.0 500 Internal Server Error\r\nCSeq: %d\r\n\r\n", Seq);
    if (n < 0 || static_cast<size_t>(n) >= resp_size) {
        response[0] = '\0';
        return 0;
    }
    return n;
}

}  // extern "C"
