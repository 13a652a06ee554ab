// What a client saved compared with what the host pushed (see saved_units.h).
#include "support/saved_units.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zmr_test {

std::vector<bytes> ffmpeg_saved_units(const std::string &url, const std::string &transport, int seconds,
                                      const std::string &format, bool from_join, int timeout_seconds,
                                      process_result *result, const std::string &path) {
    const temp_file scratch(path.empty() ? "." + format : std::string());
    const std::string &out = path.empty() ? scratch.path() : path;
    EXPECT_FALSE(out.empty()) << "no scratch file";
    if (out.empty()) return {};
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y",
                                     "-rtsp_transport", transport, "-timeout", "5000000", "-i", url,
                                     "-t", std::to_string(seconds), "-map", "0:v", "-c", "copy"};
    if (from_join) argv.push_back("-copyinkf");
    argv.insert(argv.end(), {"-f", format, out});
    *result = run_process(argv, timeout_seconds);
    return nal_units(read_file(out));
}

void expect_units_as_pushed(const std::vector<bytes> &got, size_t from_got, const std::vector<bytes> &pushed,
                            size_t from_pushed, int (*type_of)(const bytes &), size_t *compared) {
    *compared = 0;
    ASSERT_FALSE(pushed.empty());
    for (size_t i = from_got; i < got.size(); ++i, ++*compared) {
        const bytes &expected = pushed[(from_pushed + *compared) % pushed.size()];
        if (i + 1 == got.size() && got[i].size() < expected.size()) {
            // The last picture may be cut where the client stopped reading.
            EXPECT_EQ(got[i], expected.substr(0, got[i].size())) << "unit " << *compared;
            break;
        }
        ASSERT_EQ(got[i].size(), expected.size()) << "unit " << *compared << " (type " << type_of(got[i]) << ")";
        ASSERT_TRUE(got[i] == expected) << "unit " << *compared << " differs";
    }
}

int framecrc_frames(const std::string &output) {
    int frames = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0,", 0) == 0) ++frames;
    return frames;
}

std::string framecrc_messages(const std::string &output) {
    std::string text;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#' && (line[0] < '0' || line[0] > '9')) text += line + "\n";
    return text;
}

}  // namespace zmr_test
