// RTCP reception: validity of compound packets and hostile input, receiver reports with the
// member table and the round-trip time, SDES and BYE, expiry, datagrams from real loopback
// sockets with port learning, and interleaved reports through the connection receive step.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "rtcp/rtcp_test_util.h"
#include "rtcp/rtcp_tools.h"
#include "rtsp/rtsp_server.h"
#include "support/log_capture.h"

namespace {

using namespace zmr_rtcp_test;

constexpr uint32_t our_ssrc = 0x11223344;
constexpr uint32_t client = 0xC0FFEE01;
constexpr const char *session_name = "trackID=0 for 10.0.0.2:5000";

// NTP seconds whose low 16 bits are 3: with no fraction the arrival time A is 0x00030000.
constexpr time_t unix_at_a3 = static_cast<time_t>(int64_t{0xE0000003u} - ntp_offset);

// Every call of the report callback, with the member's block as it was at the call.
struct callback_call {
    rtp_session_list_item_t *item;
    source_item_t *member;
    rtcp_cnv_rr_t previous;
    rtcp_cnv_rr_t rr;
    rtcp_ntp_time_t now;
    rtsp_srv_session_t *rtsp;
};
std::vector<callback_call> calls;

void record_call(rtp_session_list_item_t *item, source_item_t *member, rtcp_cnv_rr_t *rr,
                 rtcp_ntp_time_t now, rtsp_srv_session_t *rtsp) {
    calls.push_back({item, member, member->rr, *rr, now, rtsp});
    rr->avg_delay = 77;  // what the callback sets is what gets stored
}

// Parses from an allocation of exactly the packet's size, so that a read past its end is
// caught by the address sanitizer.
int parse(rtp_session_list_item_t *item, const bytes &b, rtsp_srv_session_t *rtsp = nullptr) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() ? b.size() : 1]);
    if (!b.empty()) memcpy(exact.get(), b.data(), b.size());
    return rtcp_parse(item, rtsp, exact.get(), static_cast<unsigned int>(b.size()));
}

class RtcpReceive : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        f_.session().seq = 4;
    }
    rtp_session_list_item_t *item() { return f_.item(); }

    fake_clock clock_{unix_at_a3};
    session_fixture f_{our_ssrc, session_name, record_call};
};

// ---- Validity and hostile input ----

