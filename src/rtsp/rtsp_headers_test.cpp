/*
 * Feeds literal requests to the header, request-line and body parsers and compares the views they
 * return, with absent results checked apart from empty ones.
 */
#include "rtsp/rtsp_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zmr::rtsp_header;

TEST(RtspHeaders, FindsOnlyRealHeaderLines) {
    // Named and kept for the whole test because the returned values are views into its characters.
    const std::string request =
        "SET_PARAMETER rtsp://h/live RTSP/1.0\r\n"
        "cseq:\t 7 \r\n"
        "X-Note: Session: 99\r\n"
        "Content-Length: 12\r\n"
        "\r\n"
        "Require: x\r\n";
    struct header_case {
        const char *name;
        const char *value;  // nullptr: not found
    };
    const header_case cases[] = {
        {"CSeq", "7"},          {"CSEQ", "7"},        {"Content-Length", "12"},
        {"Session", nullptr},   // only inside another header's value
        {"Require", nullptr},   // only in the body
        {"X-Note", "Session: 99"}, {"Note", nullptr},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = rtsp_header(request, c.name);
        // The streamed *v is evaluated only when the expectation fails, that is, when v holds a
        // value, so an empty optional is never dereferenced.
        if (c.value == nullptr)
            EXPECT_FALSE(v.has_value()) << *v;
        else
            EXPECT_EQ(v.value_or("<none>"), c.value);
    }
    // The request line is no header, whatever it holds.
    EXPECT_FALSE(rtsp_header("CSeq: 1 RTSP/1.0\r\n\r\n", "CSeq").has_value());
    // Bare LF line ends.
    EXPECT_EQ(rtsp_header("OPTIONS * RTSP/1.0\nCSeq: 3\n\n", "CSeq").value_or(""), "3");
}

TEST(RtspHeaders, RequestLineAndBody) {
    // The parts point into a string literal, so they stay valid after the call.
    const auto line = zmr::rtsp_parse_request_line("PLAY rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->method, "PLAY");
    EXPECT_EQ(line->uri, "rtsp://h/live");
    EXPECT_EQ(line->version, "RTSP/1.0");
    // In order: the version is missing, a second blank makes the URI field empty, a blank precedes
    // the method, text follows the version, and there is no line at all.
    for (const char *broken : {"PLAY rtsp://h/live\r\n", "PLAY  rtsp://h/live RTSP/1.0\r\n", " PLAY x RTSP/1.0\r\n",
                               "PLAY x RTSP/1.0 extra\r\n", ""})
        EXPECT_FALSE(zmr::rtsp_parse_request_line(broken)) << broken;

    EXPECT_EQ(zmr::rtsp_body("A x RTSP/1.0\r\nCSeq: 1\r\n\r\nbody").value_or("<none>"), "body");
    EXPECT_EQ(zmr::rtsp_body("A x RTSP/1.0\nCSeq: 1\n\nbody").value_or("<none>"), "body");
    EXPECT_EQ(zmr::rtsp_body("A x RTSP/1.0\r\nCSeq: 1\r\n\r\n").value_or("<none>"), "");
    EXPECT_FALSE(zmr::rtsp_body("A x RTSP/1.0\r\nCSeq: 1\r\n").has_value());
}

}  // namespace
