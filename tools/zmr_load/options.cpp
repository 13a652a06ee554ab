// Command line of the load client and the rtsp:// URL (RFC 2326 section 3.2, with the
// userinfo part of RFC 3986 section 3.2.1).
#include "options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zmr::load {
namespace {

// Turns the command line into checked run settings, including the parsed stream URL and one
// transport for each client. The argument loop stores switches and numbers as it meets them but
// only collects the URL and the transport text, which are parsed after the loop, when the client
// count is final. The number readers accept a text only as a whole, and what they write through
// their reference counts only when they return true. A failure travels up as a false or error
// result with its reason in the caller's string, and the first one ends the parse.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies everything but escapes unchanged, so a plus sign stays a plus sign: "a%40b+c" becomes
// "a@b+c". On false, out holds the part decoded before the bad escape.
bool percent_decode(std::string_view in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the text. For "%4" at i = 0 the size is 2, so 2 >= 2 rejects
        // it before in[2] would be read.
        if (i + 2 >= in.size()) return false;
        const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment steps past the percent sign. A decoded
        // percent sign is therefore not decoded again: "%2541" gives "%41".
        i += 2;
    }
    return true;
}

// Only s is lowered, so the prefix must be passed in lower case. The cast is needed because
// tolower is undefined for negative values, which bytes above 127 have where char is signed.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// from_chars takes no leading blank or sign and reports overflow as an error, and the end test
// rejects trailing text such as "5x". Zero passes, so callers that need a positive number test for
// it themselves. A number above max is still written to out.
bool read_unsigned(std::string_view text, unsigned long long max, unsigned long long &out) {
    const char *end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end && out <= max;
}

bool read_seconds(std::string_view text, double &out) {
    const char *end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, out);
    // from_chars also reads "inf" and "nan", which isfinite turns away. The accepted range runs
    // from 0 up to, but not including, 10000000 seconds.
    return r.ec == std::errc() && r.ptr == end && std::isfinite(out) && out >= 0 && out < 1e7;
}

// "udp", "tcp" or a weighted mix such as "udp:2,tcp:1", spread over `clients` in start order.
bool parse_transports(std::string_view text, unsigned int clients, std::vector<transport_kind> &out,
                      std::string &error) {
    // One entry per list item, in the order given. A kind named twice keeps two entries whose
    // shares add up: "udp,tcp,udp" gives UDP two clients of every three.
    struct part {
        transport_kind kind;
        unsigned long long weight;
    };
    std::vector<part> parts;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // Without a comma the remaining text becomes empty and the loop ends. A trailing comma
        // also leaves nothing to read, so "udp," equals "udp", while the empty item in "udp,,tcp"
        // is reported as an unknown transport.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        unsigned long long weight = 1;
        const size_t colon = item.find(':');
        if (colon != std::string_view::npos) {
            // A weight of 0 is accepted here, as in "udp:0,tcp:1"; the sum is tested once all
            // items are read.
            if (!read_unsigned(item.substr(colon + 1), 1000000, weight)) {
                error = "bad weight in --transport";
                return false;
            }
            item = item.substr(0, colon);
        }
        if (item == "udp")
            parts.push_back({transport_kind::udp, weight});
        else if (item == "tcp")
            parts.push_back({transport_kind::tcp, weight});
        else if (item == "http")
            parts.push_back({transport_kind::http, weight});
        else {
            error = "unknown transport '" + std::string(item) + "' (udp, tcp or http)";
            return false;
        }
    }
    unsigned long long total = 0;
    for (const part &p : parts) total += p.weight;
    // The sum is the divisor of the shares below, so it must not be 0, as it would be for "udp:0".
    if (parts.empty() || total == 0) {
        error = "--transport names no transport";
        return false;
    }
    // Each client goes to the transport whose share so far lags most behind its weight, so a
    // ramp starts the kinds interleaved and the counts match the weights exactly when the
    // client count is a multiple of their sum.
    std::vector<unsigned long long> given(parts.size(), 0);
    // Cleared only after the whole text has proved valid, so a failed parse leaves the caller's
    // list as it was.
    out.clear();
    for (unsigned int i = 0; i < clients; ++i) {
        size_t best = 0;
        double best_lag = -1e300;
        for (size_t k = 0; k < parts.size(); ++k) {
            // The lag is the share due after client i minus the clients already given. For
            // "udp:2,tcp:1" the lags are 0.67 and 0.33 (udp), then 0.33 and 0.67 (tcp), then 1 and
            // 0 (udp). The lags of one round add up to 1, so one is above 0, and a part of weight
            // 0, whose lag stays 0, is not chosen.
            const double lag = static_cast<double>(i + 1) * static_cast<double>(parts[k].weight) / static_cast<double>(total) -
                               static_cast<double>(given[k]);
            // The strict comparison gives a tie to the part named first, so "udp:1,tcp:1" starts
            // with udp.
            if (lag > best_lag) {
                best_lag = lag;
                best = k;
            }
        }
        ++given[best];
        out.push_back(parts[best].kind);
    }
    return true;
}

}  // namespace