TEST_F(RtcpReceive, InvalidCompoundsAreRejectedWhole) {
    const bytes good_rr = rr(client, {{our_ssrc}});
    struct Case {
        const char *name;
        bytes pkt;
        const char *log;
    };
    bytes bad_version = good_rr;
    bad_version[0] = 0x40 | 1;
    bytes padding = good_rr;
    padding[0] |= 0x20;
    bytes too_long = good_rr;
    too_long[3] = 10;  // 44 bytes announced in 32
    bytes second_too_long = cat({good_rr, sdes({{client, "a"}})});
    second_too_long[good_rr.size() + 2] = 0xFF;  // 256 KiB announced
    bytes second_bad_version = cat({good_rr, bye({client})});
    second_bad_version[good_rr.size()] = 0x01;
    bytes zero_second = cat({good_rr, bytes(8, 0)});
    const Case cases[] = {
        {"empty", {}, "RTP packet too short"},
        {"three bytes", {0x80, 201, 0}, "RTP packet too short"},
        {"starts with SDES", sdes({{client, "a"}}), "Invalid packet format 0x80ca != 0x80c8"},
        {"starts with BYE", bye({client}), "Invalid packet format 0x80ca != 0x80c8"},
        {"starts with APP", packet(0, RTCP_APP, bytes(8, 0)), "Invalid packet format 0x80cc != 0x80c8"},
        {"version 1", bad_version, "Invalid packet format 0x40c8 != 0x80c8"},
        {"padding bit", padding, "Invalid packet format 0xa0c8 != 0x80c8"},
        // The walk by length fields: where it stopped, where it should have, the version there
        // (-1 when it stopped beyond the datagram).
        {"length beyond the datagram", too_long, "walk -1"},
        {"second length beyond the datagram", second_too_long, "walk -1"},
        {"second packet version 0", second_bad_version, "walk 0"},
        {"zero words behind", zero_second, "walk 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zmr_test::log_capture log;
        EXPECT_EQ(parse(item(), c.pkt), -7);
        const std::string want = c.log;
        if (want.rfind("walk ", 0) == 0) {
            const std::regex line("Invalid packet format 0x[0-9a-f]+ 0x[0-9a-f]+ " + want.substr(5) +
                                  "\n");
            EXPECT_TRUE(std::regex_search(log.text(), line)) << log.text();
        } else {
            EXPECT_TRUE(log.contains(want)) << log.text();
        }
        EXPECT_TRUE(log.contains("RTP session 'trackID=0 for 10.0.0.2:5000': Invalid RTCP packet"));
        EXPECT_TRUE(log.contains("RTP session 'trackID=0 for 10.0.0.2:5000': Pkt size "));
        EXPECT_EQ(rtcp_format_check(c.pkt.data(), static_cast<unsigned int>(c.pkt.size())), -1);
    }
    EXPECT_TRUE(f_.members().empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(f_.session().avg_rtcp_size, 96);  // rejected packets do not count
}

TEST_F(RtcpReceive, HexDumpShowsAtMostTenBytes) {
    zmr_test::log_capture log;
    bytes pkt(16, 0xAB);
    EXPECT_EQ(parse(item(), pkt), -7);
    EXPECT_TRUE(log.contains("Pkt size 16, pkt ab ab ab ab ab ab ab ab ab ab \n")) << log.text();
}

TEST(RtcpParse, WithoutSessionIsRefused) {
    const bytes pkt = rr(client, {});
    EXPECT_EQ(rtcp_parse(nullptr, nullptr, pkt.data(), static_cast<unsigned int>(pkt.size())), -1);
}

// Packets that pass the compound check but whose contents lie: every read stays inside the
// packet, nothing is invented, and the valid parts are still used.
TEST_F(RtcpReceive, HostileContentsAreBoundedByThePacket) {
    struct Case {
        const char *name;
        bytes pkt;
        std::vector<uint32_t> members;  // newest first
        size_t callbacks;
    };
    // RR announcing 31 blocks with room for none.
    bytes rr_huge_count = rr(client, {});
    rr_huge_count[0] = 0x80 | 31;
    // RR with zero length words: no sender SSRC at all, last in the datagram.
    const bytes rr_zero = {0x80, 201, 0, 0};
    // SR with zero length words.
    const bytes sr_zero = {0x80, 200, 0, 0};
    // BYE announcing 31 SSRCs with room for one; the member it names exists.
    bytes bye_huge = bye({client});
    bye_huge[0] = 0x80 | 31;
    // SDES announcing 31 chunks with one; its item claims 200 bytes.
    bytes sdes_long_item = sdes({{0x5D5D0001, "abc"}});
    sdes_long_item[0] = 0x80 | 31;
    sdes_long_item[9] = 200;
    // SDES chunk without terminating item, filling its packet exactly.
    bytes sdes_unterminated = packet(1, RTCP_SDES, {0x5D, 0x5D, 0, 2, 1, 2, 'x', 'y'});
    // An RR whose last block is cut by the packet length: only whole blocks are read.
    bytes rr_cut = rr(client, {{0x99}, {our_ssrc, 0, 0, 100}});
    rr_cut[3] = static_cast<uint8_t>((4 + 4 + 24 + 20) / 4 - 1);
    rr_cut.resize(4 + 4 + 24 + 20);

    const Case cases[] = {
        {"RR count beyond its length", rr_huge_count, {client}, 0},
        {"RR of zero length", rr_zero, {}, 0},
        {"SR of zero length then RR", cat({sr_zero, rr(client, {{our_ssrc}})}), {client}, 1},
        {"BYE count beyond its length", cat({rr(client, {}), bye_huge}), {client}, 0},
        {"SDES item beyond its packet", cat({rr(client, {}), sdes_long_item}),
         {0x5D5D0001, client}, 0},
        {"SDES without END item", cat({rr(client, {}), sdes_unterminated}),
         {0x5D5D0002, client}, 0},
        {"RR block cut by the length", rr_cut, {client}, 0},
        {"unknown type and APP skipped",
         cat({rr(client, {}), packet(0, 210, bytes(4, 1)), packet(0, RTCP_APP, bytes(8, 2)),
              rr(client + 1, {{our_ssrc}})}),
         {client + 1, client}, 1},
        {"trailing bytes beyond the last word", cat({rr(client, {{our_ssrc}}), {0x80, 201, 0}}),
         {client}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session_fixture f(our_ssrc, session_name, record_call);
        calls.clear();
        EXPECT_EQ(parse(f.item(), c.pkt), 0);
        EXPECT_EQ(f.members(), c.members);
        EXPECT_EQ(calls.size(), c.callbacks);
    }
}

TEST_F(RtcpReceive, MemberTableIsBounded) {
    zmr_test::log_capture log;
    // 279 new SSRCs in nine SDES packets of 31 chunks each, behind an empty RR.
    uint32_t next = 0x70000000;
    for (int p = 0; p < 9; ++p) {
        std::vector<std::pair<uint32_t, std::string>> chunks;
        for (int i = 0; i < 31; ++i) chunks.push_back({next++, "x"});
        ASSERT_EQ(parse(item(), cat({rr(client, {}), sdes(chunks)})), 0);
    }
    EXPECT_EQ(f_.members().size(), static_cast<size_t>(RTCP_MAX_MEMBERS));
    // The client and 255 described sources fill the table; every later SSRC is refused.
    EXPECT_TRUE(log.contains("SDes: ssrc 0x700000FF can't be added"));
    EXPECT_TRUE(log.contains("SDes: ssrc 0x70000116 can't be added"));
    EXPECT_FALSE(log.contains("SDes: ssrc 0x700000FE can't be added"));
    EXPECT_EQ(log.count("can't be added"), 279 - 255);
    // Known members still report.
    EXPECT_EQ(parse(item(), rr(client, {{our_ssrc}})), 0);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(RtcpReceive, SdesItemsAreLoggedWithinOneBoundedLine) {
    zmr_test::log_capture log;
    const std::string hostile = "evil\nline %s%n";
    std::string long_name(250, 'L');
    ASSERT_EQ(parse(item(), cat({rr(client, {}), sdes({{client, hostile}, {client + 1, long_name}})})),
              0);
    EXPECT_TRUE(log.contains("SDes: type 1; data (14 bytes): 'evil\\nline %s%n'")) << log.text();
    const std::string prefix = "SDes: type 1; data (250 bytes): '";
    const std::string text = log.text();
    const size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at, 128), prefix + std::string(127 - prefix.size(), 'L') + "'");
}

// ---- Receiver reports ----

TEST_F(RtcpReceive, ReceiverReportRegistersMemberAndReachesCallback) {
    zmr_test::log_capture log;
    block b{our_ssrc, 12, 0x000005, 0x00010020, 33, 0, 0};
    ASSERT_EQ(parse(item(), rr(client, {{0x5555}, b})), 0);
    EXPECT_TRUE(log.contains("RTP session 'trackID=0 for 10.0.0.2:5000': SDes: ssrc 0xC0FFEE01 added"));
    ASSERT_EQ(calls.size(), 1u);
    const callback_call &c = calls[0];
    EXPECT_EQ(c.item, item());
    EXPECT_EQ(c.member, f_.member(client));
    EXPECT_EQ(c.rtsp, nullptr);
    EXPECT_EQ(c.previous.curr_seq, 0);  // a first report has an all-zero previous block
    EXPECT_EQ(c.rr.fraction, 12);
    EXPECT_EQ(c.rr.lost, 5);
    EXPECT_EQ(c.rr.last_seq, 0x00010020u);
    EXPECT_EQ(c.rr.jitter, 33u);
    EXPECT_EQ(c.rr.curr_seq, 4);
    EXPECT_EQ(c.rr.avg_delay, 0);
    EXPECT_EQ(c.now.tv_sec, unix_at_a3 + ntp_offset);

    source_item_t *m = f_.member(client);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rr.avg_delay, 77);
    EXPECT_EQ(m->time2delete, unix_at_a3 + 15);

    // Five seconds later the same client: found again, its previous block visible.
    clock_.advance(5);
    f_.session().seq = 40;
    b.last_seq = 0x00010030;
    ASSERT_EQ(parse(item(), rr(client, {b})), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].member, m);
    EXPECT_EQ(calls[1].previous.last_seq, 0x00010020u);
    EXPECT_EQ(calls[1].previous.avg_delay, 77);
    EXPECT_EQ(calls[1].rr.curr_seq, 40);
    EXPECT_EQ(m->rr.last_seq, 0x00010030u);
    EXPECT_EQ(m->time2delete, unix_at_a3 + 20);
    EXPECT_EQ(f_.members(), std::vector<uint32_t>{client});
    EXPECT_EQ(log.count("SDes: ssrc 0xC0FFEE01 added"), 1);
}

