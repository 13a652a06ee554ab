// The asynchronous send queue of interleaved sessions: lag check, whole-frame shedding, the
// consumer's record buffer, restart on a key frame, and producer and consumer on real threads
// writing into a real socket pair.
#include "rtp/rtp_async.h"

#include <sched.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/rtsp_write_lock.h"
#include "rtp/rtp_test_util.h"
#include "rtp/rtsp_send.h"
#include "support/log_capture.h"

namespace {

using namespace zmr_rtp_test;
using namespace std::chrono_literals;

// One RTP packet built by hand: 12-byte header and a payload of the given size.
struct packet {
    uint8_t header[12];
    bytes payload;
    iovec iov[3];
    packet(uint32_t ts, bool marker, size_t size, uint16_t seq = 0) : payload(pattern(size, seq)) {
        header[0] = 0x80;
        header[1] = static_cast<uint8_t>(96 | (marker ? 0x80 : 0));
        header[2] = static_cast<uint8_t>(seq >> 8);
        header[3] = static_cast<uint8_t>(seq);
        header[4] = static_cast<uint8_t>(ts >> 24);
        header[5] = static_cast<uint8_t>(ts >> 16);
        header[6] = static_cast<uint8_t>(ts >> 8);
        header[7] = static_cast<uint8_t>(ts);
        memset(header + 8, 0, 4);
        iov[0] = {header, sizeof header};
        iov[1] = {payload.data(), payload.size()};
        iov[2] = {nullptr, 0};
    }
};

// Queues a packet as the fan-out does: with the registry lock held.
int queue(rtp_session_list_item_t *s, const packet &p, bool key) {
    zmr::sm4_guard lock(&rtp_sessions_sm4);
    return rtp_session_send_async(s, const_cast<iovec *>(p.iov), 2, key);
}

// Record of 1016 bytes: prefix 4, header 12, payload 1000.
constexpr size_t record = 1016;

class RtpAsyncQueue : public ::testing::Test {
protected:
    rtp_media_t video = make_media(96);
    stream_pair pair;

