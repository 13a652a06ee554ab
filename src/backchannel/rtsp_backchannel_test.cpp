// The backchannel's objects on real sockets and threads: UDP and interleaved reception into
// the host's callback, the sender check, the bounded queue, the bounded release, and the
// backchannel path of SETUP.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "backchannel/rtsp_backchannel.h"
#include "media/sdp.h"
#include "runtime/thread_glue.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/rtp_sender.h"

namespace zmr_test {
namespace {

// Exercises the backchannel with real receiving threads while backchannel_recorder stands in as
// the host, and compares payloads, order and counters. The Backchannel fixture configures bc_
// directly; BackchannelSetup builds on it and sends request text through rtsp_setup_backchannel on
// a hand-made connection record. Thread and descriptor counts are taken in SetUp and must return
// to the same values in TearDown, so a leaked object fails the test that leaked it. The host
// callback is global to the process, so it is saved, replaced before anything is configured, and
// put back at the end.
class Backchannel : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<log_capture>();
        // Counted once the log capture exists; it outlives TearDown's comparison, so any
        // descriptor it holds is in both counts.
        fds_ = open_fd_count();
        threads_ = get_thread_counter(RTSP_THR_CLNT);
        saved_cb_ = rtsp_recv_back_cb;
        rtsp_recv_back_cb = backchannel_recorder::callback;
    }
    void TearDown() override {
        // Null pointers, left by a test that configured nothing or released bc_ itself, only give
        // -2 here.
        rtsp_unbind_backchannel(bc_.client_session, bc_.backchannel_stream);
        // The join inside the unbind is bounded, so a thread may end later than the call returns;
        // the counts are therefore polled instead of read once.
        EXPECT_TRUE(wait_until([&] { return get_thread_counter(RTSP_THR_CLNT) == threads_; }, 5s));
        EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds_; }, 5s));
        // Restored last, when the thread count shows that no receiving thread of this test is left
        // to call the recorder.
        rtsp_recv_back_cb = saved_cb_;
    }
    // Configures bc_ for `format` (0x01 AAC, 0x10 G.711) and mode (0 UDP, 1 interleaved).
    void configure(int format, int mode, const char *client = "127.0.0.1") {
        // The section must be in bc_.sdp before the configure call, which parses it. A failed
        // ASSERT leaves only this helper, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE to
        // stop as well.
        ASSERT_GT(build_sdp_backchannel(bc_.sdp, sizeof bc_.sdp, format), 0);
        char url[64];
        snprintf(url, sizeof url, "%s", client);
        ASSERT_EQ(rtsp_configure_backchannel(&bc_, url, mode), 0);
        ASSERT_NE(bc_.client_session, nullptr);
        ASSERT_NE(bc_.backchannel_stream, nullptr);
    }
    rtsp_session_t *stream() const { return static_cast<rtsp_session_t *>(bc_.backchannel_stream); }
    // Incremented by a receiving thread, hence the atomic load. Valid only while the stream is
    // bound, since it reads through the stream pointer.
    uint32_t foreign() const { return __atomic_load_n(&stream()->counters.foreign, __ATOMIC_RELAXED); }

    std::unique_ptr<log_capture> log_;
    backchannel_recorder recorder_;
    rtsp_backchannel_t bc_{};
    int fds_ = 0;
    int threads_ = 0;
    zmr_recv_back_cb saved_cb_ = nullptr;
};

