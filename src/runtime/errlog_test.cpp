// Log filter, the descriptor line format, __log_open and multi-line logging.
#include "errlog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "debug_utils.h"
#include "runtime_test_util.h"

using zmr_runtime_test::log_capture;
using zmr_runtime_test::split_lines;

namespace {

// Checks logging from the outside: a test sets level or output, calls the log functions, and
// compares the text that arrives. Most single-line checks match this pattern against the whole
// drained text; since its dot does not match a line feed, a second line or a missing line end
// fails the match. The file tests work on the global output and descriptor variables instead, so
// their fixture saves and restores them. The last tests follow log_multiline through escaping and
// splitting.
const std::regex line_format("\\[([^\\]]*)\\] ([01]\\d|2[0-3]):[0-5]\\d:[0-6]\\d <(-?\\d+)> (.*)\n");

TEST(LogLine, HasNameTimePriorityMessageAndOneLineFeed) {
    log_capture log(7);
    __log_error(nullptr, "abc");
    std::string text = log.drain();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line_format)) << text;
    EXPECT_EQ(m[1].str(), "RTSP server");
    EXPECT_EQ(m[3].str(), "3");
    EXPECT_EQ(m[4].str(), "abc");

    // The format itself ends in a line feed, so the logger must not add another; the empty name
    // falls back to the default just as null does.
    __log_warning("", "already ends %s\n", "here");
    text = log.drain();
    ASSERT_TRUE(std::regex_match(text, m, line_format)) << text;
    EXPECT_EQ(m[1].str(), "RTSP server");
    EXPECT_EQ(m[3].str(), "4");
    EXPECT_EQ(m[4].str(), "already ends here");

    __log_info("cam", "%s:%u", "10.0.0.1", 554u);
    text = log.drain();
    ASSERT_TRUE(std::regex_match(text, m, line_format)) << text;
    EXPECT_EQ(m[1].str(), "cam");
    EXPECT_EQ(m[3].str(), "6");
    EXPECT_EQ(m[4].str(), "10.0.0.1:554");

    __log_info("cam", "%s", "");  // an empty message still makes a line
    EXPECT_TRUE(std::regex_match(log.drain(), line_format));
}

// One level and priority pair with the expected outcome; a message is dropped when its priority
// number is greater than the level.
struct filter_case {
    int level;
    int priority;  // 1 panic, 3 error, 4 warning, 6 info, 7 + detail debug
    bool shown;
};

class LogFilter : public ::testing::TestWithParam<filter_case> {};

// Sends one message through the function that belongs to the priority, then checks the printed
// number as well as whether a line appeared.
TEST_P(LogFilter, DropsPrioritiesAboveTheLevel) {
    const filter_case &c = GetParam();
    log_capture log(c.level);
    switch (c.priority) {
    case 1: __log_panic("f", "m"); break;
    case 3: __log_error("f", "m"); break;
    case 4: __log_warning("f", "m"); break;
    case 6: __log_info("f", "m"); break;
    // Debug adds its detail to 7, so priority 9 is logged as detail 2.
    default: __log_debug("f", c.priority - 7, "m"); break;
    }
    std::string text = log.drain();
    if (c.shown) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line_format)) << text;
        EXPECT_EQ(m[3].str(), std::to_string(c.priority));
    } else {
        EXPECT_EQ(text, "");
    }
}

// The pairs sit on both sides of the limit: level 7 shows 7 and drops 8, and level 0 drops even a
// panic, whose priority is 1.
INSTANTIATE_TEST_SUITE_P(Log, LogFilter,
                         ::testing::Values(filter_case{7, 7, true}, filter_case{7, 8, false}, filter_case{8, 8, true},
                                           filter_case{8, 9, false}, filter_case{10, 10, true},
                                           filter_case{3, 4, false}, filter_case{3, 3, true},
                                           filter_case{0, 1, false}, filter_case{1, 1, true},
                                           filter_case{6, 6, true}, filter_case{6, 7, false}));

// The line buffer has 1024 bytes, one of them for the terminator, which leaves 1023. The prefix
// "[n] HH:MM:SS <3> " takes 17 characters, so 1006 of the 3000 letters remain.
TEST(LogLine, OverlongMessageIsCutToOneWrite) {
    log_capture log(7);
    std::string big(3000, 'z');
    __log_error("n", "%s", big.c_str());
    std::string text = log.drain();
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.compare(0, 4, "[n] "), 0);
    EXPECT_EQ(text.back(), 'z');  // cut, so without the line feed
}

TEST(LogLine, LevelIsReadAfreshForEveryMessage) {
    log_capture log(3);
    __log_info("n", "hidden");
    log.set_level(6);
    __log_info("n", "shown");
    // The message dropped at level 3 must not turn up once the level is raised, so exactly one
    // line is expected.
    auto lines = split_lines(log.drain());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<6> shown"), std::string::npos);
}