TEST_F(RtcpReceive, ReportWithoutOurBlockRegistersSenderOnly) {
    zmr_test::log_capture log;
    ASSERT_EQ(parse(item(), rr(client, {{0x1234}, {0x5678}})), 0);
    EXPECT_EQ(f_.members(), std::vector<uint32_t>{client});
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.contains("Receiver report does not contain statistics for our ssrc"));
    EXPECT_EQ(f_.member(client)->time2delete, 0);
}

TEST_F(RtcpReceive, LostFieldIsSignedTwentyFourBits) {
    struct Case {
        uint32_t raw;
        int lost;
    };
    const Case cases[] = {{0xFFFFFF, -1}, {0x800000, -8388608}, {0x7FFFFF, 8388607}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        calls.clear();
        block b{our_ssrc};
        b.lost24 = c.raw;
        ASSERT_EQ(parse(item(), rr(client, {b})), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].rr.lost, c.lost);
    }
}

TEST_F(RtcpReceive, RoundTripTimeFromLsrAndDlsr) {
    struct Case {
        const char *name;
        uint32_t lsr, dlsr;
        long sec, usec;
        const char *log;
    };
    // The arrival time A is 0x00030000 throughout.
    const Case cases[] = {
        {"1.5 seconds", 0x00010000, 0x00008000, 1, 500000, "diff with dlsr (rtt): 1.500000 sec."},
        {"exactly the delay", 0x00010000, 0x00020000, 0, 0, "diff with dlsr (rtt): 0.000000 sec."},
        {"LSR after arrival", 0x00030001, 0, 0, 0, "Wrong LSR from client; rtt set to zero"},
        {"delay longer than the round trip", 0x00020000, 0x00018000, 0, 0,
         "negative rtt; set to zero"},
        // No sender report reached the client yet: no round trip to measure, and no complaint.
        {"LSR 0", 0, 0, 0, 0, "no sender report received yet; rtt set to zero"},
        {"LSR 0 with a delay", 0, 0x00010000, 0, 0, "no sender report received yet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zmr_test::log_capture log;
        calls.clear();
        block b{our_ssrc};
        b.lsr = c.lsr;
        b.dlsr = c.dlsr;
        ASSERT_EQ(parse(item(), rr(client, {b})), 0);
        ASSERT_EQ(calls.size(), 1u);  // the report goes on in every case
        EXPECT_EQ(calls[0].rr.rtt.tv_sec, c.sec);
        EXPECT_EQ(calls[0].rr.rtt.tv_usec, c.usec);
        EXPECT_EQ(calls[0].rr.lsr, c.lsr);
        EXPECT_EQ(calls[0].rr.dlsr, c.dlsr);
        EXPECT_TRUE(log.contains(std::string("RTP session 'trackID=0 for 10.0.0.2:5000': ") + c.log))
            << log.text();
        EXPECT_TRUE(log.contains("ntp (196608/00030000) - dlsr"));
        if (c.lsr == 0) {
            EXPECT_FALSE(log.contains("Wrong LSR"));
        }
    }
}

TEST_F(RtcpReceive, AverageSizeAndReceptionTimeFollowValidPackets) {
    const bytes pkt = cat({rr(client, {{our_ssrc}}), sdes({{client, "0123456789"}})});
    ASSERT_EQ(pkt.size(), 32u + 24u);
    ASSERT_EQ(parse(item(), pkt), 0);
    EXPECT_EQ(f_.session().avg_rtcp_size, 56 / 16 + 96 * 15 / 16);
    EXPECT_EQ(f_.session().tc, unix_at_a3 + ntp_offset);
}

// ---- Expiry ----

TEST_F(RtcpReceive, MembersExpireAfterSilenceOrBye) {
    zmr_test::log_capture log;
    const uint32_t quiet = 0xA1, leaving = 0xB2, describer = 0xC3;
    ASSERT_EQ(parse(item(), rr(quiet, {{our_ssrc}})), 0);
    ASSERT_EQ(parse(item(), rr(leaving, {{our_ssrc}})), 0);
    ASSERT_EQ(parse(item(), cat({rr(leaving, {}), sdes({{describer, "d"}})})), 0);
    // A BYE names no new member.
    ASSERT_EQ(parse(item(), cat({rr(leaving, {}), bye({leaving, 0xDEAD})})), 0);
    EXPECT_TRUE(log.contains("ssrc 0x000000B2 marked for deletion due to Bye packet"));
    EXPECT_FALSE(log.contains("ssrc 0x0000DEAD marked"));
    EXPECT_EQ(f_.members(), (std::vector<uint32_t>{describer, leaving, quiet}));

    clock_.advance(5);  // the BYE's five seconds are up, not passed
    clean_member_list(&f_.session());
    EXPECT_EQ(f_.members().size(), 3u);
    clock_.advance(1);
    clean_member_list(&f_.session());
    EXPECT_EQ(f_.members(), (std::vector<uint32_t>{describer, quiet}));
    EXPECT_TRUE(log.contains("RTP session 'trackID=0 for 10.0.0.2:5000': ssrc 0x000000B2 deleted"));

    clock_.advance(9);  // 15 seconds after the last report
    clean_member_list(&f_.session());
    EXPECT_EQ(f_.members(), (std::vector<uint32_t>{describer, quiet}));
    clock_.advance(1);
    clean_member_list(&f_.session());
    // A member that only described itself never expires.
    EXPECT_EQ(f_.members(), std::vector<uint32_t>{describer});
    clock_.advance(100000);
    clean_member_list(&f_.session());
    EXPECT_EQ(f_.members(), std::vector<uint32_t>{describer});
}

TEST_F(RtcpReceive, ReportingMemberStays) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(parse(item(), rr(client, {{our_ssrc}})), 0);
        clock_.advance(10);
        clean_member_list(&f_.session());
        EXPECT_EQ(f_.members(), std::vector<uint32_t>{client}) << i;
    }
}