TEST_F(Backchannel, UdpPayloadsReachTheHostFromTheClientOnly) {
    ASSERT_NO_FATAL_FAILURE(configure(0x10, 0));
    // Like the media pairs: an even port, the next one for RTCP, not a fixed port.
    EXPECT_EQ(bc_.port_udp % 2, 0);
    EXPECT_NE(bc_.port_udp, 2000);
    EXPECT_EQ(bc_.hEventRecv, nullptr);
    const uint16_t server = static_cast<uint16_t>(bc_.port_udp);

    udp_sender client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send_to("127.0.0.1", server, rtp_packet(1, 160, std::string(160, '\x7f'))));
    // bc_ names no client ports, so the first accepted packet settles which port counts as the
    // client's. It has to be through before the other senders start, or one of them could take
    // that place.
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == 1; }, 5s));
    const received_payload p = recorder_.payloads()[0];
    EXPECT_EQ(p.client, "127.0.0.1");
    EXPECT_EQ(p.payload, std::string(160, '\x7f'));
    EXPECT_EQ(p.timestamp, 160u);
    EXPECT_EQ(p.format, 0x10);
    EXPECT_EQ(recorder_.bad_first_argument(), 0);

    // Another port of the client's address after its first packet, and another address.
    udp_sender other_port;
    // Differs from the client in address, while other_port differs in port alone, so both halves
    // of the sender check are covered.
    udp_sender other_address("127.0.0.2");
    ASSERT_TRUE(other_port.ok() && other_address.ok());
    ASSERT_TRUE(other_port.send_to("127.0.0.1", server, rtp_packet(2, 320, "x")));
    ASSERT_TRUE(other_address.send_to("127.0.0.1", server, rtp_packet(3, 480, "y")));
    // Waiting for both refusals means that these packets have been judged before the next ones are
    // sent.
    ASSERT_TRUE(wait_until([&] { return foreign() == 2; }, 5s));
    // Not RTP, then the client again: only the client's packets arrive, in order.
    ASSERT_TRUE(client.send_to("127.0.0.1", server, "not rtp"));
    // Sent from the same socket after the non-RTP datagram, so once "z" has arrived the malformed
    // one has been handled and its counter can be read without another wait.
    ASSERT_TRUE(client.send_to("127.0.0.1", server, rtp_packet(4, 640, "z")));
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == 2; }, 5s));
    EXPECT_EQ(recorder_.payloads()[1].payload, "z");
    EXPECT_EQ(__atomic_load_n(&stream()->counters.malformed, __ATOMIC_RELAXED), 1u);
    // Two packets were refused but one line is expected: the message does not repeat for each
    // packet.
    EXPECT_EQ(log_->count("dropped: not the client's address or port"), 1) << log_->text();

    EXPECT_EQ(rtsp_play_backchannel(bc_.client_session, bc_.backchannel_stream, nullptr), 0);
    EXPECT_EQ(stream()->status, RTSP_STREAM_PLAYED);
}

TEST_F(Backchannel, Ipv6ClientIsMatchedByItsFamily) {
    ASSERT_NO_FATAL_FAILURE(configure(0x10, 0, "::1"));
    udp_sender client("::1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send_to("::1", static_cast<uint16_t>(bc_.port_udp), rtp_packet(1, 0, "v6")));
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == 1; }, 5s));
    EXPECT_EQ(recorder_.payloads()[0].client, "::1");
    // The same port number from IPv4 is another sender.
    udp_sender v4("127.0.0.1");
    ASSERT_TRUE(v4.send_to("127.0.0.1", static_cast<uint16_t>(bc_.port_udp), rtp_packet(2, 0, "v4")));
    // A count of 1 shows that the IPv4 packet did reach the stream and was turned away there, not
    // merely lost on the way.
    EXPECT_TRUE(wait_until([&] { return foreign() == 1; }, 5s));
}

TEST_F(Backchannel, InterleavedPacketsArriveInOrderAndAFullQueueDropsTheOldest) {
    // The host blocks in its first call while 40 more packets come.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Static because the callback below is a plain function pointer, whose lambda cannot capture;
    // it can still name a static variable.
    static std::function<void()> block;
    // Refers to locals of this test, so the blocked call has to be let go before the function
    // returns.
    block = [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    };
    rtsp_recv_back_cb = [](int z, const void *c, char *p, int n, unsigned int ts, int f) {
        const int rc = backchannel_recorder::callback(z, c, p, n, ts, f);
        // The call is recorded before it blocks, so a count of 1 tells the test that the thread is
        // inside the callback. Only the first packet has timestamp 0; the later ones carry 1024
        // and up and pass straight through.
        if (ts == 0) block();
        return rc;
    };
    // Set before configure, which hands the channel to the bind.
    bc_.tcp_chnl_num = 6;
    ASSERT_NO_FATAL_FAILURE(configure(0x01, 1));
    EXPECT_NE(bc_.hEventRecv, nullptr);
    // The totals cover more than this stream, so the test compares the difference between two
    // readings.
    rtsp_client_totals_t before;
    rtsp_client_get_totals(&before);

    std::string first = rtp_packet(0, 0, "first", 97);
    ASSERT_EQ(rstp_backchannel_process(bc_.backchannel_stream, first.data(), static_cast<int>(first.size()),
                                       bc_.hEventRecv),
              0);
    // The first packet must have left the queue before the forty follow; if it still held a place,
    // nine packets would be dropped instead of eight.
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == 1; }, 5s));
    for (uint16_t i = 1; i <= 40; ++i) {
        std::string pkt = rtp_packet(i, i * 1024u, "p" + std::to_string(i), 97);
        // Each call returns 0, including those that push an older packet out.
        ASSERT_EQ(rstp_backchannel_process(bc_.backchannel_stream, pkt.data(), static_cast<int>(pkt.size()),
                                           bc_.hEventRecv),
                  0);
    }
    {
        // Changed under the mutex, so the waiting callback cannot miss the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The queue keeps 32 of the 40 packets, and with the one already in the callback that makes
    // 33.
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == 33; }, 5s)) << recorder_.count();
    const auto got = recorder_.payloads();
    for (size_t k = 1; k < got.size(); ++k) {
        // p1 to p8 were dropped as the oldest, so index 1 holds p9 and index 32 holds p40.
        EXPECT_EQ(got[k].payload, "p" + std::to_string(k + 8));
        EXPECT_EQ(got[k].format, 0x01);
    }
    rtsp_client_totals_t after;
    rtsp_client_get_totals(&after);
    EXPECT_EQ(after.queue_dropped - before.queue_dropped, 8u);
    char empty = 0;
    // An empty frame and a null session are both refused before the queue is touched.
    EXPECT_EQ(rstp_backchannel_process(bc_.backchannel_stream, &empty, 0, bc_.hEventRecv), -1);
    EXPECT_EQ(rstp_backchannel_process(nullptr, &empty, 1, bc_.hEventRecv), -1);
}