const char *transport_name(transport_kind t) {
    // The last branch catches whatever is neither udp nor tcp, so a new enumerator would print as
    // "http" until it gets a case here.
    return t == transport_kind::udp ? "udp" : t == transport_kind::tcp ? "tcp" : "http";
}

bool parse_rtsp_url(std::string_view text, rtsp_url &out, std::string &error) {
    out = rtsp_url{};
    if (starts_with_nocase(text, "rtsps://")) {
        out.tls = true;
        out.port = 322;
    } else if (!starts_with_nocase(text, "rtsp://")) {
        error = "the URL must begin with rtsp:// or rtsps://";
        return false;
    }
    std::string_view rest = text.substr(out.tls ? 8 : 7);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const size_t colon = userinfo.find(':');
        if (!percent_decode(userinfo.substr(0, colon), out.user) ||
            (colon != std::string_view::npos && !percent_decode(userinfo.substr(colon + 1), out.password))) {
            error = "bad percent escape in the URL's user or password";
            return false;
        }
        out.has_credentials = true;
    }
    std::string_view port_text;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "unterminated IPv6 address in the URL";
            return false;
        }
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                error = "unexpected text after the IPv6 address";
                return false;
            }
            port_text = after.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) {
        error = "the URL has no host";
        return false;
    }
    if (!port_text.empty()) {
        unsigned long long port = 0;
        if (!read_unsigned(port_text, 65535, port) || port == 0) {
            error = "bad port in the URL";
            return false;
        }
        out.port = static_cast<uint16_t>(port);
    }
    out.request_url = (out.tls ? "rtsps://" : "rtsp://") + std::string(authority) + std::string(path);
    return true;
}

void print_help(FILE *to) {
    fputs(
        "Usage: zmr_load [options] rtsp[s]://[user[:password]@]host[:port]/path\n"
        "\n"
        "Runs many RTSP clients at once against one camera or server, all on one thread,\n"
        "and checks the RTP streams they receive. Every client does OPTIONS, DESCRIBE,\n"
        "SETUP of every track of the SDP, PLAY, receives while sending RTCP receiver\n"
        "reports, and ends with TEARDOWN. Credentials in the URL answer a 401 challenge\n"
        "(Basic or Digest). An rtsps:// URL (default port 322) runs every connection over\n"
        "TLS, with a full handshake per connection and no check of the certificate.\n"
        "\n"
        "Options:\n"
        "  -n, --clients N        number of concurrent clients (default 1)\n"
        "  -t, --transport T      udp, tcp (RTP interleaved in the RTSP connection), http\n"
        "                         (interleaved in an RTSP-over-HTTP tunnel; the URL's port\n"
        "                         is the HTTP tunnelling port), or a weighted mix such as\n"
        "                         udp:2,tcp:1 (default udp; rtsps:// takes tcp only, and is\n"
        "                         its default)\n"
        "  -d, --duration S       seconds each client receives after PLAY; with --loop,\n"
        "                         seconds each client keeps cycling (default 10)\n"
        "  -r, --ramp S           start the clients spread evenly over S seconds (default 0)\n"
        "  -l, --loop             repeat DESCRIBE .. TEARDOWN on a new connection until the\n"
        "                         duration ends, and report cycles per second\n"
        "      --hold S|key       with --loop: receive S seconds per cycle (default 0: TEARDOWN\n"
        "                         right after the PLAY reply), or until the first key frame\n"
        "      --no-options       skip the first OPTIONS request\n"
        "      --timeout S        longest wait for a connect or a reply (default 10)\n"
        "      --keepalive S      RTSP keep-alive interval, at most half the session's announced\n"
        "                         timeout (default 30); GET_PARAMETER when the server lists it,\n"
        "                         else OPTIONS\n"
        "      --rtcp-interval S  mean interval of receiver reports (default 1.25)\n"
        "      --user-agent TEXT  User-Agent header (default zmr_load)\n"
        "      --strict           stream faults (gaps, timestamp errors, streams that do not\n"
        "                         start with a key frame) also make the exit status 3\n"
        "      --max-stall S      a stream that goes more than S seconds without a packet,\n"
        "                         from its first packet to the end of receiving, makes the\n"
        "                         exit status 3 (the summary shows the longest stall)\n"
        "  -v, --verbose          one line per client and track at the end\n"
        "  -h, --help             this text\n"
        "\n"
        "Checks, per track: sequence numbers (gaps, lost, reordered and duplicate packets),\n"
        "equal timestamps within a video access unit (up to the packet with the marker bit),\n"
        "for H.264 that the stream starts with a key frame (IDR, or SPS and PPS before an\n"
        "IDR) and the time from PLAY to it; the longest time without a packet (stall).\n"
        "\n"
        "SIGUSR1 prints 'mark: S s, packets N, bytes B': the time since the start and\n"
        "what all clients have received so far; two marks give what arrived between them.\n"
        "\n"
        "Exit status: 0 all clients completed without protocol error; 1 protocol errors\n"
        "(error reply, missing Session or Transport header, connection closed or timed out,\n"
        "malformed RTP or RTCP, RTP version not 2); 2 bad command line or no client could\n"
        "start; 3 with --strict, stream faults without protocol errors, or with --max-stall,\n"
        "a longer stall.\n",
        to);
}