// ---- Datagrams from real sockets ----

class RtcpReadPacket : public RtcpReceive {
protected:
    void SetUp() override {
        RtcpReceive::SetUp();
        f_.session().socket_rtcp = udp_socket(&server_port_);
        ASSERT_GE(f_.session().socket_rtcp, 0);
        client_a_ = udp_socket(&port_a_);
        client_b_ = udp_socket(&port_b_);
        ASSERT_GE(client_a_, 0);
        ASSERT_GE(client_b_, 0);
    }
    void TearDown() override {
        close(client_a_);
        close(client_b_);
    }
    void send_from(int fd, const bytes &b) {
        const sockaddr_in to = loopback(server_port_);
        ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(b.size()));
        ASSERT_TRUE(readable(f_.session().socket_rtcp, 2000));
    }
    void set_endpoint(const char *addr, uint16_t port) {
        sockaddr_in e{};
        e.sin_family = AF_INET;
        e.sin_port = htons(port);
        inet_pton(AF_INET, addr, &e.sin_addr);
        memcpy(&f_.session().rtcp_endpoint4, &e, sizeof e);
    }
    uint16_t endpoint_port() { return ntohs(f_.session().rtcp_endpoint4.sin_port); }

    uint16_t server_port_ = 0, port_a_ = 0, port_b_ = 0;
    int client_a_ = -1, client_b_ = -1;
};