// Gives each test an empty directory and puts the global log settings back afterwards, because
// __log_open replaces the descriptor for the whole process.
class LogOpen : public ::testing::Test {
protected:
    void SetUp() override {
        saved_output_ = RTSP_server_log_output;
        saved_fd_ = RTSP_server_log_fd;
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char dir_template[] = "/tmp/zmr_log_open_XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
    }
    void TearDown() override {
        RTSP_server_log_output = saved_output_;
        RTSP_server_log_fd = saved_fd_;
        // The directory must be empty before rmdir can remove it; unlinking a name that a test did
        // not create merely fails.
        for (const char *name : {"/a.log", "/b.log"}) unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }
    // Returns an empty string when the file cannot be opened, which makes the searches for a
    // logged line fail.
    static std::string read_file(const std::string &path) {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY);
        char chunk[512];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
        return out;
    }
    int saved_output_ = 1;
    int saved_fd_ = 2;
    std::string dir_;
};

TEST_F(LogOpen, FileOutputReplacesTheDescriptorAndClosesThePreviousFile) {
    // Zero selects the file branch of __log_open; with bit 0 set it would open syslog and leave
    // the descriptor alone.
    RTSP_server_log_output = 0;
    ASSERT_EQ(__log_open((dir_ + "/a.log").c_str(), "zmr", 0), 0);
    const int first = RTSP_server_log_fd;
    EXPECT_NE(first, 2);
    __log_error("n", "into a");
    ASSERT_EQ(__log_open((dir_ + "/b.log").c_str(), "zmr", 0), 0);
    // This works because __log_open opens the new file before it closes the old one. In the
    // reverse order the new file could get the same descriptor number, and fcntl would succeed.
    EXPECT_EQ(fcntl(first, F_GETFD), -1);  // the first log file was closed
    __log_error("n", "into b");
    // The logger uses write without buffering of its own, so the text can be read back without a
    // flush.
    EXPECT_NE(read_file(dir_ + "/a.log").find("<3> into a\n"), std::string::npos);
    EXPECT_NE(read_file(dir_ + "/b.log").find("<3> into b\n"), std::string::npos);
}

TEST_F(LogOpen, RefusesUnknownOutputsAndMissingDirectories) {
    // With bit 0 clear and a value other than 0, the call is refused before any file is opened.
    RTSP_server_log_output = 2;
    EXPECT_EQ(__log_open((dir_ + "/a.log").c_str(), "zmr", 0), -1);
    RTSP_server_log_output = 0;
    // The reason for a failed open goes to standard output through printf, not to the log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(__log_open((dir_ + "/missing/a.log").c_str(), "zmr", 0), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Can't open log file (" + dir_ + "/missing/a.log): No such file or directory\n");
    // A failed open leaves the previous descriptor in use.
    EXPECT_EQ(RTSP_server_log_fd, saved_fd_);
}

TEST(LogMultiline, LogsEachLineWithItsLineEndsEscaped) {
    log_capture log(7);
    log_multiline(1, "C->S", "OPTIONS rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    auto lines = split_lines(log.drain());
    // The blank line that ends the request makes no third entry: its CR and LF belong to the run
    // that closes the CSeq line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("<7> C->S: OPTIONS rtsp://cam/ch0 RTSP/1.0\\r\\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("<7> C->S: CSeq: 2\\r\\n\\r\\n"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[0].compare(0, 14, "[RTSP server] "), 0);

    log_multiline(0, "S->C", "RTSP/1.0 200 OK");  // no line end at all; info level
    lines = split_lines(log.drain());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<6> S->C: RTSP/1.0 200 OK"), std::string::npos);
}

TEST(LogMultiline, LongLineContinuesWithoutLosingACharacter) {
    log_capture log(7);
    // Escaped, this is 255 + 45 + 4 = 304 characters, because CR and LF become two each. The first
    // message takes 255, exactly the letters a, and the continuation carries the other 49.
    std::string text = std::string(255, 'a') + std::string(45, 'b') + "\r\n";
    log_multiline(1, "H", text.c_str());
    auto lines = split_lines(log.drain());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("<7> H: " + std::string(255, 'a')), std::string::npos);
    EXPECT_EQ(lines[0].find('b'), std::string::npos);
    std::string tail = "<7> H(c): " + std::string(45, 'b') + "\\r\\n";
    EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail);
}

// A line of length 0 ends the loop, so a leading CR LF stops the logging before OPTIONS is
// reached.
TEST(LogMultiline, NothingForLeadingLineEndsOrNullArguments) {
    log_capture log(7);
    log_multiline(1, "H", "\r\nOPTIONS");
    log_multiline(1, nullptr, "OPTIONS");
    log_multiline(1, "H", nullptr);
    EXPECT_EQ(log.drain(), "");
}

}  // namespace