    // Drains the queue into the pair and returns the (sequence, timestamp) of each record. A
    // write carries one or more whole records.
    std::vector<std::pair<uint16_t, uint32_t>> drain(rtp_session_list_item_t *s) {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        for (int n; (n = rtp_send_async(pair.local, s)) > 0;) {
            const bytes r = pair.read(static_cast<size_t>(n));
            EXPECT_EQ(r.size(), static_cast<size_t>(n));
            for (size_t at = 0; at + 4 <= r.size();) {
                EXPECT_EQ(r[at], 0x24);
                const size_t len = static_cast<size_t>(r[at + 2] << 8 | r[at + 3]);
                EXPECT_LE(at + 4 + len, r.size()) << "a write ended inside a record";
                if (at + 4 + len > r.size()) break;
                const rtp_packet p = parse(bytes(r.begin() + static_cast<long>(at) + 4,
                                                 r.begin() + static_cast<long>(at + 4 + len)));
                out.emplace_back(p.seq, p.ts);
                at += 4 + len;
            }
        }
        return out;
    }
};

struct lag_case {
    const char *what;
    uint32_t oldest;
    bool oldest_ends_frame;
    uint32_t ts;
    int expected;
};

TEST_F(RtpAsyncQueue, LagCheckRefusesPacketsHalfASecondBehindAtFrameBoundaries) {
    const lag_case cases[] = {
        {"half a second behind", 90000, true, 135000, -1},
        {"just under half a second", 90000, true, 134999, 0},
        {"frame already begun is queued to its end", 90000, false, 500000, 0},
        {"timestamps wrapped", 4294967000u, true, 100, 0},
    };
    for (const lag_case &c : cases) {
        SCOPED_TRACE(c.what);
        zmr_test::log_capture log;
        rtp_session_fixture s(&video, 1, 64 * 1024);
        s.session().need_key_frame = 0;
        ASSERT_EQ(queue(s.item(), packet(c.oldest, c.oldest_ends_frame, 100), true), 0);
        EXPECT_EQ(s.item()->rtp_async_full_frame, c.oldest_ends_frame ? 1 : 0);
        const int used = rtp_has_async_data(s.item());
        EXPECT_EQ(queue(s.item(), packet(c.ts, true, 100), false), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(rtp_has_async_data(s.item()), 2 * used);
            EXPECT_EQ(s.session().need_key_frame, 0);
        } else {
            EXPECT_EQ(rtp_has_async_data(s.item()), used);
            EXPECT_EQ(s.session().need_key_frame, 1);
            EXPECT_TRUE(log.contains("RTP session 'test session 1': stop sending, ts 90000 135000")) << log.text();
            // A session that already waits is refused again without a second line.
            EXPECT_EQ(queue(s.item(), packet(c.ts, true, 100), true), -1);
            EXPECT_EQ(log.count("stop sending"), 1);
        }
    }
}

// Through the fan-out in copy mode: a client that reads nothing falls half a second behind and
// is stopped; later frames are not queued; once drained, the next key frame restarts it.
TEST_F(RtpAsyncQueue, StoppedSessionRestartsOnFirstKeyFrameAfterDrain) {
    zmr_test::log_capture log;
    owner_fixture owner(pair.local);
    rtp_session_fixture s(&video, 2, 256 * 1024);
    s.use_interleaved(&owner.item, 0);
    s.play();
    rtsp_send_set_tcp_mode(1);
    bytes frame = pattern(2000);
    uint32_t ts = 90000;
    // 30 frames per second, 3000 ticks apart: the sixteenth frame is half a second behind.
    for (int i = 0; i < 15; ++i, ts += 3000)
        EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 2000, ts, 512, i == 0), 0) << i;
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 2000, ts, 512, 0), -1);
    EXPECT_EQ(s.session().need_key_frame, 1);
    EXPECT_TRUE(log.contains("RTP session 'test session 2': stop sending, ts 90000 135000")) << log.text();
    const int queued = rtp_has_async_data(s.item());
    ts += 3000;
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 2000, ts, 512, 0), 0);  // not offered
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 2000, ts, 512, 1), -1);  // still behind
    EXPECT_EQ(rtp_has_async_data(s.item()), queued);

    EXPECT_EQ(drain(s.item()).size(), 30u);
    ts += 3000;
    const uint16_t first_seq = static_cast<uint16_t>(video.data.seq + 1);
    EXPECT_EQ(rtp_send(&video, reinterpret_cast<char *>(frame.data()), 2000, ts, 512, 1), 0);
    EXPECT_EQ(s.session().need_key_frame, 0);
    EXPECT_TRUE(log.contains("RTP session 'test session 2': start sending, ts: 141000 141000")) << log.text();
    const auto restarted = drain(s.item());
    ASSERT_EQ(restarted.size(), 2u);
    EXPECT_EQ(restarted[0].first, first_seq);
    EXPECT_EQ(restarted[1].first, static_cast<uint16_t>(first_seq + 1));
    rtsp_send_set_tcp_mode(0);
}

// Overflow keeps the frame at the head (it may be partly written already) and drops all behind
// it; a key-frame packet that fits after that is queued at once, anything else is refused.
TEST_F(RtpAsyncQueue, OverflowShedsFramesBehindTheHeadFrame) {
    for (bool key : {true, false}) {
        SCOPED_TRACE(key ? "key-frame packet" : "other packet");
        zmr_test::log_capture log;
        rtp_session_fixture s(&video, 3, 5 * record + 500);
        s.session().need_key_frame = 0;
        // Frame A: three packets; frame B: two packets. 500 bytes stay free.
        for (uint16_t i = 0; i < 3; ++i) ASSERT_EQ(queue(s.item(), packet(1000, i == 2, 1000, i), i == 0), 0);
        for (uint16_t i = 3; i < 5; ++i) ASSERT_EQ(queue(s.item(), packet(2000, i == 4, 1000, i), false), 0);
        EXPECT_EQ(queue(s.item(), packet(3000, false, 1000, 5), key), key ? 0 : -1);
        EXPECT_TRUE(log.contains("RTP session 'test session 3': no room for packet; drop data")) << log.text();
        EXPECT_TRUE(log.contains("Skip 2032 bytes, 3048 byles left in buffer")) << log.text();
        EXPECT_EQ(s.session().need_key_frame, key ? 0 : 1);
        EXPECT_EQ(s.item()->rtp_async_full_frame, key ? 0 : 1);

        const auto records = drain(s.item());
        std::vector<uint16_t> seqs;
        for (const auto &r : records) seqs.push_back(r.first);
        EXPECT_EQ(seqs, key ? std::vector<uint16_t>({0, 1, 2, 5}) : std::vector<uint16_t>({0, 1, 2}));
    }
}