TEST_F(RtcpReadPacket, FirstDatagramTeachesTheRtcpPort) {
    zmr_test::log_capture log;
    set_endpoint("127.0.0.1", 5003);
    send_from(client_a_, rr(client, {{our_ssrc}}));
    EXPECT_EQ(rtcp_read_packet(item()), 0);
    EXPECT_EQ(endpoint_port(), port_a_);
    EXPECT_EQ(f_.session().endpoint_flags & 1, 1);
    EXPECT_TRUE(log.contains("Change RTCP destination port 5003->" + std::to_string(port_a_)));
    EXPECT_EQ(calls.size(), 1u);

    // Once learned, a datagram from elsewhere changes nothing.
    send_from(client_b_, rr(client, {{our_ssrc}}));
    EXPECT_EQ(rtcp_read_packet(item()), 0);
    EXPECT_EQ(endpoint_port(), port_a_);
    EXPECT_EQ(calls.size(), 2u);
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &f_.session().rtcp_endpoint4.sin_addr, addr, sizeof addr);
    EXPECT_STREQ(addr, "127.0.0.1");  // the address stays
}

TEST_F(RtcpReadPacket, MulticastDestinationIsKept) {
    set_endpoint("239.1.2.3", 5003);
    send_from(client_a_, rr(client, {{our_ssrc}}));
    EXPECT_EQ(rtcp_read_packet(item()), 0);
    EXPECT_EQ(endpoint_port(), 5003);
    EXPECT_EQ(f_.session().endpoint_flags & 1, 0);
}

