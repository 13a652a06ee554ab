// Fuzz target of SETUP transport negotiation: one SETUP text offered to one track of a
// described connection, with the library started. The session it creates is released after
// every input as the connection's closing sequence releases it.
//
// Input: byte 0 chooses the connection, the rest is the request text (NUL-terminated in an
// exact-size heap copy, so a read past its end is caught).
//   bits 0-1  track index 0 video, 1 audio, 2 metadata (3 is taken as 0)
//   bits 2-3  connection mode before the request: 0 plain, 1 interleaved, 2 tunnel with its
//             own data socket, 3 multicast
//   bit 4     the client is IPv6 (::1) instead of 127.0.0.1
//   bits 5-6  channel 0, 1 or 2 (3 is taken as 0)
//   bit 7     the backchannel pass (backchannel_init set)
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "backchannel/rtsp_backchannel.h"
#include "core/rtp_sessions.h"
#include "core/rtsp.h"
#include "core/rtsp_write_lock.h"
#include "core/zmr_rtsp_srv_int.h"
#include "fuzz_support.h"
#include "rtsp/rtsp_setup.h"
#include "runtime/guards.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zmr_fuzz::start_library();
    return 0;
}

namespace {

using zmr_fuzz::check;

void setup_once(const uint8_t *data, size_t size) {
    const uint8_t mode = data[0];
    const unsigned int track = (mode & 3) % 3;
    const int channel = ((mode >> 5) & 3) % 3;

    const size_t text_size = std::min<size_t>(size - 1, RTSP_RECV_BUFFER_SIZE - 1);
    std::unique_ptr<char[]> text(new char[text_size + 1]);
    memcpy(text.get(), data + 1, text_size);
    text[text_size] = '\0';
    std::unique_ptr<char[]> response(new char[RTSP_RESPONSE_BUFFER_SIZE]);
    response[0] = '\0';

    zmr_fuzz::socket_pair control;
    zmr_fuzz::socket_pair tunnel_get;
    auto *item = static_cast<rtsp_session_list_item_t *>(calloc(1, sizeof(rtsp_session_list_item_t)));
    check(item != nullptr, "out of memory");
    rtsp_srv_session_t *s = &item->session;
    s->session_id = 21;
    s->interface_socket = control.local;
    s->data_socket = -1;
    zmr_fuzz::set_addresses(s, (mode & 0x10) != 0);
    rtsp_write_lock_init(s);
    switch ((mode >> 2) & 3) {
        case 1: s->connection_mode = RTSP_CONN_MODE_INTERLEAVED; break;
        case 2:
            s->connection_mode = RTSP_CONN_MODE_TUNNEL;
            s->data_socket = tunnel_get.local;
            break;
        case 3: s->connection_mode = RTSP_CONN_MODE_MULTICAST; break;
        default: break;
    }
    s->backchannel_init = (mode & 0x80) != 0 ? 1 : 0;
    // The backchannel pass with both formats enabled, so that its objects are made and
    // released for every input that sets one up.
    const bool backchannel = s->backchannel_init != 0;
    __atomic_store_n(&backchannel_support, backchannel ? 0x11 : 0, __ATOMIC_RELEASE);
    const int sc = s->interface_socket;
    const int data_sc = s->data_socket >= 0 ? s->data_socket : sc;

    rtp_media_t *media = &rtsp_urls[channel].media[track];
    int sendsize = 0;
    rtp_session_list_item_t *slot = nullptr;
    const int rc = rtsp_setup_session(text.get(), item, media, track, 5, response.get(), &sendsize, &slot);

    check(rc == 0 || rc == -1, "rtsp_setup_session result other than 0 and -1");
    check(sendsize >= 0 && sendsize < RTSP_RESPONSE_BUFFER_SIZE, "reply size out of range");
    if (sendsize > 0) {
        check(strnlen(response.get(), RTSP_RESPONSE_BUFFER_SIZE) == static_cast<size_t>(sendsize),
              "reply size differs from the reply text");
        check(strncmp(response.get(), "RTSP/1.0 ", 9) == 0, "reply without a status line");
        check(strstr(response.get(), "\r\n\r\n") != nullptr, "reply without its empty line");
    }
    if (backchannel) {
        check(slot == nullptr, "the backchannel pass handed out a media session");
        check(rc == -1 || sendsize > 0, "backchannel SETUP answered without a reply");
        check(s->backchannel_params.client_session == nullptr ||
                  strncmp(response.get(), "RTSP/1.0 200 OK\r\n", 17) == 0,
              "a backchannel was made without its 200 reply");
        rtsp_backchannel_release(s);
    } else if (rc == 0) {
        check(slot != nullptr, "SETUP answered without a session");
        check(sendsize > 0 && strncmp(response.get(), "RTSP/1.0 200 OK\r\n", 17) == 0 &&
                  strstr(response.get(), "\r\nTransport: RTP/AVP") != nullptr,
              "successful SETUP without its 200 reply and Transport header");
        check(slot->media == media, "session made for another track");
        check(strnlen(slot->session.name, sizeof slot->session.name) < sizeof slot->session.name,
              "session name without its terminator");
    } else {
        check(slot == nullptr, "a refused SETUP handed out a session");
    }

    zmr_fuzz::release_rtp_session(item, &slot, sc, data_sc, false);
    rtp_check_sessions_4_media(media);
    {
        zmr::sm4_guard lock(&rtp_sessions_sm4);
        check(rtp_sessions == nullptr, "RTP sessions left in the registry");
    }
    rtsp_write_lock_destroy(s);
    free(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int descriptors_before = zmr_fuzz::open_descriptors();
    setup_once(data, size);
    check(zmr_fuzz::open_descriptors() == descriptors_before, "descriptors left open");
    return 0;
}
