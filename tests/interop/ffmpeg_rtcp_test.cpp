// RTCP with a real client: ffmpeg playing over UDP sends receiver reports that the library
// parses, and their LSR field shows that ffmpeg received and read the library's sender reports;
// the figures of those reports reach the connection's statistics record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>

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

TEST_F(FfmpegRtcp, ReportFiguresReachTheConnectionRecord) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/clip";
    std::atomic<bool> done{false};
    process_result r;
    // 12 s: ffmpeg reports about every five seconds, and its first report may come before it
    // has one of our sender reports to refer to (no round-trip time then).
    std::thread player([&] {
        r = run_process({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-rtsp_transport", "udp",
                         "-timeout", "5000000", "-i", url, "-t", "12", "-map", "0:v", "-f", "null", "-"},
                        60);
        done = true;
    });
    // The record keeps the last report's figures.
    unsigned int reports = 0, rtt_us = 0, fraction = 0;
    int lost = 0;
    uint64_t packets = 0;
    while (!done) {
        zmr_rtsp_conn_stats_t rec;
        unsigned int count = 0;
        ASSERT_EQ(zmr_rtsp_get_connection_stats(&rec, 1, &count), 0);
        if (count == 1 && rec.transport == ZMR_RTSP_TRANSPORT_UDP) {
            reports = std::max(reports, rec.receiver_reports);
            rtt_us = std::max(rtt_us, rec.rtt_us);
            fraction = std::max(fraction, rec.fraction_lost);
            lost = std::max(lost, rec.packets_lost);
            packets = std::max(packets, rec.packets_sent);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    player.join();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_GE(reports, 2u);
    // The library's own reading of the reports, for a failure's message.
    std::string rr_lines;
    const std::string logged = log->text();
    for (size_t at = logged.find("RR from"); at != std::string::npos; at = logged.find("RR from", at + 1))
        rr_lines += logged.substr(at, logged.find('\n', at) - at + 1);
    for (const char *what : {"rtt", "no sender report"})
        for (size_t at = logged.find(what); at != std::string::npos; at = logged.find(what, at + 1))
            rr_lines += logged.substr(at, logged.find('\n', at) - at + 1);
    EXPECT_GT(rtt_us, 0u) << rr_lines;
    EXPECT_LT(rtt_us, 1000000u);
    EXPECT_EQ(fraction, 0u);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(packets, 100u);
}

}  // namespace
}  // namespace zmr_test
