// RTCP with a real client: ffmpeg playing over UDP sends receiver reports that the library
// parses, and their LSR field shows that ffmpeg received and read the library's sender reports.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/clip_fixture.h"
#include "support/process.h"

namespace zmr_test {
namespace {

class FfmpegRtcp : public clip_fixture {
protected:
    void SetUp() override {
        if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/test.sh installs it)";
        clip_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_clip("/clip"));
    }
};

TEST_F(FfmpegRtcp, ReceiverReportsOfAUdpClientCarryOurSenderReports) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/clip";
    const process_result r =
        run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-rtsp_transport", "udp", "-timeout",
                     "5000000", "-i", url, "-t", "8", "-map", "0:v", "-f", "null", "-"},
                    60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string logged = log->text();
    // ffmpeg reports every few seconds; once it has one of our sender reports its LSR field is
    // that report's middle NTP bits instead of 0, and the library derives a round-trip time.
    const std::regex report("RR from [0-9A-F]{8}: fr [0-9]+, lost -?[0-9]+ \\([0-9A-F]{6}\\), lseq [0-9]+, "
                            "jitter [0-9]+, lsr ([0-9A-F]{8})");
    int reports = 0, with_lsr = 0;
    for (auto it = std::sregex_iterator(logged.begin(), logged.end(), report); it != std::sregex_iterator(); ++it) {
        ++reports;
        if ((*it)[1] != "00000000") ++with_lsr;
    }
    EXPECT_GE(reports, 1);
    EXPECT_GE(with_lsr, 1);
    // On loopback the round trip is a fraction of a millisecond: rounded to the report's 1/65536 s
    // it may come out slightly negative and is then set to zero. A report whose LSR does not
    // name one of our reports would be "Wrong LSR".
    EXPECT_TRUE(logged.find("diff with dlsr (rtt)") != std::string::npos ||
                logged.find("negative rtt; set to zero") != std::string::npos);
    EXPECT_EQ(logged.find("Wrong LSR"), std::string::npos);
    EXPECT_NE(logged.find("send RTCP packet"), std::string::npos);
}

}  // namespace
}  // namespace zmr_test
