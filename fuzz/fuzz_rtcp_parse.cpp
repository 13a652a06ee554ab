// Fuzz target of the RTCP compound parser: the input is one RTCP datagram (or interleaved
// frame) from a receiver. It is parsed twice by a hand-made RTP session of a video track, the
// second time three seconds later, so that the second pass finds the members and reports of the
// first and the rate adaptation compares two reports; the track's bit-rate hooks record the
// requested rates. The session's SSRC is 0x11223344 and its sequence number 4000.
#include <arpa/inet.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "fuzz_support.h"
#include "rtcp/rtcp_tools.h"
#include "runtime/FromWin.h"

namespace {

using zmr_fuzz::bit_rate;
using zmr_fuzz::change_bit_rate;
using zmr_fuzz::check;
using zmr_fuzz::current_bit_rate;

time_t clock_seconds = 1700000000;
void test_clock(struct timeval *tv) {
    tv->tv_sec = clock_seconds;
    tv->tv_usec = 125000;
}

unsigned int member_count(const rtp_session_t &s) {
    unsigned int n = 0;
    for (const source_item_t *m = s.sources; m != nullptr; m = m->next) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::quiet_logs();
    rtcp_set_clock(test_clock);
    rtp_sessions_registry_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    clock_seconds = 1700000000;
    bit_rate = 3000;
    rtp_media_t media{};
    media.track_name = "trackID=0";
    media.track_type = Media_Type_Video;
    media.timescale = 90000;
    media.max_bit_rate = 4000;
    media.min_bit_rate = 500;
    media.current_bit_rate = current_bit_rate;
    media.change_bit_rate = change_bit_rate;

    auto *item = static_cast<rtp_session_list_item_t *>(calloc(1, sizeof(rtp_session_list_item_t)));
    check(item != nullptr, "out of memory");
    rtp_session_t &s = item->session;
    mt_init(&s.src_mutex);
    rtcp_clean_stat(&s, "trackID=0 for 127.0.0.1:40000", rtcp_analyze_rr);
    s.ssrc = htonl(0x11223344);
    s.seq = 4000;
    s.socket_rtp = s.socket_rtcp = s.socket_rtcp_out = -1;
    item->media = &media;
    item->ref_count = 1;
    rtp_sessions_list_insert(item);

    // An interleaved report comes with its connection, a UDP one without.
    rtsp_srv_session_t connection{};
    connection.session_id = 9;
    rtsp_srv_session_t *via = (size % 2 == 0) ? &connection : nullptr;

    const auto *pkt = reinterpret_cast<const u_int8 *>(data);
    const unsigned int pkt_size = static_cast<unsigned int>(size);
    for (int pass = 0; pass < 2; ++pass) {
        const int rc = rtcp_parse(item, via, pkt, pkt_size);
        check(rc == 0 || rc == -7, "rtcp_parse result other than 0 and -7");
        check(rc == -7 || rtcp_format_check(pkt, pkt_size) == 0, "an invalid compound was processed");
        check(member_count(s) <= RTCP_MAX_MEMBERS, "member table above its bound");
        clock_seconds += 3;
        s.seq = static_cast<u_int16>(s.seq + 150);
    }

    rtp_sessions_list_delete(item);
    rtcp_clean_stat(&s, "", nullptr);
    pthread_mutex_destroy(&s.src_mutex);
    free(item);
    return 0;
}