TEST_F(RtpAsyncQueue, EpisodeOfMissingRoomIsLoggedOnceUntilAnAppendSucceeds) {
    zmr_test::log_capture log;
    rtp_session_fixture s(&video, 4, 2 * record);
    s.session().need_key_frame = 0;
    const packet never_fits(1000, true, 3000, 9);
    EXPECT_EQ(queue(s.item(), never_fits, false), -1);
    EXPECT_EQ(queue(s.item(), never_fits, true), -1);
    EXPECT_EQ(log.count("no room for packet"), 1);
    EXPECT_EQ(s.item()->rtp_async_data.error_log_flag, 1);
    ASSERT_EQ(queue(s.item(), packet(1000, true, 1000, 1), true), 0);
    EXPECT_EQ(s.item()->rtp_async_data.error_log_flag, 0);
    EXPECT_EQ(queue(s.item(), never_fits, true), -1);
    EXPECT_EQ(log.count("no room for packet"), 2);
}

// Only one unfinished frame queued: nothing is worth keeping, the queue is emptied.
TEST_F(RtpAsyncQueue, UnfinishedHeadFrameIsEmptiedCompletely) {
    for (bool key : {true, false}) {
        SCOPED_TRACE(key ? "key-frame packet" : "other packet");
        zmr_test::log_capture log;
        rtp_session_fixture s(&video, 5, 5 * record + 500);
        s.session().need_key_frame = 0;
        for (uint16_t i = 0; i < 5; ++i) ASSERT_EQ(queue(s.item(), packet(1000, false, 1000, i), i == 0), 0);
        EXPECT_EQ(queue(s.item(), packet(1000, false, 1000, 5), key), key ? 0 : -1);
        EXPECT_EQ(rtp_has_async_data(s.item()), key ? static_cast<int>(record) : 0);
        EXPECT_EQ(s.session().need_key_frame, key ? 0 : 1);
        EXPECT_FALSE(log.contains("failed to skip data")) << log.text();
    }
}

// A complete head frame and nothing behind it: nothing can be removed behind it, the queue is
// emptied and the error logged.
TEST_F(RtpAsyncQueue, QueueHoldingExactlyTheHeadFrameIsEmptied) {
    zmr_test::log_capture log;
    rtp_session_fixture s(&video, 6, 2 * record + 500);
    s.session().need_key_frame = 0;
    ASSERT_EQ(queue(s.item(), packet(1000, false, 1000, 0), true), 0);
    ASSERT_EQ(queue(s.item(), packet(1000, true, 1000, 1), false), 0);
    EXPECT_EQ(queue(s.item(), packet(4000, false, 1000, 2), false), -1);
    EXPECT_EQ(rtp_has_async_data(s.item()), 0);
    EXPECT_TRUE(log.contains("RTP session 'test session 6': failed to skip data in async buffer")) << log.text();
}

// The consumer's buffer holds 1600 bytes: a record of exactly 1600 is written, one of 1601 is
// skipped with an error and the next record follows.
TEST_F(RtpAsyncQueue, ConsumerWritesRecordOf1600AndSkipsRecordOf1601) {
    zmr_test::log_capture log;
    rtp_session_fixture s(&video, 7, 8 * 1024);
    s.session().channel_rtp = 6;
    packet too_big(1, true, 1601 - 16, 1), fits(1, true, 1600 - 16, 2);
    {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        ASSERT_EQ(rtp_put_async_data(s.item(), too_big.iov, 2), 0);
        ASSERT_EQ(rtp_put_async_data(s.item(), fits.iov, 2), 0);
    }
    EXPECT_EQ(rtp_send_async(pair.local, s.item()), 0);
    EXPECT_TRUE(log.contains(
        "RTP session 'test session 7': no space to read packet from async buffer: 1600 < 1601. Skip one"))
        << log.text();
    EXPECT_EQ(pair.readable(), 0);
    EXPECT_EQ(rtp_has_async_data(s.item()), 1600);
    EXPECT_EQ(rtp_send_async(pair.local, s.item()), 1600);
    const bytes r = pair.read(1600);
    ASSERT_EQ(r.size(), 1600u);
    EXPECT_EQ(bytes(r.begin(), r.begin() + 4), bytes({0x24, 6, 0x06, 0x3C}));
    EXPECT_EQ(parse(bytes(r.begin() + 4, r.end())).seq, 2);
    EXPECT_EQ(rtp_has_async_data(s.item()), 0);
}