TEST_F(RtcpReadPacket, InvalidZeroAndFailedReads) {
    zmr_test::log_capture log;
    set_endpoint("127.0.0.1", port_a_);
    send_from(client_a_, {0x81, 202, 0, 0});
    EXPECT_EQ(rtcp_read_packet(item()), -7);

    send_from(client_a_, {});
    EXPECT_EQ(rtcp_read_packet(item()), 0);
    EXPECT_TRUE(log.contains("RTP session 'trackID=0 for 10.0.0.2:5000': RTCP socket returns zero bytes"));

    // Nothing waiting: the read does not block, and an empty socket is no socket error.
    EXPECT_LT(rtcp_read_packet(item()), 0);
    EXPECT_FALSE(log.contains("RTCP socket reading error")) << log.text();
    // A socket that fails is logged and its error returned.
    const int fd = f_.session().socket_rtcp;
    f_.session().socket_rtcp = 1000000;
    EXPECT_LT(rtcp_read_packet(item()), 0);
    f_.session().socket_rtcp = fd;
    EXPECT_TRUE(log.contains("RTP session 'trackID=0 for 10.0.0.2:5000':  RTCP socket reading error: "))
        << log.text();
    EXPECT_TRUE(f_.members().empty());
}

// Anyone may send to a session's RTCP port. Only the client's own host is listened to: a
// datagram from elsewhere neither moves the reports nor reaches the rate adaptation. The
// client's address counts in either form (IPv4, or IPv4-mapped IPv6 as the server's sockets
// see it).
TEST_F(RtcpReadPacket, DatagramsFromAnotherHostAreDroppedAndCounted) {
    const struct {
        const char *name;
        bool mapped;
    } forms[] = {{"IPv4 endpoint", false}, {"IPv4-mapped endpoint", true}};
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        zmr_test::log_capture log;
        calls.clear();
        f_.session().endpoint_flags = 0;
        f_.session().foreign_datagrams = 0;
        if (form.mapped) {
            sockaddr_in6 e{};
            e.sin6_family = AF_INET6;
            e.sin6_port = htons(5003);
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &e.sin6_addr);
            f_.session().rtcp_endpoint = e;
        } else {
            set_endpoint("127.0.0.1", 5003);
        }
        uint16_t stranger_port = 0;
        const int stranger = udp_socket(&stranger_port, "127.0.0.2");
        ASSERT_GE(stranger, 0);
        for (int i = 0; i < 3; ++i) {
            send_from(stranger, rr(client, {{our_ssrc}}));
            EXPECT_EQ(rtcp_read_packet(item()), RTCP_FOREIGN_SOURCE);
        }
        close(stranger);
        EXPECT_EQ(endpoint_port(), 5003);
        EXPECT_EQ(f_.session().endpoint_flags & 1, 0);
        EXPECT_EQ(f_.session().foreign_datagrams, 3u);
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(log.contains("RTCP datagram from 127.0.0.2:" + std::to_string(stranger_port) +
                                 " dropped: not from the client (3 so far)"))
            << log.text();
        // The client itself still teaches its port.
        send_from(client_a_, rr(client, {{our_ssrc}}));
        EXPECT_EQ(rtcp_read_packet(item()), 0);
        EXPECT_EQ(endpoint_port(), port_a_);
        EXPECT_EQ(calls.size(), 1u);
    }
}

// ---- Interleaved reports through the connection receive step ----

