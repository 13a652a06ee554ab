// The command line and the URL a camera developer gives the load client.
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zmr::load {
namespace {

TEST(LoadUrl, CredentialsHostsAndPorts) {
    struct url_case {
        const char *text;
        const char *host;
        uint16_t port;
        const char *user, *password, *request_url;
        bool tls;
    };
    const url_case cases[] = {
        {"rtsp://127.0.0.1:8554/live", "127.0.0.1", 8554, "", "", "rtsp://127.0.0.1:8554/live", false},
        {"rtsp://cam.local/live/main", "cam.local", 554, "", "", "rtsp://cam.local/live/main", false},
        {"rtsp://admin:secret@10.1.2.3:554/live", "10.1.2.3", 554, "admin", "secret", "rtsp://10.1.2.3:554/live", false},
        {"rtsp://admin:p%40ss%3Aword@cam/x", "cam", 554, "admin", "p@ss:word", "rtsp://cam/x", false},
        {"rtsp://user@cam:8554", "cam", 8554, "user", "", "rtsp://cam:8554/", false},
        {"RTSP://[::1]:8554/live", "::1", 8554, "", "", "rtsp://[::1]:8554/live", false},
        {"rtsp://a:b@c@host/p", "host", 554, "a", "b@c", "rtsp://host/p", false},
        {"rtsps://cam.local/live", "cam.local", 322, "", "", "rtsps://cam.local/live", true},
        {"RTSPS://admin:pw@[::1]:8322/x", "::1", 8322, "admin", "pw", "rtsps://[::1]:8322/x", true},
    };
    for (const url_case &c : cases) {
        rtsp_url u;
        std::string error;
        ASSERT_TRUE(parse_rtsp_url(c.text, u, error)) << c.text << ": " << error;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.user, c.user) << c.text;
        EXPECT_EQ(u.password, c.password) << c.text;
        EXPECT_EQ(u.has_credentials, *c.user != '\0') << c.text;
        EXPECT_EQ(u.request_url, c.request_url) << c.text;
        EXPECT_EQ(u.tls, c.tls) << c.text;
    }
    const char *const bad[] = {"http://cam/live", "rtsp://", "rtsps:/cam/x", "rtspx://cam/x", "rtsp:///live", "rtsp://cam:0/x", "rtsp://cam:70000/x",
                               "rtsp://cam:8a/x", "rtsp://u:%zz@cam/x", "rtsp://[::1/x", "rtsp://[::1]x/y"};
    for (const char *text : bad) {
        rtsp_url u;
        std::string error;
        EXPECT_FALSE(parse_rtsp_url(text, u, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

parse_result parse(std::vector<std::string> args, options &o, std::string &error) {
    args.insert(args.begin(), "zmr_load");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(LoadOptions, TransportMixIsSpreadOverTheClients) {
    options o;
    std::string error;
    ASSERT_EQ(parse({"-n", "30", "--transport", "udp:2,tcp:1", "-d", "4", "rtsp://127.0.0.1/x"}, o, error),
              parse_result::run)
        << error;
    ASSERT_EQ(o.transports.size(), 30u);
    EXPECT_EQ(std::count(o.transports.begin(), o.transports.end(), transport_kind::udp), 20);
    // Interleaved in start order, so a ramp starts both kinds from the beginning.
    EXPECT_EQ(o.transports[0], transport_kind::udp);
    EXPECT_EQ(o.transports[1], transport_kind::tcp);
    EXPECT_EQ(o.duration, 4.0);

    ASSERT_EQ(parse({"--clients=3", "--transport=tcp", "--loop", "--hold", "key", "rtsp://h/x"}, o, error),
              parse_result::run);
    EXPECT_EQ(std::count(o.transports.begin(), o.transports.end(), transport_kind::tcp), 3);
    EXPECT_TRUE(o.loop);
    EXPECT_TRUE(o.hold_until_key);
    EXPECT_LT(o.max_stall, 0);  // off unless asked for
    ASSERT_EQ(parse({"--max-stall", "1.5", "rtsp://h/x"}, o, error), parse_result::run) << error;
    EXPECT_EQ(o.max_stall, 1.5);
    EXPECT_EQ(parse({"--help"}, o, error), parse_result::help);
#if ZMR_TLS
    // rtsps:// carries the media inside the TLS connection.
    ASSERT_EQ(parse({"-n", "2", "rtsps://h/x"}, o, error), parse_result::run) << error;
    EXPECT_EQ(std::count(o.transports.begin(), o.transports.end(), transport_kind::tcp), 2);
#endif
}

TEST(LoadOptions, MistakesAreNamed) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"-n", "0", "rtsp://h/x"},
        {"-n", "ten", "rtsp://h/x"},
        {"-t", "sctp", "rtsp://h/x"},
        {"-t", "udp:0", "rtsp://h/x"},
        {"-d", "-1", "rtsp://h/x"},
        {"-d", "nan", "rtsp://h/x"},
        {"--hold", "soon", "rtsp://h/x"},
        {"--timeout", "0", "rtsp://h/x"},
        {"--max-stall", "-1", "rtsp://h/x"},
        {"--max-stall", "soon", "rtsp://h/x"},
        {"--frobnicate", "rtsp://h/x"},
        {"rtsp://h/x", "rtsp://h/y"},
        {"--user-agent", "a\r\nX: y", "rtsp://h/x"},
        {"-d"},
        // Media over UDP, or a tunnel, beside an rtsps:// control connection.
        {"-t", "udp", "rtsps://h/x"},
        {"-t", "tcp:1,udp:1", "rtsps://h/x"},
        {"-t", "http", "rtsps://h/x"},
    };
    for (const auto &args : bad) {
        options o;
        std::string error;
        EXPECT_EQ(parse(args, o, error), parse_result::error) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace zmr::load