parse_result parse_options(int argc, char **argv, options &out, std::string &error) {
    out = options{};
    std::string transport_text;
    std::string url_text;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool has_inline = false;
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline = true;
            }
        }
        auto need_value = [&](std::string_view &v) {
            if (has_inline) {
                v = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + std::string(arg) + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        auto seconds = [&](double &target) {
            std::string_view v;
            if (!need_value(v)) return false;
            if (!read_seconds(v, target)) {
                error = "bad number of seconds for " + std::string(arg) + ": " + std::string(v);
                return false;
            }
            return true;
        };
        std::string_view v;
        if (arg == "-h" || arg == "--help") return parse_result::help;
        if (arg == "-v" || arg == "--verbose") {
            out.verbose = true;
        } else if (arg == "-l" || arg == "--loop") {
            out.loop = true;
        } else if (arg == "--no-options") {
            out.send_options = false;
        } else if (arg == "--strict") {
            out.strict = true;
        } else if (arg == "-n" || arg == "--clients") {
            if (!need_value(v)) return parse_result::error;
            unsigned long long n = 0;
            if (!read_unsigned(v, 100000, n) || n == 0) {
                error = "bad client count: " + std::string(v);
                return parse_result::error;
            }
            out.clients = static_cast<unsigned int>(n);
        } else if (arg == "-t" || arg == "--transport") {
            if (!need_value(v)) return parse_result::error;
            transport_text = std::string(v);
        } else if (arg == "-d" || arg == "--duration") {
            if (!seconds(out.duration)) return parse_result::error;
        } else if (arg == "-r" || arg == "--ramp") {
            if (!seconds(out.ramp)) return parse_result::error;
        } else if (arg == "--hold") {
            if (!need_value(v)) return parse_result::error;
            if (v == "key") {
                out.hold_until_key = true;
            } else if (!read_seconds(v, out.hold)) {
                error = "bad value for --hold: " + std::string(v);
                return parse_result::error;
            }
        } else if (arg == "--max-stall") {
            if (!seconds(out.max_stall)) return parse_result::error;
        } else if (arg == "--timeout") {
            if (!seconds(out.timeout)) return parse_result::error;
            if (out.timeout < 0.1) {
                error = "--timeout must be at least 0.1 s";
                return parse_result::error;
            }
        } else if (arg == "--keepalive") {
            if (!seconds(out.keepalive)) return parse_result::error;
            if (out.keepalive < 1) {
                error = "--keepalive must be at least 1 s";
                return parse_result::error;
            }
        } else if (arg == "--rtcp-interval") {
            if (!seconds(out.rr_interval)) return parse_result::error;
            if (out.rr_interval < 0.1) {
                error = "--rtcp-interval must be at least 0.1 s";
                return parse_result::error;
            }
        } else if (arg == "--user-agent") {
            if (!need_value(v)) return parse_result::error;
            out.user_agent = std::string(v);
            if (out.user_agent.find_first_of("\r\n") != std::string::npos) {
                error = "--user-agent must be one line";
                return parse_result::error;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            error = "unknown option " + std::string(arg);
            return parse_result::error;
        } else if (url_text.empty()) {
            url_text = std::string(arg);
        } else {
            error = "more than one URL given";
            return parse_result::error;
        }
    }
    if (url_text.empty()) {
        error = "no rtsp:// URL given";
        return parse_result::error;
    }
    if (!parse_rtsp_url(url_text, out.url, error)) return parse_result::error;
    if (out.url.request_url.find_first_of(" \t\r\n") != std::string::npos) {
        error = "the URL must not contain blanks or line breaks";
        return parse_result::error;
    }
    if (out.url.tls) {
#if !ZMR_TLS
        error = "this zmr_load was built without TLS: rtsps:// cannot be used";
        return parse_result::error;
#endif
        // Media over UDP would leave in clear beside an encrypted control connection, and
        // the tunnel over HTTPS is not one of the links this client has.
        if (transport_text.empty()) transport_text = "tcp";
        if (transport_text != "tcp") {
            error = "rtsps:// takes --transport tcp only";
            return parse_result::error;
        }
    }
    if (transport_text.empty()) transport_text = "udp";
    if (!parse_transports(transport_text, out.clients, out.transports, error)) return parse_result::error;
    return parse_result::run;
}

}  // namespace zmr::load
