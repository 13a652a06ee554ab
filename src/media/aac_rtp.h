// AAC over RTP (RFC 3640, mode AAC-hbr): each ADTS frame the host pushes goes as one packet
// holding one access unit behind its AU header section (3.2.1, 3.3.6); the ADTS header (ISO/IEC
// 13818-7 6.2, 7 bytes, or 9 with its CRC) is checked and removed. The stream's first ADTS header
// also tells the SDP its channels and AudioSpecificConfig.
#ifndef ZMR_MEDIA_AAC_RTP_H
#define ZMR_MEDIA_AAC_RTP_H

#include <stddef.h>
#include <stdint.h>

#include "core/zm_rtsp_srv_int.h"
#include "core/rtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// The fields of an ADTS header that the packetizer and the SDP need.
typedef struct {
    unsigned int header_size;     // 7, or 9 with the CRC (protection_absent 0)
    unsigned int frame_size;      // aac_frame_length: header and raw data block
    unsigned int object_type;     // MPEG-4 audio object type: the ADTS profile + 1 (2 for AAC LC)
    unsigned int sf_index;        // sampling frequency index, 0 to 12
    unsigned int channel_config;  // 0 (given in the stream) to 7
} zm_adts_header_t;

// Reads the ADTS header at the start of `size` bytes: sync word 0xFFF, layer 0, a sampling
// frequency index below 13, one raw data block, and a frame length that covers the header and
// is the whole buffer. 0 and *out filled, else -1 with the reason in *why (a constant text,
// when why is not null).
int zm_aac_parse_adts(const uint8_t *buf, size_t size, zm_adts_header_t *out, const char **why);

// The sampling rate of an index of the MPEG-4 table (ISO/IEC 14496-3 1.6.3.4), 0 for 13 and up.
uint32_t zm_aac_sample_rate(unsigned int sf_index);

// The stream's parameters packed into one word, as zm_url_data_t.aac_stream keeps them: 0 for
// none; else bit 31 set, the object type in bits 16-20, the frequency index in bits 8-11 and
// the channel configuration in bits 0-2.
uint32_t zm_aac_stream_info(const zm_adts_header_t *adts);
// Keeps the stream parameters of the channel's first valid ADTS frame (later frames change
// nothing). Called by frame ingest for every AAC frame until one is kept, also while no client
// watches, so that the first DESCRIBE already describes the stream.
void zm_aac_note_stream(zm_url_data_t *zm_url_data, const char *buff, unsigned int size);

// The audio sender of AAC channels (the channel's audio_send): checks the frame's ADTS header
// and sends the frame behind it as one packet on the stream's audio track (media 1) with RTP
// timestamp `time` (already on the audio clock) and the marker bit: AU-headers-length 16, one AU
// header (AU-size in 13 bits, AU-Index 0), the access unit. Returns 0 when sent; -1 for a frame
// whose header is wrong (logged), and -1 with errno EMSGSIZE for an access unit of more than
// 1416 bytes (there is no fragmentation); else the last failing send's result.
int zm_send_aac(rtsp_url_t *rtsp_url, zm_url_data_t *zm_url_data, const char *buff, unsigned int size,
                uint32_t time, unsigned int bit_rate, int key_frame);

#ifdef __cplusplus
}
#endif

#endif