TEST_F(RtcpReceive, InterleavedReportReachesTheSessionOfItsChannel) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    session_fixture first(0x01010101, "trackID=0 for 10.0.0.2:5000", record_call);
    rtp_session_list_item_t *slots[2] = {first.item(), item()};
    // The connection owns both sessions: only its own sessions take its interleaved reports.
    const auto owner = std::make_unique<rtsp_session_list_item_t>();
    rtsp_srv_session_t &rtsp = owner->session;
    first.item()->rtsp_owner = owner.get();
    item()->rtsp_owner = owner.get();
    rtsp.session_id = 9;
    rtsp.interface_socket = pair[0];
    rtsp.data_socket = -1;
    rtsp.rtp_si = slots;
    rtsp.rtp_si_size = 2;
    rtsp.backchannel_params.tcp_chnl_num = -1;

    // Channel 3 names slot 1; the frame is followed by a request on the same stream.
    const bytes report = cat({rr(client, {{our_ssrc}}), sdes({{client, "10.0.0.2:5000"}})});
    bytes stream = {'$', 3, static_cast<uint8_t>(report.size() >> 8), static_cast<uint8_t>(report.size())};
    stream.insert(stream.end(), report.begin(), report.end());
    const std::string request = "OPTIONS rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    stream.insert(stream.end(), request.begin(), request.end());
    ASSERT_EQ(write(pair[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

    char buf[RTSP_RECV_BUFFER_SIZE];
    rtsp_recv_param_t param{};
    EXPECT_EQ(rtsp_receive(buf, sizeof buf, &rtsp, &param), 0);  // '$'
    EXPECT_EQ(rtsp_receive(buf, sizeof buf, &rtsp, &param), 0);  // frame header
    EXPECT_EQ(rtsp_receive(buf, sizeof buf, &rtsp, &param), 0);  // payload, parsed
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].item, item());
    EXPECT_EQ(calls[0].rtsp, &rtsp);
    EXPECT_EQ(f_.members(), std::vector<uint32_t>{client});
    EXPECT_TRUE(first.members().empty());

    int r = 0;
    for (int i = 0; i < 200 && r == 0; ++i) r = rtsp_receive(buf, sizeof buf, &rtsp, &param);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(std::string(buf), request);

    // A shared session in the connection's slot (a multicast session, owned by its own
    // thread) takes nothing from the connection: its members are that thread's.
    zmr_test::log_capture log;
    first.item()->rtsp_owner = nullptr;
    const bytes other = rr(0x0BADBAD0, {{our_ssrc}});
    bytes frame = {'$', 1, 0, static_cast<uint8_t>(other.size())};
    frame.insert(frame.end(), other.begin(), other.end());
    ASSERT_EQ(write(pair[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    param = rtsp_recv_param_t{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rtsp_receive(buf, sizeof buf, &rtsp, &param), 0);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(first.members().empty());
    EXPECT_TRUE(log.contains("RTSP session 9: encapsulated RTCP report for shared session trackID=0 for 10.0.0.2:5000 dropped"))
        << log.text();
    close(pair[0]);
    close(pair[1]);
}

TEST_F(RtcpReceive, InterleavedGarbageIsDroppedAndTheStreamGoesOn) {
    zmr_test::log_capture log;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    rtp_session_list_item_t *slots[1] = {item()};
    const auto owner = std::make_unique<rtsp_session_list_item_t>();
    rtsp_srv_session_t &rtsp = owner->session;
    item()->rtsp_owner = owner.get();
    rtsp.interface_socket = pair[0];
    rtsp.data_socket = -1;
    rtsp.rtp_si = slots;
    rtsp.rtp_si_size = 1;
    rtsp.backchannel_params.tcp_chnl_num = -1;
    bytes stream = {'$', 1, 0, 5, 0x80, 201, 0xFF, 0xFF, 0};  // claims 256 KiB
    const bytes good = rr(client, {{our_ssrc}});
    stream.insert(stream.end(), {'$', 1, 0, static_cast<uint8_t>(good.size())});
    stream.insert(stream.end(), good.begin(), good.end());
    ASSERT_EQ(write(pair[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

    char buf[RTSP_RECV_BUFFER_SIZE];
    rtsp_recv_param_t param{};
    // '$', frame header and payload, twice.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rtsp_receive(buf, sizeof buf, &rtsp, &param), 0);
    EXPECT_TRUE(log.contains("Invalid RTCP packet"));
    EXPECT_EQ(calls.size(), 1u);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