TEST_F(RtpAsyncQueue, ConsumerOnEmptyQueueAndSocketErrors) {
    zmr_test::log_capture log;
    rtp_session_fixture s(&video, 8, 8 * 1024);
    EXPECT_EQ(rtp_send_async(pair.local, s.item()), 0);
    EXPECT_EQ(rtp_send_async(pair.local, nullptr), 0);
    EXPECT_EQ(rtp_has_async_data(nullptr), 0);
    EXPECT_EQ(pair.readable(), 0);

    s.session().need_key_frame = 0;
    ASSERT_EQ(queue(s.item(), packet(1, true, 100), true), 0);
    pair.close_peer();
    EXPECT_EQ(rtp_send_async(pair.local, s.item()), -1);
    EXPECT_TRUE(log.contains("RTP session 'test session 8': send error: ")) << log.text();
    // The record is not put back: the connection ends on this failure anyway.
    EXPECT_EQ(rtp_has_async_data(s.item()), 0);
}

// Two tracks of one connection, each filled by its own frame thread in copy mode, drained in
// turns by a connection thread while the client reads: every record arrives whole and in order.
TEST_F(RtpAsyncQueue, ProducersAndConsumerOnThreadsDeliverEveryRecordInOrder) {
    rtp_media_t audio = make_media(0, 8000);
    owner_fixture owner(pair.local);
    rtp_session_fixture v(&video, 10, 2 * 1024 * 1024), a(&audio, 11, 512 * 1024);
    v.use_interleaved(&owner.item, 0);
    a.use_interleaved(&owner.item, 2);
    v.play();
    a.play();
    rtsp_send_set_tcp_mode(1);
    constexpr int frames = 300;
    const uint16_t v_first = static_cast<uint16_t>(video.data.seq + 1);
    const uint16_t a_first = static_cast<uint16_t>(audio.data.seq + 1);

    std::atomic<int> producing{2};
    auto producer = [&](rtp_media_t *m, size_t size) {
        bytes frame = pattern(size);
        // Timestamps one tick apart and rings that hold every frame: nothing is refused or shed,
        // so every record must arrive.
        for (int i = 0; i < frames; ++i)
            EXPECT_EQ(rtp_send(m, reinterpret_cast<char *>(frame.data()), static_cast<int>(size),
                               static_cast<uint32_t>(i + 1), 512, i == 0),
                      0);
        producing.fetch_sub(1);
    };
    std::thread consumer([&] {
        for (;;) {
            const bool done = producing.load() == 0;
            int written = 0;
            for (rtp_session_list_item_t *s : {v.item(), a.item()}) {
                const int rc = rtp_send_async(pair.local, s);
                EXPECT_GE(rc, 0);
                if (rc > 0) ++written;
            }
            if (done && written == 0 && rtp_has_async_data(v.item()) == 0 && rtp_has_async_data(a.item()) == 0) break;
            if (written == 0) sched_yield();
        }
    });
    std::map<int, int> count;
    std::map<int, uint16_t> next_seq = {{0, v_first}, {2, a_first}};
    std::thread reader([&] {
        const int expected_total = frames * 3 + frames;  // video 3000 bytes: 3 packets; audio 1
        for (int n = 0; n < expected_total; ++n) {
            const bytes prefix = pair.read(4, 10s);
            ASSERT_EQ(prefix.size(), 4u);
            ASSERT_EQ(prefix[0], 0x24);
            const size_t len = static_cast<size_t>(prefix[2] << 8 | prefix[3]);
            const rtp_packet p = parse(pair.read(len, 10s));
            EXPECT_EQ(p.seq, next_seq[prefix[1]]) << "channel " << int(prefix[1]);
            next_seq[prefix[1]] = static_cast<uint16_t>(p.seq + 1);
            ++count[prefix[1]];
        }
    });
    std::thread pv(producer, &video, 3000), pa(producer, &audio, 160);
    pv.join();
    pa.join();
    consumer.join();
    reader.join();
    rtsp_send_set_tcp_mode(0);
    EXPECT_EQ(count[0], frames * 3);
    EXPECT_EQ(count[2], frames);
    EXPECT_EQ(pair.readable(), 0);
}

// A write takes as many whole records as are queued, up to 64 KB, and never ends inside a
// record: 100 records of 1016 bytes leave in a write of 64 and one of 36.
TEST_F(RtpAsyncQueue, QueuedRecordsLeaveInWholeRecordWritesOfAtMost64KB) {
    rtp_session_fixture s(&video, 12, 256 * 1024);
    s.session().need_key_frame = 0;
    for (uint16_t i = 0; i < 100; ++i) ASSERT_EQ(queue(s.item(), packet(1, i % 4 == 3, 1000, i), false), 0);
    EXPECT_EQ(rtp_send_async(pair.local, s.item()), static_cast<int>(64 * record));
    EXPECT_EQ(pair.readable(), static_cast<int>(64 * record));
    EXPECT_EQ(rtp_send_async(pair.local, s.item()), static_cast<int>(36 * record));
    EXPECT_EQ(rtp_send_async(pair.local, s.item()), 0);
    EXPECT_EQ(rtp_has_async_data(s.item()), 0);
    const bytes all = pair.read(100 * record);
    ASSERT_EQ(all.size(), 100 * record);
    for (uint16_t i = 0; i < 100; ++i) {
        const bytes one(all.begin() + static_cast<long>(i * record) + 4, all.begin() + static_cast<long>((i + 1) * record));
        EXPECT_EQ(all[i * record], 0x24);
        EXPECT_EQ(parse(one).seq, i);
    }
}

