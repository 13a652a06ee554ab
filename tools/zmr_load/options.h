// Command line of the load client and the rtsp:// URL it is pointed at.
#ifndef ZMR_TOOLS_LOAD_OPTIONS_H
#define ZMR_TOOLS_LOAD_OPTIONS_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

namespace zmr::load {

// How a client carries RTP: over UDP, interleaved in the RTSP connection, or interleaved in an
// RTSP-over-HTTP tunnel (the URL's port is then the server's HTTP tunnelling port).
enum class transport_kind : uint8_t { udp, tcp, http };

const char *transport_name(transport_kind t);

// rtsp:// or rtsps://[user[:password]@]host[:port][/path], user and password
// percent-decoded.
struct rtsp_url {
    std::string host;         // without the brackets of an IPv6 literal
    uint16_t port = 554;      // 322 for rtsps://
    bool tls = false;         // rtsps://: RTSP and interleaved media over TLS
    std::string user;
    std::string password;
    bool has_credentials = false;
    std::string request_url;  // the URL without credentials, as requests carry it
};

// False, with a reason in `error`, when `text` is no usable rtsp:// or rtsps:// URL.
bool parse_rtsp_url(std::string_view text, rtsp_url &out, std::string &error);

struct options {
    rtsp_url url;
    unsigned int clients = 1;
    // One transport per client, in start order (the mix of --transport spread evenly).
    std::vector<transport_kind> transports;
    double duration = 10.0;     // seconds of receiving (or of looping, with --loop)
    double ramp = 0.0;          // clients start spread over this many seconds
    bool loop = false;
    double hold = 0.0;          // with --loop: seconds of receiving per cycle
    bool hold_until_key = false;  // with --loop: receive until the first key frame
    bool send_options = true;
    double timeout = 10.0;      // for every reply and for the connect
    double keepalive = 30.0;    // RTSP keep-alive interval (at most half the session timeout)
    double rr_interval = 1.25;  // mean interval of RTCP receiver reports
    bool verbose = false;
    bool strict = false;        // stream check failures make the exit status non-zero
    double max_stall = -1;      // seconds; a longer stall of any stream makes the exit status 3 (< 0: off)
    std::string user_agent = "zmr_load";
};

enum class parse_result { run, help, error };

// Reads argv into `out`; on error `error` says what is wrong.
parse_result parse_options(int argc, char **argv, options &out, std::string &error);

void print_help(FILE *to);

}  // namespace zmr::load

#endif
