// Small helpers shared by the RTCP modules: byte-order reads of packet fields, the registry
// lock, bounded views of session names.
#ifndef ZMR_RTCP_RTCP_INTERNAL_H
#define ZMR_RTCP_RTCP_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <string_view>

#include "core/rtp_sessions.h"
#include "rtcp/rtcp_tools.h"

namespace zmr::rtcp {

inline uint16_t get16(const u_int8 *p) {
    return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}
inline u_int32 get32(const u_int8 *p) {
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}
// A 32-bit field exactly as it stands in the packet (network order), as SSRCs are kept.
inline u_int32 get32_raw(const u_int8 *p) {
    u_int32 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The RTP session registry lock, created on first use: a session made without the server
// (host-driven, or in a test) may need it before the server created it. Order: this lock
// first, then at most one session's src_mutex.
inline sm4_t *registry() {
    rtp_sessions_registry_init();
    return &rtp_sessions_sm4;
}

// The session's name as a bounded view (the record's buffer may lack a terminator).
inline std::string_view name_view(const rtp_session_t &s) {
    return std::string_view(s.name, strnlen(s.name, sizeof s.name));
}

}  // namespace zmr::rtcp

#endif
