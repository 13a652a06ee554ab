/* Prints the host interface's binary layout as the compiler of this target lays it out: the
 * interface version, the version major the SONAME carries, and the size of every public
 * record with the offset of each of its fields. tests/abi/check_abi.sh compares the output
 * with the committed list of the target's data model. */
#include <stddef.h>
#include <stdio.h>

#include <zmr_rtsp_srv.h>

#define RECORD(type) printf("%s size %u\n", #type, (unsigned)sizeof(type))
#define FIELD(type, field) printf("%s.%s %u\n", #type, #field, (unsigned)offsetof(type, field))

struct u64_alignment {
    char c;
    uint64_t v;
};

int main(void)
{
    /* The data model names the list: pointer bits and the alignment of uint64_t in a record. */
    printf("model %u-%u\n", (unsigned)(8 * sizeof(void *)), (unsigned)offsetof(struct u64_alignment, v));
    printf("interface %d\n", ZMR_RTSP_SRV_VERSION);
    printf("soname_major %d\n", ZMR_RTSP_VERSION_MAJOR);
    printf("enum size %u\n", (unsigned)sizeof(ZM_VIDEO_FORMAT));

    RECORD(zmr_sockaddr_t);

    RECORD(zmr_rtsp_ch_params_t);
    FIELD(zmr_rtsp_ch_params_t, name);
    FIELD(zmr_rtsp_ch_params_t, video_format);
    FIELD(zmr_rtsp_ch_params_t, h264_plid);
    FIELD(zmr_rtsp_ch_params_t, h264_sprop);
    FIELD(zmr_rtsp_ch_params_t, jpeg_width);
    FIELD(zmr_rtsp_ch_params_t, jpeg_height);
    FIELD(zmr_rtsp_ch_params_t, jpeg_type);
    FIELD(zmr_rtsp_ch_params_t, jpeg_type_specific);
    FIELD(zmr_rtsp_ch_params_t, jpeg_quantization);
    FIELD(zmr_rtsp_ch_params_t, jpeg_dri);
    FIELD(zmr_rtsp_ch_params_t, jpeg_luma_table);
    FIELD(zmr_rtsp_ch_params_t, jpeg_chroma_table);
    FIELD(zmr_rtsp_ch_params_t, video_max_bitrate);
    FIELD(zmr_rtsp_ch_params_t, video_min_bitrate);
    FIELD(zmr_rtsp_ch_params_t, audio_format);
    FIELD(zmr_rtsp_ch_params_t, video_dest);
    FIELD(zmr_rtsp_ch_params_t, audio_dest);
    FIELD(zmr_rtsp_ch_params_t, mcast_ttl);
    FIELD(zmr_rtsp_ch_params_t, event_enabled);
    FIELD(zmr_rtsp_ch_params_t, event_dest);

    RECORD(zmr_rtsp_srv_params_t);
    FIELD(zmr_rtsp_srv_params_t, channel_number);
    FIELD(zmr_rtsp_srv_params_t, channels);
    FIELD(zmr_rtsp_srv_params_t, session_list_changed);
    FIELD(zmr_rtsp_srv_params_t, session_list_changed_ctx);
    FIELD(zmr_rtsp_srv_params_t, rtsp_port);
    FIELD(zmr_rtsp_srv_params_t, http_port);
    FIELD(zmr_rtsp_srv_params_t, max_connections);
    FIELD(zmr_rtsp_srv_params_t, video_get_bitrate);
    FIELD(zmr_rtsp_srv_params_t, video_set_bitrate);
    FIELD(zmr_rtsp_srv_params_t, get_audio_sample_rate);

    RECORD(zmr_rtsp_ch_stats_t);
    FIELD(zmr_rtsp_ch_stats_t, packets_sent);
    FIELD(zmr_rtsp_ch_stats_t, bytes_sent);
    FIELD(zmr_rtsp_ch_stats_t, frames_dropped_key);
    FIELD(zmr_rtsp_ch_stats_t, frames_dropped_queue);
    FIELD(zmr_rtsp_ch_stats_t, ch);
    FIELD(zmr_rtsp_ch_stats_t, name);
    FIELD(zmr_rtsp_ch_stats_t, connections);
    FIELD(zmr_rtsp_ch_stats_t, sessions_udp);
    FIELD(zmr_rtsp_ch_stats_t, sessions_multicast);
    FIELD(zmr_rtsp_ch_stats_t, sessions_interleaved);
    FIELD(zmr_rtsp_ch_stats_t, sessions_tunnelled);
    FIELD(zmr_rtsp_ch_stats_t, bit_rate);
    FIELD(zmr_rtsp_ch_stats_t, requested_bit_rate);

    RECORD(zmr_rtsp_conn_stats_t);
    FIELD(zmr_rtsp_conn_stats_t, packets_sent);
    FIELD(zmr_rtsp_conn_stats_t, bytes_sent);
    FIELD(zmr_rtsp_conn_stats_t, session_id);
    FIELD(zmr_rtsp_conn_stats_t, ch);
    FIELD(zmr_rtsp_conn_stats_t, client);
    FIELD(zmr_rtsp_conn_stats_t, user);
    FIELD(zmr_rtsp_conn_stats_t, state);
    FIELD(zmr_rtsp_conn_stats_t, transport);
    FIELD(zmr_rtsp_conn_stats_t, receiver_reports);
    FIELD(zmr_rtsp_conn_stats_t, fraction_lost);
    FIELD(zmr_rtsp_conn_stats_t, packets_lost);
    FIELD(zmr_rtsp_conn_stats_t, jitter_us);
    FIELD(zmr_rtsp_conn_stats_t, rtt_us);

    RECORD(zmr_rtsp_keyframe_stats_t);
    FIELD(zmr_rtsp_keyframe_stats_t, size);
    FIELD(zmr_rtsp_keyframe_stats_t, ch);
    FIELD(zmr_rtsp_keyframe_stats_t, keyframe_requests);
    FIELD(zmr_rtsp_keyframe_stats_t, keyframe_honoured);
    FIELD(zmr_rtsp_keyframe_stats_t, feedback_pli);
    FIELD(zmr_rtsp_keyframe_stats_t, feedback_fir);
    FIELD(zmr_rtsp_keyframe_stats_t, feedback_malformed);
    FIELD(zmr_rtsp_keyframe_stats_t, starts);
    FIELD(zmr_rtsp_keyframe_stats_t, play_to_packet_last_ms);
    FIELD(zmr_rtsp_keyframe_stats_t, play_to_packet_max_ms);
    return 0;
}