TEST_F(Backchannel, ReleaseIsBoundedAndAThreadStuckInTheHostFreesLast) {
    // Static: the stuck thread outlives this function's frame.
    static std::atomic<bool> in_host;
    static std::atomic<bool> leave;
    // Statics keep their values when the test is repeated in one process, so both flags are reset
    // by hand.
    in_host = false;
    leave = false;
    rtsp_recv_back_cb = [](int, const void *, char *, int, unsigned int, int) {
        in_host = true;
        while (!leave.load()) usleep(1000);
        return 0;
    };
    ASSERT_NO_FATAL_FAILURE(configure(0x10, 0));
    udp_sender client;
    ASSERT_TRUE(client.send_to("127.0.0.1", static_cast<uint16_t>(bc_.port_udp), rtp_packet(1, 0, "a")));
    // Without this wait the release could come before the thread enters the callback, and the join
    // would finish early.
    ASSERT_TRUE(wait_until([&] { return in_host.load(); }, 5s));

    const auto start = std::chrono::steady_clock::now();
    // Called directly because rtsp_unbind_backchannel discards this result and returns 0 whether
    // or not a thread is stuck.
    EXPECT_EQ(rtsp_client_unbind(static_cast<rtsp_client_t *>(bc_.client_session)), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // The release has to wait out the join limit, less 50 ms of tolerance; the upper bound leaves
    // room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(RTSP_CLIENT_JOIN_MS - 50));
    EXPECT_LT(took, std::chrono::milliseconds(RTSP_CLIENT_JOIN_MS + 1500));
    // The objects now belong to the stuck thread. Clearing bc_ keeps TearDown from releasing them
    // a second time.
    bc_ = rtsp_backchannel_t{};
    // A UDP stream runs two threads; the one not held in the callback has ended, which leaves one
    // above the starting count.
    EXPECT_EQ(get_thread_counter(RTSP_THR_CLNT), threads_ + 1);  // still in the host
    leave = true;  // it ends and releases the objects (TearDown counts threads and sockets)
}

TEST_F(Backchannel, NullObjectsAndNullCallback) {
    EXPECT_EQ(rtsp_unbind_backchannel(nullptr, nullptr), -2);
    EXPECT_EQ(rtsp_play_backchannel(nullptr, nullptr, nullptr), -1);
    // A description without a stream cannot be bound: nothing is left behind.
    strcpy(bc_.sdp, "v=0\r\n");
    char url[] = "127.0.0.1";
    // The client object can be created from this text, but without a media section there is
    // nothing to bind, so the path that undoes the creation runs.
    EXPECT_EQ(rtsp_configure_backchannel(&bc_, url, 0), -1);
    EXPECT_EQ(bc_.client_session, nullptr);
    EXPECT_EQ(bc_.backchannel_stream, nullptr);

    rtsp_recv_back_cb = nullptr;  // payloads are dropped
    ASSERT_NO_FATAL_FAILURE(configure(0x10, 0));
    udp_sender client;
    rtsp_client_totals_t before;
    rtsp_client_get_totals(&before);
    ASSERT_TRUE(client.send_to("127.0.0.1", static_cast<uint16_t>(bc_.port_udp), rtp_packet(1, 0, "a")));
    EXPECT_TRUE(wait_until(
        [&] {
            rtsp_client_totals_t now;
            rtsp_client_get_totals(&now);
            // The payload counts as delivered although no host is registered, which shows that it
            // passed the packet checks and was dropped only in BCHPacketReceived.
            return now.delivered == before.delivered + 1;
        },
        5s));
    EXPECT_EQ(recorder_.count(), 0u);
}

// The backchannel path of SETUP on a connection whose track 0 plays interleaved on 0-1.
class BackchannelSetup : public Backchannel {
protected:
    void SetUp() override {
        Backchannel::SetUp();
        // Zeroed memory gives a record with no backchannel configured.
        item_ = static_cast<rtsp_session_list_item_t *>(calloc(1, sizeof(rtsp_session_list_item_t)));
        item_->session.session_id = 77;
        snprintf(item_->session.session_token, sizeof item_->session.session_token, "%s", "77");
        // Not an open descriptor: the number is only compared with the media session's socket, and
        // equality is what marks that session as interleaved on this connection.
        item_->session.interface_socket = 1000;
        item_->session.data_socket = -1;
        media_ = static_cast<rtp_session_list_item_t *>(calloc(1, sizeof(rtp_session_list_item_t)));
        // Sessions with another owner are skipped in the channel check, so without this line
        // channels 0 and 1 would count as free.
        media_->rtsp_owner = item_;
        media_->session.socket_rtp = 1000;
        media_->session.channel_rtp = 0;
        media_->session.channel_rtcp = 1;
        slots_[0] = media_;
        item_->session.rtp_si = slots_;
        // The second slot stays null, so the channel check also has to step over an empty entry.
        item_->session.rtp_si_size = 2;
    }
    void TearDown() override {
        // Released before the record is freed, since the backchannel's fields live inside it. The
        // base TearDown comes last because it waits for the threads stopped here.
        rtsp_backchannel_release(&item_->session);
        free(media_);
        free(item_);
        Backchannel::TearDown();
    }
    std::string setup(const std::string &transport, const std::string &control = "audiobackG711", int formats = 0x11,
                      int *rc = nullptr) {
        const std::string request = "SETUP rtsp://127.0.0.1:554/live/" + control + " RTSP/1.0\r\nCSeq: 4\r\n" +
                                    "Require: www.onvif.org/ver20/backchannel\r\nTransport: " + transport + "\r\n\r\n";
        // Must start at 0: a non-zero size means that a reply is already pending, and the function
        // would return -1.
        int size = 0;
        response_[0] = '\0';
        const int r = rtsp_setup_backchannel(request.c_str(), item_, formats, "127.0.0.1", 4, response_, &size);
        if (rc != nullptr) *rc = r;
        // An empty string stands for "nothing written", which the test for a foreign SETUP relies
        // on.
        return size > 0 ? std::string(response_, static_cast<size_t>(size)) : std::string();
    }
    rtsp_session_list_item_t *item_ = nullptr;
    rtp_session_list_item_t *media_ = nullptr;
    rtp_session_list_item_t *slots_[2] = {};
    char response_[RTSP_RESPONSE_BUFFER_SIZE];
};

TEST_F(BackchannelSetup, RefusalsTable) {
    const std::string bad = "RTSP/1.0 400 Bad Request\r\nCSeq: 4\r\nSession: 77\r\n\r\n";
    // Each row reaches a 400 by its own route. AAC against 0x10 leaves no common format bit;
    // "audiobackOpus" is taken as a backchannel request but names no known format; the multicast
    // row has neither channels nor ports; 300 exceeds the channel limit while being read; 1-2 and
    // 7-0 collide with the media's channels 1 and 0.
    struct Case {
        const char *name;
        std::string transport, control;
        int formats;
    } const cases[] = {
        {"format not enabled", "RTP/AVP;unicast;client_port=5000-5001", "audiobackAAC", 0x10},
        {"no known format", "RTP/AVP;unicast;client_port=5000-5001", "audiobackOpus", 0x11},
        {"no transport", "RTP/AVP;multicast", "audiobackG711", 0x11},
        {"channel above 255", "RTP/AVP/TCP;unicast;interleaved=300-301", "audiobackG711", 0x11},
        {"channel of the media's RTCP", "RTP/AVP/TCP;unicast;interleaved=1-2", "audiobackG711", 0x11},
        {"second channel of the media's RTP", "RTP/AVP/TCP;unicast;interleaved=7-0", "audiobackG711", 0x11},
        {"port 0", "RTP/AVP;unicast;client_port=0-1", "audiobackG711", 0x11},
        {"port above 65535", "RTP/AVP;unicast;client_port=70000-70001", "audiobackG711", 0x11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setup(c.transport, c.control, c.formats), bad);
        // The cases share one record, so a client object left by a refused SETUP would show here
        // and also disturb the next case.
        EXPECT_EQ(item_->session.backchannel_params.client_session, nullptr);
    }
    int rc = 0;
    // The Require line contains "backchannel" but not "audioback", so the request is left to the
    // media path.
    EXPECT_EQ(setup("RTP/AVP;unicast;client_port=5000-5001", "trackID=1", 0x11, &rc), "");
    EXPECT_EQ(rc, -1);  // not for the backchannel: the reply stays as it was
}

TEST_F(BackchannelSetup, UdpAndInterleavedReplies) {
    const std::string udp = setup("RTP/AVP;unicast;client_port=5000-5001");
    // A reference, so the checks below see the state after each further SETUP and release.
    const rtsp_backchannel_t &bc = item_->session.backchannel_params;
    ASSERT_NE(bc.client_session, nullptr) << udp;
    char expected[256];
    // Ports and ssrc are random, so the expected text is built from the stored fields; the test
    // thus checks that reply and state agree.
    snprintf(expected, sizeof expected,
             "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77\r\nTransport: RTP/AVP;unicast;server_port=%d-%d;"
             "client_port=5000-5001;ssrc=%08x\r\n\r\n",
             bc.port_udp, bc.port_udp + 1, bc.ssrc);
    EXPECT_EQ(udp, expected);
    // Equal only if the media line stands at the very start of the section, with nothing before
    // it.
    EXPECT_EQ(bc.sdp, std::string(strstr(bc.sdp, "m=audio 0 RTP/AVP 0")));
    // One backchannel per connection: a second SETUP replaces the first.
    EXPECT_EQ(setup("RTP/AVP;unicast;client_port=5002-5003", "audiobackAAC").rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_NE(bc.client_session, nullptr);
    EXPECT_NE(strstr(bc.sdp, "audiobackAAC"), nullptr);
    // Two threads, not four: those of the replaced backchannel have ended and only the new pair
    // runs.
    EXPECT_TRUE(wait_until([&] { return get_thread_counter(RTSP_THR_CLNT) == threads_ + 2; }, 5s));
    rtsp_backchannel_release(&item_->session);
    EXPECT_EQ(bc.client_session, nullptr);

    // The interleaved reply carries no ssrc, in line with the stored 0 checked below.
    EXPECT_EQ(setup("RTP/AVP/TCP;unicast;interleaved=6-7", "audiobackAAC"),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n\r\n");
    EXPECT_EQ(bc.tcp_chnl_num, 6);
    EXPECT_EQ(bc.ssrc, 0u);
    EXPECT_EQ(rtsp_backchannel_channel(&bc, 6), RTSP_BACKCHANNEL_CHANNEL_RTP);
    EXPECT_EQ(rtsp_backchannel_channel(&bc, 7), RTSP_BACKCHANNEL_CHANNEL_RTCP);
    EXPECT_EQ(rtsp_backchannel_channel(&bc, 1), 0);
    // PLAY marks it started only when it is bound.
    EXPECT_EQ(rtsp_backchannel_play(&item_->session), 1);
    EXPECT_EQ(item_->session.recv_backchannel_started, 1);
    rtsp_backchannel_release(&item_->session);
    EXPECT_EQ(item_->session.recv_backchannel_started, 0);
    // After the release both object pointers are null, so PLAY reports 0 and leaves the started
    // flag clear.
    EXPECT_EQ(rtsp_backchannel_play(&item_->session), 0);
    EXPECT_EQ(item_->session.recv_backchannel_started, 0);
    // Both transports named: interleaved, as for the media tracks.
    EXPECT_NE(setup("RTP/AVP/TCP;unicast;interleaved=8-9;client_port=5000-5001").find("interleaved=8-9"),
              std::string::npos);
}

}  // namespace
}  // namespace zmr_test