// A socket that takes only part of a write: the record it cut is finished before anything else
// goes on the connection, so replies written meanwhile under the write lock (as the connection
// thread's replies and reports are) land between records, never inside one.
TEST_F(RtpAsyncQueue, RecordCutByAFullSocketIsFinishedBeforeAnyOtherWrite) {
    owner_fixture owner(pair.local);
    rtp_session_fixture s(&video, 13, 256 * 1024);
    s.use_interleaved(&owner.item, 0);
    s.session().need_key_frame = 0;
    const int small = 4096;
    ASSERT_EQ(setsockopt(pair.local, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr uint16_t records = 60;
    for (uint16_t i = 0; i < records; ++i) ASSERT_EQ(queue(s.item(), packet(1, false, 1000, i), false), 0);
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    constexpr int replies = 20;
    const size_t expected = records * record + replies * reply.size();

    bytes got;
    std::thread reader([&] {
        while (got.size() < expected) {
            const bytes chunk = pair.read(std::min<size_t>(700, expected - got.size()), 5s);
            if (chunk.empty()) break;
            got.insert(got.end(), chunk.begin(), chunk.end());
            sched_yield();
        }
    });
    std::thread replier([&] {
        for (int i = 0; i < replies; ++i) {
            zmr::write_guard hold(&owner.item.session);
            size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t n = send(pair.local, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        }
    });
    while (rtp_has_async_data(s.item()) > 0) ASSERT_GT(rtp_send_async(pair.local, s.item()), 0);
    replier.join();
    reader.join();
    ASSERT_EQ(got.size(), expected);

    uint16_t next = 0;
    int replies_seen = 0;
    for (size_t at = 0; at < got.size();) {
        if (got[at] == 0x24) {
            ASSERT_LE(at + record, got.size());
            ASSERT_EQ(got[at + 2] << 8 | got[at + 3], static_cast<int>(record - 4)) << "at " << at;
            EXPECT_EQ(parse(bytes(got.begin() + static_cast<long>(at) + 4, got.begin() + static_cast<long>(at + record))).seq,
                      next++);
            at += record;
        } else {
            ASSERT_EQ(std::string(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + reply.size())),
                      reply)
                << "at " << at;
            ++replies_seen;
            at += reply.size();
        }
    }
    EXPECT_EQ(next, records);
    EXPECT_EQ(replies_seen, replies);
}

}  // namespace

namespace {

// An empty queue gives its storage back in direct mode only (copy mode queues every packet and
// would allocate it again at once), never while it holds a record; the next packet queued
// allocates it again.
TEST_F(RtpAsyncQueue, EmptyQueueGivesItsStorageBackInDirectModeOnly) {
    rtp_session_fixture s(&video, 14, 0);
    s.item()->rtp_async_data.capacity = 8 * 1024;  // allocated by the first packet queued
    s.session().need_key_frame = 0;
    ASSERT_EQ(queue(s.item(), packet(1, true, 100), true), 0);
    EXPECT_FALSE(rtp_release_empty_queue(s.item())) << "a queue with a record";
    ASSERT_GT(rtp_send_async(pair.local, s.item()), 0);
    rtsp_send_set_tcp_mode(1);
    EXPECT_FALSE(rtp_release_empty_queue(s.item())) << "copy mode";
    rtsp_send_set_tcp_mode(0);
    EXPECT_TRUE(rtp_release_empty_queue(s.item()));
    EXPECT_EQ(s.item()->rtp_async_data.buffer.buffer, nullptr);
    EXPECT_FALSE(rtp_release_empty_queue(s.item())) << "nothing left to give back";
    ASSERT_EQ(queue(s.item(), packet(2, true, 100, 1), true), 0);
    EXPECT_EQ(rtp_has_async_data(s.item()), 4 + 12 + 100);
    rtp_free_async_data(s.item());
}

}  // namespace
