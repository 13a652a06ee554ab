/* zmr_rtsp_srv.h: the public interface of the camera's live-streaming server.
 *
 * The host application describes its channels once in a zmr_rtsp_srv_params_t, starts the
 * server with zmr_rtsp_srv_init_ver(params, ZMR_RTSP_SRV_VERSION) and stops it with
 * zmr_rtsp_srv_term2(). The library owns all network I/O and its own threads. Plain C11;
 * compiles as C and as C++.
 *
 * Field order and widths of the records below are part of the host interface. Pointers the
 * library only reads are const (the texts of a channel description, the frame of
 * zmr_rtsp_rtp_send), so that a C++ host can pass string literals and const buffers; a C host
 * assigns its char pointers to them as before.
 *
 * Every host callback has a registration that takes a void *ctx next to the older one that
 * does not (the *_ctx functions): the library passes ctx back unchanged as the callback's first
 * argument and never reads it. The two forms of a registration share one place: whichever was
 * called last is the one in force.
 */
#ifndef ZMR_RTSP_SRV_H
#define ZMR_RTSP_SRV_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#if defined(ZMR_RTSP_BUILDING) && defined(__GNUC__)
#define ZMR_EXPORT __attribute__((visibility("default")))
#else
#define ZMR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes; the only one zmr_rtsp_srv_init_ver accepts.
 * It belongs to the SONAME's major (5 for libzmr_rtsp.so.0) and changes exactly when that
 * major does, with an incompatible change; releases of one major only add calls (and fields
 * to records the caller passes the size of), so every host built for it passes this number. */
#define ZMR_RTSP_SRV_VERSION 5

/* ZM_VIDEO_H265 (RFC 7798) needs no field of the channel record: the library learns the VPS,
 * SPS and PPS from the frames (encoders put them in front of every IRAP picture), or the host
 * gives them with zmr_set_h265_parameter_sets. Until all three are known, a DESCRIBE of the
 * channel is answered "503 Service Unavailable" with "Retry-After: 1", which players retry,
 * and zmr_get_session_sdp fails with EAGAIN. */
typedef enum {
    ZM_VIDEO_NONE = 0,
    ZM_VIDEO_H264 = 1,
    ZM_VIDEO_MJPEG = 2,
    ZM_VIDEO_H265 = 3
} ZM_VIDEO_FORMAT;

typedef enum {
    ZM_AUDIO_NONE = 0,
    ZM_AUDIO_G711 = 1, /* G.711 u-law, 8 kHz */
    ZM_AUDIO_AAC = 2
} ZM_AUDIO_FORMAT;

typedef enum {
    ZM_EVENT_NONE = 0,
    ZM_EVENT_ONVIF = 1
} ZM_EVENT_FORMAT;

/* A socket address of either family; ports inside are in network byte order. */
typedef union {
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_storage ss;
} zmr_sockaddr_t;

/* One channel: one published stream with up to three tracks (video, audio, metadata). */
typedef struct {
    const char *name;                /* URL path, starts with "/", 1 to 127 characters */
    ZM_VIDEO_FORMAT video_format;
    const char *h264_plid;           /* profile-level-id text; required for H.264 */
    const char *h264_sprop;          /* sprop-parameter-sets text; required for H.264 */
    unsigned int jpeg_width;         /* MJPEG: non-zero multiple of 8 */
    unsigned int jpeg_height;        /* MJPEG: non-zero multiple of 8 */
    unsigned int jpeg_type;
    unsigned int jpeg_type_specific;
    unsigned int jpeg_quantization;
    unsigned int jpeg_dri;           /* not read by the library */
    const unsigned char *jpeg_luma_table;   /* not read by the library */
    const unsigned char *jpeg_chroma_table; /* not read by the library */
    int video_max_bitrate;           /* bit/s; the range within which the rate adaptation */
    int video_min_bitrate;           /* asks video_set_bitrate for rates (see below) */
    ZM_AUDIO_FORMAT audio_format;
    zmr_sockaddr_t video_dest;       /* multicast destination of the video track */
    zmr_sockaddr_t audio_dest;       /* multicast destination of the audio track */
    unsigned char mcast_ttl;
    ZM_EVENT_FORMAT event_enabled;
    zmr_sockaddr_t event_dest;       /* multicast destination of the metadata track */
} zmr_rtsp_ch_params_t;

/* Tells the host how many RTP sessions channel ch has now. Called by library threads, one
 * report of a channel at a time and in the order the counts were made, so the last call gives
 * the current count; the call runs under the channel's report lock, which keeps that order.
 * It may call the library; it must not wait for another thread to end a session. */
typedef void (*zmr_session_list_changed_cb)(const int ch, int n_session, void *ctx);

/* The encoder's bit rate, for the rate adaptation of a channel's video track (RFC 3550
 * receiver reports). Rates are in bit/s, within the channel's video_min_bitrate and
 * video_max_bitrate.
 * - video_get_bitrate(ch) returns the encoder's current rate. The library asks it on the
 *   connection thread that has just read a client's receiver report about the video track,
 *   before it decides (only when both callbacks are given).
 * - video_set_bitrate(ch, rate) asks the encoder for a new rate; its result is ignored. The
 *   library calls it (a) on that connection thread, when the worst receiver of the track
 *   shows no loss and no growing backlog (a raise, at most once per four round trips) or
 *   shows loss or a growing backlog (a cut, at most once per round trip plus a second), and
 *   (b) with the middle of the range, (video_min_bitrate + video_max_bitrate) / 2, whenever
 *   the track's sessions change and none of them plays: after a SETUP or PAUSE and when a
 *   client leaves (on its connection thread), and when a host-started or shared multicast
 *   session ends (on that session's thread).
 * Both run with no lock of the library held, several at once for different connections. They
 * should return quickly (the connection waits for them) and must not stop the server or
 * reconfigure a channel. A channel whose host gave neither gets no rate adaptation. */
typedef int (*zmr_video_get_bitrate_cb)(const int ch);
typedef int (*zmr_video_set_bitrate_cb)(const int ch, int bitrate);
typedef int (*zmr_video_get_bitrate_ctx_cb)(void *ctx, int ch);
typedef int (*zmr_video_set_bitrate_ctx_cb)(void *ctx, int ch, int bitrate);

/* The clock rate in Hz of the channels' AAC audio tracks: the rate the SDP announces
 * ("a=rtpmap:<pt> mpeg4-generic/<rate>") and to which audio timestamps are rescaled from the
 * 90 kHz clock of zmr_rtsp_rtp_send. Asked each time an AAC section is described: for every
 * DESCRIBE on its connection thread, and for zmr_get_session_sdp on the host's thread; never
 * under a lock of the library. A result of 0 or less leaves the rate to the stream (the
 * sampling rate of its ADTS headers once a frame was pushed, 32000 before). Not asked for
 * G.711, whose clock is 8000 Hz. */
typedef int (*zmr_get_audio_sample_rate_cb)(void);
typedef int (*zmr_get_audio_sample_rate_ctx_cb)(void *ctx);

/* Server start parameters; read once by zmr_rtsp_srv_init_ver, no pointer is kept. */
typedef struct {
    int channel_number;                       /* at least 1 */
    zmr_rtsp_ch_params_t *channels;           /* channel_number descriptions */
    zmr_session_list_changed_cb session_list_changed; /* may be null */
    void *session_list_changed_ctx;
    uint16_t rtsp_port;                       /* host order; 0 means 554 */
    uint16_t http_port;                       /* host order; 0 means no HTTP tunnel listener */
    unsigned int max_connections;             /* registered RTSP sessions; 0 means 2 */
    zmr_video_get_bitrate_cb video_get_bitrate;   /* may be null */
    zmr_video_set_bitrate_cb video_set_bitrate;   /* may be null */
    zmr_get_audio_sample_rate_cb get_audio_sample_rate; /* may be null */
} zmr_rtsp_srv_params_t;

/* Host callback types; each *_ctx_cb takes the ctx of its registration first and otherwise
 * the arguments of the type before it. */
typedef int (*zmr_get_parameter_cb)(int ch, const char *text, char *answer, size_t *size);
typedef int (*zmr_set_parameter_cb)(int ch, const char *text);
typedef int (*zmr_url_params_cb)(int *ch, const char *params);
typedef int (*zmr_authentication_cb)(int ch, const char *user, const char *password);
typedef int (*zmr_digest_authentication_cb)(int ch, const char *user, char *password);
typedef int (*zmr_get_parameter_ctx_cb)(void *ctx, int ch, const char *text, char *answer, size_t *size);
typedef int (*zmr_set_parameter_ctx_cb)(void *ctx, int ch, const char *text);
typedef int (*zmr_url_params_ctx_cb)(void *ctx, int *ch, const char *params);
typedef int (*zmr_authentication_ctx_cb)(void *ctx, int ch, const char *user, const char *password);
typedef int (*zmr_digest_authentication_ctx_cb)(void *ctx, int ch, const char *user, char *password);
/* Audio backchannel receive callback: (0, the client's address text (const char *, IPv4
 * dotted or IPv6 by its family), payload, payload size, RTP timestamp, format). The payload is
 * what follows the RTP header of one packet, padding removed: G.711 mu-law samples, or for AAC
 * an RFC 3640 AAC-hbr payload (AU-headers section, then the access units). The format is
 * ZMR_BACKCHANNEL_G711 or ZMR_BACKCHANNEL_AAC. The pointers are valid during the call only. */
typedef int (*zmr_recv_back_cb)(int, const void *, char *, int, unsigned int, int);
/* The same with the registration's ctx, the client's address as text and a read-only payload. */
typedef void (*zmr_recv_back_ctx_cb)(void *ctx, const char *client, const char *payload, int size,
                                     unsigned int timestamp, int format);

/* Backchannel formats (flags of zmr_rtp_backchannel_init, and the format the callback gets). */
#define ZMR_BACKCHANNEL_AAC 0x01
#define ZMR_BACKCHANNEL_G711 0x10

/* Starts the server: validates the channels, builds the channel table, starts the server
 * thread and waits up to 10 s until it listens. Call from the host's control thread, once.
 * Returns 0 when the server listens. -1 with errno EINVAL for a version other than
 * ZMR_RTSP_SRV_VERSION or an invalid description, ENOMEM when a table cannot be allocated,
 * EBUSY when the library is already started (nothing is touched then); -1 when a channel
 * cannot be mapped, or when the server does not listen: at once with EADDRINUSE when the
 * RTSP or the tunnel port is in use by another program, EACCES when the process may not bind
 * it (the log names the port), the socket call's error for other failures, ETIMEDOUT when it
 * does not report that it listens within 10 s (the table and the server thread may then
 * stay; end them with zmr_rtsp_srv_term2, which is harmless after any failed start). */
ZMR_EXPORT int zmr_rtsp_srv_init_ver(const zmr_rtsp_srv_params_t *param, int ver);

/* Stops the server: exactly zmr_rtsp_srv_term2(timeout), except that 0 is passed as -1. */
ZMR_EXPORT int zmr_rtsp_srv_term(int timeout);

/* Stops the server; timeout in seconds.
 *  > 0: ask the server to stop, waiting up to timeout seconds without progress for its
 *       connections, and wait up to timeout seconds for the server thread. 0 and everything
 *       released when it ended, else -1 (nothing released; call again later).
 *  = 0: ask the server to stop (5 s session wait) and return -1 at once.
 *  < 0: as > 0 with -timeout, then cancel a server thread that still runs. 0 and everything
 *       released only when the thread was seen to end by itself; -1 (nothing released) when
 *       it had to be cancelled, because connection threads may still use the table.
 * Returns 0 at once when the server is not started. */
ZMR_EXPORT int zmr_rtsp_srv_term2(int timeout);

/* Enables the audio backchannel (ONVIF): clients that send "Require:" get the sections of
 * the formats in backchannel_formats (ZMR_BACKCHANNEL_AAC, ZMR_BACKCHANNEL_G711 or both; 0
 * refuses such requests with 551) and may then send audio over UDP or interleaved RTP. Only
 * RTP from the client's own address (and, after its first packet, its port) is taken.
 * recv_back is called for every payload (see zmr_recv_back_cb) on the backchannel's
 * receiving threads, one per client, so calls for different clients may overlap; a null
 * recv_back drops the payloads. Its result is ignored. A start of the server clears the
 * formats, so call this after zmr_rtsp_srv_init_ver. zmr_rtsp_srv_term2 stops the receiving
 * threads and returns 0 only after all have ended: no call follows a successful stop. A
 * callback that blocks delays its connection's end by up to a second and the stop until it
 * returns. Returns 0; -1 with errno EINVAL for a flag outside the two. */
ZMR_EXPORT int zmr_rtp_backchannel_init(zmr_recv_back_cb recv_back, int backchannel_formats);
/* As zmr_rtp_backchannel_init, with ctx passed to every call of recv_back; the same result
 * and errno. */
ZMR_EXPORT int zmr_rtp_backchannel_init_ctx(zmr_recv_back_ctx_cb recv_back, int backchannel_formats, void *ctx);

/* Stores the host's URL-parameters hook (null removes it). The hook runs in the connection
 * thread for each DESCRIBE: *ch holds the stream index the path selected (0 when none
 * matched) and may be changed; params points just past the first '?' of the request or is
 * null; the text runs on through the request, so the hook must stop at the first blank,
 * tab, CR or LF. Return 0 or 200 to accept, anything else to refuse the request. */
ZMR_EXPORT void zmr_rtsp_url_params_init(zmr_url_params_cb url_params);
/* As zmr_rtsp_url_params_init, with ctx passed to every call of the hook. */
ZMR_EXPORT void zmr_rtsp_url_params_init_ctx(zmr_url_params_ctx_cb url_params, void *ctx);

/* Registers the host's GET_PARAMETER and SET_PARAMETER callbacks (either may be null). For a
 * request with a body, the callback gets the channel index and the whole body as a
 * NUL-terminated text, valid only during the call. get_parameter writes its answer text into
 * answer (at most *size bytes, *size holding the room offered), sets *size to the answer's
 * length and returns an RTSP status (0 means 200); a non-empty answer becomes the reply body.
 * set_parameter returns the status of applying the text. A null callback is stored as such but
 * does not withdraw the request handling a callback registered earlier: such requests are
 * then answered 501 without the host. The callbacks run on connection threads, several at
 * once, and must be safe for that. Call from the host's thread, best before
 * zmr_rtsp_srv_init_ver (later calls affect later requests only); not reset by start-up. */
ZMR_EXPORT void zmr_rtsp_parameters_init(zmr_get_parameter_cb get_parameter,
                                         zmr_set_parameter_cb set_parameter);
/* As zmr_rtsp_parameters_init, with ctx passed to every call of either callback; a null
 * callback acts as it does there. */
ZMR_EXPORT void zmr_rtsp_parameters_init_ctx(zmr_get_parameter_ctx_cb get_parameter,
                                             zmr_set_parameter_ctx_cb set_parameter, void *ctx);

/* Registers the host's Basic authentication callback (null withdraws an earlier one; requests
 * are then not authenticated by Basic). The callback gets the channel index and the decoded
 * user and password (both null for a request without credentials, valid only during the call) and
 * returns an RTSP status: 200 or 0 accepts the request, 401 challenges the client again, 400
 * refuses it as a bad request, anything else gives a 500 reply. DESCRIBE, SETUP, PLAY,
 * GET_PARAMETER and SET_PARAMETER are checked. Runs on connection threads, several at once.
 * Call from the host's thread, best before zmr_rtsp_srv_init_ver; not reset by start-up. */
ZMR_EXPORT void zmr_rtsp_authentication_init(zmr_authentication_cb auth);
/* As zmr_rtsp_authentication_init, with ctx passed to every call; a null auth acts as it
 * does there. */
ZMR_EXPORT void zmr_rtsp_authentication_init_ctx(zmr_authentication_ctx_cb auth, void *ctx);

/* Registers the host's Digest authentication callback (null withdraws an earlier one, and a
 * registered Basic callback then decides again); with it, Digest (RFC 2617 without qop) is
 * used instead of Basic. The callback gets the channel index, the user name and a 64-byte
 * buffer holding " " followed by zeros, into which it
 * writes the user's password, NUL-terminated (at most 63 characters are used), and returns
 * 200 or 0; any other status, or a buffer left as it was, refuses the user. Before each check
 * the server asks with a null user whether the channel needs authentication at all: writing
 * an empty text and returning 200 then opens the channel to everybody. The buffer is wiped
 * after use. Runs on connection threads, several at once. Call from the host's thread, best
 * before zmr_rtsp_srv_init_ver; not reset by start-up. */
ZMR_EXPORT void zmr_rtsp_digest_authentication_init(zmr_digest_authentication_cb digest_auth);
/* As zmr_rtsp_digest_authentication_init, with ctx passed to every call; a null digest_auth
 * acts as it does there. */
ZMR_EXPORT void zmr_rtsp_digest_authentication_init_ctx(zmr_digest_authentication_ctx_cb digest_auth, void *ctx);

/* Registers the bit-rate callbacks with a context (see zmr_video_get_bitrate_cb for who calls
 * them and what the values mean); either may be null. Used by the following starts in place of
 * the video_get_bitrate and video_set_bitrate fields of zmr_rtsp_srv_params_t, which apply
 * again after a registration of two nulls. Call from the host's thread before
 * zmr_rtsp_srv_init_ver; a call while the server runs takes effect at its next start. */
ZMR_EXPORT void zmr_rtsp_bit_rate_init_ctx(zmr_video_get_bitrate_ctx_cb get_bitrate,
                                           zmr_video_set_bitrate_ctx_cb set_bitrate, void *ctx);

/* Registers the AAC clock-rate callback with a context (see zmr_get_audio_sample_rate_cb),
 * used by the following starts in place of the get_audio_sample_rate field of
 * zmr_rtsp_srv_params_t (which applies again after a registration of null). Call from the
 * host's thread before zmr_rtsp_srv_init_ver; takes effect at the next start. */
ZMR_EXPORT void zmr_rtsp_audio_sample_rate_init_ctx(zmr_get_audio_sample_rate_ctx_cb get_rate, void *ctx);

/* Key-frame requests. The library asks the host's encoder for a key frame (an IDR picture)
 * of channel ch's video when a session of the channel starts waiting for one (PLAY, PLAY
 * after PAUSE, a reconfiguration, an interleaved client whose queue shed frames and restarts
 * at a key frame) and when a receiver asks for one in RTCP (Picture Loss Indication, RFC
 * 4585 6.3.1; Full Intra Request, RFC 5104 4.3.1). Requests are coalesced per channel: at
 * most one per interval (zmr_rtsp_set_keyframe_request_interval), so that every session that
 * starts waiting within an interval shares one request, and none while a key frame asked for
 * less than an interval ago has not come. The host answers by flagging the next picture it
 * encodes as a key frame (key_frame of zmr_rtsp_rtp_send); a host that cannot simply returns.
 *
 * The callback runs on a connection thread or inside zmr_rtsp_rtp_send on the thread that
 * pushes the channel's video, never with a lock of the library held; two calls for different
 * channels may run at once. It must return quickly (set a flag for the encoder); from inside
 * it the host may call zmr_rtsp_rtp_send and the statistics functions, but not start, stop
 * or reconfigure the server. */
typedef void (*zmr_keyframe_request_cb)(void *ctx, int ch);

/* Registers the key-frame request callback (null removes it: sessions then wait for the
 * host's next key frame, as without a registration); ctx is passed back unchanged. Any
 * thread, before or after start-up; takes effect for the next request. A call that runs the
 * previous callback may still be in progress when this returns. */
ZMR_EXPORT void zmr_rtsp_keyframe_request_init_ctx(zmr_keyframe_request_cb request, void *ctx);

/* Sets the shortest time between two key-frame requests of one channel, in milliseconds
 * (default 500; also the time after which a request whose key frame has not come may be
 * repeated). Any thread, at any time; kept across restarts. Returns 0, or -1 with errno
 * EINVAL when ms is 0 or above 60000. */
ZMR_EXPORT int zmr_rtsp_set_keyframe_request_interval(unsigned int ms);

/* Pushes one encoded frame of channel ch: media_type 1 video (an H.264 or H.265 Annex B access
 * unit, its NAL units behind start codes of 3 or 4 bytes, or a JPEG picture), 0 audio (one
 * G.711 or AAC frame) or 2 ONVIF metadata. time is the presentation time on a 90 kHz clock for
 * every media type (audio is rescaled to the audio track's clock); bit_rate is the encoder's
 * current rate (1024 bit/s units) and must not be 0; key_frame is non-zero for a video frame
 * that decodes on its own: a client that starts watching gets video from the first such frame
 * on. For H.265 the library decides that itself (a frame with an IRAP picture, NAL unit types
 * 16 to 21) and does not read key_frame. The frame is packetized and sent to every client of
 * the track before the call returns; the buffer is only read and not kept. Call from the
 * host's encoder threads, several at once (also for the same channel); no callback runs,
 * except the key-frame request callback when one is registered
 * (zmr_rtsp_keyframe_request_init_ctx).
 * The VPS, SPS and PPS in front of an H.265 frame are kept as the channel's (see
 * zmr_set_h265_parameter_sets) also while nobody watches; a set that is refused there is
 * logged and the frame still sent.
 * Returns 0 at once, doing nothing, when the library is not started, ch is no channel or the
 * channel has no client or host-started session; else 0 when the frame was sent or ignored
 * (null buffer, size below 1, bit_rate 0, a track that is not configured, a channel being
 * reconfigured); -1 for an unknown media type, or -1 with errno for a video frame the
 * packetizer refuses: EINVAL when it holds no start code with a NAL unit behind it within the
 * search limit (H.264: 4 bytes or less), EBADMSG (H.265) for a NAL unit of fewer than 2 bytes,
 * with the forbidden bit set, temporal id 0, or of a type 48 to 50. Nothing of a refused frame
 * is sent; the first refused frame of a channel is logged, later ones at most once every 10 s
 * with their number. */
ZMR_EXPORT int zmr_rtsp_rtp_send(const int ch, const int media_type, const char *buff, int size, uint32_t time,
                                 const unsigned long bit_rate, const int key_frame);

/* Bounds the H.264 and H.265 packetizers' scan of channel ch's frames for start codes: the
 * first start code must begin within the first max_size bytes of the frame, or the frame is
 * refused; units are then looked for within max_size bytes from that start code; and at most
 * max_frames NAL units are cut (0 for either: no limit beyond 29 units). The rest of a frame
 * past a limit stays in its last unit. Both are 0 after start-up. Any thread, at any time after
 * start-up; takes effect with the next frame. Returns 0, or -1 with errno EINVAL when ch is
 * no channel (also before start-up). */
ZMR_EXPORT int zmr_set_frame_search_limit(int ch, size_t max_size, unsigned int max_frames);

/* Writes channel ch's search limits through each pointer that is not null. Any thread.
 * Returns 0, or -1 with errno EINVAL when ch is no channel (also before start-up). */
ZMR_EXPORT int zmr_get_frame_search_limit(int ch, size_t *max_size, unsigned int *max_frames);

/* Gives channel ch's H.265 parameter sets, for a host that knows them before its encoder's
 * first IRAP picture: before zmr_rtsp_srv_init_ver (ch is then the channel's index in the
 * table the host will pass, at most 15; the next start-up takes the sets for the channels
 * that are H.265 and forgets them, so a later start-up needs them again), after it, or after
 * zmr_change_ch_params to ZM_VIDEO_H265, which forgets the sets of the stream before. A call
 * made while a start-up is under way may be refused with EINVAL. sets points to size bytes in
 * Annex B form: VPS (type 32), SPS (33) and PPS (34) behind start codes of 3 or 4 bytes, in
 * any order; other units in front of the first VCL unit are ignored, and the walk ends there.
 * Each set replaces the channel's one of its type; sets pushed later in front of frames
 * replace them again. The buffer is only read. Any thread, at any time; no callback runs.
 * Returns 0; -1 with errno, nothing taken:
 *   EINVAL    ch is no channel or not an H.265 channel (before start-up: not 0 to 15), sets
 *             is null, size 0, or the bytes hold no VPS, SPS or PPS;
 *   EMSGSIZE  a set is larger than 240 bytes (from its NAL header on; the SDP of DESCRIBE
 *             must hold all three in Base64 beside the other tracks);
 *   EBADMSG   the SPS cannot be read up to its picture size (truncated, more than 7
 *             sub-layers, an Exp-Golomb code of more than 32 bits, a picture size of 0 or
 *             above 16384). */
ZMR_EXPORT int zmr_set_h265_parameter_sets(int ch, const void *sets, size_t size);

/* How RTP interleaved in RTSP TCP connections is written, for the whole process: 0 (the
 * default) the frame's thread writes each packet to the connection inside zmr_rtsp_rtp_send
 * (waiting up to 0.5 s for a slow client); non-zero, packets are queued per session and the
 * connection's thread writes them. Any thread, before or after start-up; takes effect with
 * the next packet, except that a session whose queue still holds packets at a switch to 0
 * queues behind them until the connection's thread has written them, so that its stream
 * stays in order. */
ZMR_EXPORT void zmr_set_rtsp_tcp_mode(int copy);

/* RTSP over TLS (rtsps://, and RTSP tunnelled over HTTPS). These three functions exist only in
 * a library built with TLS (the CMake option ZMR_TLS; the pkg-config file and the CMake
 * package then name OpenSSL). TLS 1.2 and 1.3 with forward-secret suites only; no
 * compression, renegotiation or session tickets. Media of an encrypted connection is always
 * interleaved in it: a SETUP asking for UDP or multicast there is answered 461. */

/* Gives the server its certificate chain (PEM: the leaf first, then intermediates) and its
 * private key (PEM, unencrypted), cert_len and key_len bytes. Called before
 * zmr_rtsp_srv_init_ver it makes the start-up open the TLS ports; called while the server
 * runs it replaces the certificate for the connections accepted from then on (those
 * running keep theirs). Both buffers are only read during the call and stay the caller's:
 * the library keeps no copy of the PEM text, and the decoded key lives in memory that is
 * wiped when a later call replaces it (it is kept across zmr_rtsp_srv_term, for the next
 * start-up). The caller wipes its own buffer. Any thread; no callback runs. Returns 0; -1 with errno, the certificate in force
 * unchanged:
 *   EINVAL  a pointer is null or a length 0, the PEM cannot be read, or the key does not
 *           belong to the certificate;
 *   ENOMEM  out of memory. */
ZMR_EXPORT int zmr_rtsp_tls_set_certificate(const void *cert_pem, size_t cert_len, const void *key_pem,
                                            size_t key_len);

/* Sets the TCP ports that the next zmr_rtsp_srv_init_ver opens for TLS, on all addresses
 * like the clear ports: rtsps_port for rtsps:// (0: the default 322) and https_port for RTSP
 * tunnelled over HTTPS (0: none). They are opened only when a certificate is set. Any
 * thread; takes effect at the next start-up. Returns 0; -1 with errno EINVAL when both are
 * the same non-zero port. */
ZMR_EXPORT int zmr_rtsp_tls_set_ports(unsigned short rtsps_port, unsigned short https_port);

/* Non-zero: while a certificate is set, Basic authentication is refused on clear
 * connections (the password would travel in clear): requests there get only what the
 * host's Basic callback opens to everybody (it is asked without a user), otherwise 403
 * Forbidden and no challenge. Digest and encrypted connections are unchanged. 0 (the
 * default): Basic works everywhere. Any thread, at any time; takes effect with the next
 * request. */
ZMR_EXPORT void zmr_rtsp_tls_refuse_clear_basic(int refuse);

/* ---- Host-driven RTP sessions and live reconfiguration ---------------------------------- */

/* Makes channel `channel` stream by itself, without any RTSP exchange: one RTP session per
 * track the channel has, video to port P of the destination (RTCP to P + 1), audio to P + 2
 * (P + 3), metadata to P + 4 (P + 5). pdest is read by its family: AF_INET as a plain
 * struct sockaddr_in, AF_INET6 as a struct sockaddr_in6 (cast to this type); the caller's
 * structure is only read. A multicast group is joined and sent to with the channel's
 * mcast_ttl; for a unicast destination the sessions send from freely drawn local ports, so
 * that a receiver on the same machine can bind P to P + 5. The sessions send sender reports
 * and read receiver reports until zmr_stop_rtp_session; frames pushed with zmr_rtsp_rtp_send
 * reach them from the next key frame on. The host's session_list_changed callback is told the
 * channel's new session count before this returns (from this thread; see
 * session_list_changed).
 * Any host thread; serialised with the channel's other calls.
 * Returns 0, or -1 with errno:
 *   EINVAL  the library is not started, channel is no channel, pdest is null, of another
 *           family or has the unspecified address, P is odd, 0 or above 65530;
 *   EBUSY   the channel's sessions already run, the channel is being reconfigured, or a
 *           session of this library (another channel's, or the shared multicast session of
 *           an RTSP client) already sends to that address on one of these ports;
 *   other   a session could not be made (ENOMEM, the socket's error): the sessions started
 *           before it are stopped again, so nothing of the call is left. */
ZMR_EXPORT int zmr_start_rtp_session(int channel, const struct sockaddr_in *pdest);

/* Stops the sessions zmr_start_rtp_session started on the channel and waits, at most two
 * seconds, until they have closed their sockets (a following start may bind the same ports);
 * a multicast session that an RTSP client also watches goes on until that client leaves, and
 * is not waited for. The host's session_list_changed callback is told the new count from the
 * sessions' threads. Stopping a channel without such sessions does nothing. Any host thread.
 * Returns 0, or -1 with errno EINVAL (the library is not started, channel is no channel, or
 * a session was no longer there) or ETIMEDOUT (a session did not end in time; it still ends
 * on its own). The channel counts as stopped in every case. */
ZMR_EXPORT int zmr_stop_rtp_session(int channel);

/* Writes an SDP description (RFC 4566) of the channel's host-started sessions into buffer
 * (buff_size bytes, NUL-terminated): origin user name `username` ("-" when null or empty),
 * origin address `src_addr` ("0.0.0.0" when null or empty; IP6 when it holds a ':'), the
 * connection line with the sessions' destination ("IN IP4 group/ttl" for an IPv4 multicast
 * group, "IN IP6 address" for IPv6) and one media section per track with its port. Without
 * running sessions the destination is 0.0.0.0 and every port 0. Both texts are only read.
 * Any host thread; waits while the channel is being reconfigured. Returns 0, or -1 with errno
 * EINVAL (the library is not started, channel is no channel, buffer is null, or username or
 * src_addr holds a blank or a control character), ENOSPC (the text does not fit; buffer then
 * holds the part that did, terminated) or EAGAIN (the channel was reconfigured while the
 * text was written, or an H.265 channel's parameter sets are not known yet; ask again). */
ZMR_EXPORT int zmr_get_session_sdp(int channel, char *buffer, size_t buff_size, const char *username,
                                   const char *src_addr);

/* Changes the formats of channel ch while the server runs (ch < 0: the channel whose name
 * equals params->name; the URL path itself never changes). The whole description is checked
 * first, as at start-up (MJPEG: width and height multiples of 8 up to 2040, type and Q up to
 * 255); a refused one changes nothing. Clients of the channel are then made to leave: its
 * tracks are marked, every RTSP connection that described, set up or plays the channel is
 * closed, SETUP and PLAY of it are answered 503 meanwhile, and the call waits up to `timeout`
 * seconds for the channel's RTP sessions to end, returning as soon as they have. The new
 * formats are applied once they have ended or the time is up. With wait 0 the call does not
 * wait at all and refuses the change while sessions exist. The channel's DESCRIBE is not held
 * up meanwhile. params and its texts are only read during the call; the texts are copied.
 * A change to ZM_VIDEO_H265 forgets the channel's H.265 parameter sets: they come with the new
 * stream's first IRAP picture, or from zmr_set_h265_parameter_sets.
 * Any host thread; not during zmr_rtsp_srv_init_ver or termination. Frames pushed meanwhile
 * are dropped. Returns 0 when the new formats were applied, else -1 with errno:
 *   EINVAL  params is null, ch is no channel, a negative ch with a name no channel has, or the
 *           description is refused (logged as at start-up);
 *   EPERM   the library is not started;
 *   EAGAIN  wait is 0 and the channel has sessions (the clients keep playing), or wait is 0
 *           and the channel is busy with another call;
 *   EBUSY   sessions started with zmr_start_rtp_session run on the channel (stop them
 *           first), or another change of the channel is in progress;
 *   ENOMEM  the texts could not be copied. */
ZMR_EXPORT int zmr_change_ch_params(const int ch, const zmr_rtsp_ch_params_t *params, const int wait, int timeout);

/* ---- end of host-driven RTP sessions and live reconfiguration ---------------------------- */

/* Appends one line "rtsp :: <client address:port> - <played path>\n" per registered RTSP
 * session to the NUL-terminated text in poData; the buffer must hold 267 bytes per allowed
 * connection plus what it already holds. Any thread. Returns 0. */
ZMR_EXPORT int rtsp_get_client_addr_list(char *poData);

/* Writes "<prefix>: <text of the current errno>" (or just the text without a prefix) into
 * errstr, at most size bytes with the terminator. errno is left as it was. Any thread.
 * Returns the number of characters the formatting produced. */
ZMR_EXPORT int rtp_sock_get_error_str(const char *prefix, char *errstr, size_t size);

/* Base64 (RFC 4648 standard alphabet, "=" padding). Pure functions: any thread, at the same
 * time; no callbacks, nothing logged, errno untouched. The caller owns every buffer; none is
 * kept. A negative room or input length counts as 0. */

/* Decodes the first inlen characters of string (no terminator needed) into outbuf, room
 * outlen bytes; writes no terminator. Decoding goes in groups of four characters, a group of
 * k characters giving k - 1 bytes (a lone trailing character gives none); the first "=" ends
 * decoding and whatever follows it is ignored. Returns the number of bytes written;
 * outlen + 1 when the output would exceed outlen bytes (the bytes up to the limit are
 * written); -(i + 1) when the character at index i is outside the alphabet (blanks, CR and LF
 * included), the bytes of the groups before it written. */
ZMR_EXPORT int Decode64_2(char *outbuf, int outlen, const char *string, int inlen);

/* Decodes the NUL-terminated string as Decode64_2 does into outbuf, room outlen bytes, and
 * terminates the result. Returns the number of decoded bytes; -1 when the input holds a
 * character outside the alphabet; -2 when the decoded bytes and the terminator do not fit
 * (decoded length outlen or more). After a negative result outbuf holds whatever was decoded
 * up to the failure, without a terminator. */
ZMR_EXPORT int Decode64(char *outbuf, const char *string, int outlen);

/* Encodes inlen bytes of string into outbuf, room outlen characters: each group of up to
 * three bytes gives four characters, padded with "=". Returns the number of characters
 * written, not counting a terminator that is written behind them when there is room (so an
 * empty input gives an empty string when outlen > 0); outlen + 1 when the output does not fit
 * (the characters up to the limit are written, no terminator). */
ZMR_EXPORT int Encode64_2(char *outbuf, int outlen, const char *string, int inlen);

/* Encodes the NUL-terminated string as Encode64_2 does. The output is always terminated when
 * outlen > 0: when the encoding needs outlen characters or more it is cut to outlen - 1
 * characters. Nothing is written when outlen <= 0. */
ZMR_EXPORT void Encode64(char *outbuf, const char *string, int outlen);

/* ---- Log sink, statistics and the sized client list ------------------------------------ */

/* Receives one log line: priority is the syslog priority (0 to 7; every debug detail level is
 * 7) and line the text that syslog would get, "[name] message", without time, priority or
 * line feed, NUL-terminated and valid only during the call (at most 1023 characters). */
typedef void (*zmr_rtsp_log_sink_cb)(void *ctx, int priority, const char *line);

/* Registers the host's log sink (null removes it; ctx is passed back unchanged). While one is
 * registered every log line that RTSP_server_log_level lets through goes to it, and nothing
 * is written to syslog or standard error: also the traces of requests and replies and of
 * interleaved write errors, which reach it as priority 7 lines, one per line of the traced
 * text (empty lines left out, those after the first with a blank in front), only while the
 * level admits priority 7. Bytes a client sent reach the sink (and standard error) escaped:
 * control characters, C1 controls and bytes that are not UTF-8 as \xHH, a backslash doubled. Without a sink those
 * traces go to standard error at that level, and below it they are not made at all.
 * The sink runs on any library thread, several at once, and must neither block for long nor
 * call into the library (lines it causes are dropped). Any thread, at any time; when the call
 * returns, no thread runs the previous sink any more, so its ctx may be freed. Returns 0; -1
 * with errno EDEADLK when called from inside the sink. */
ZMR_EXPORT int zmr_rtsp_log_sink_init(zmr_rtsp_log_sink_cb sink, void *ctx);

/* Transports in the statistics. */
typedef enum {
    ZMR_RTSP_TRANSPORT_NONE = 0,        /* no SETUP yet */
    ZMR_RTSP_TRANSPORT_UDP = 1,         /* unicast UDP */
    ZMR_RTSP_TRANSPORT_MULTICAST = 2,   /* the track's shared multicast session */
    ZMR_RTSP_TRANSPORT_INTERLEAVED = 3, /* interleaved in the RTSP connection */
    ZMR_RTSP_TRANSPORT_TUNNELLED = 4    /* interleaved in an RTSP-over-HTTP tunnel */
} ZMR_RTSP_TRANSPORT;

/* States of a connection in the statistics. */
typedef enum {
    ZMR_RTSP_CONN_IDLE = 0,      /* connected, nothing described yet */
    ZMR_RTSP_CONN_DESCRIBED = 1, /* DESCRIBE answered */
    ZMR_RTSP_CONN_SET_UP = 2,    /* a track is set up (or PAUSE answered) */
    ZMR_RTSP_CONN_PLAYING = 3,   /* PLAY answered */
    ZMR_RTSP_CONN_CLOSING = 4    /* TEARDOWN answered, or the connection is ending */
} ZMR_RTSP_CONN_STATE;

/* One channel. Counters run from start-up; "sessions" are the registered RTP sessions of the
 * channel's tracks (one per track and client, one per track for a shared multicast session,
 * however many clients it serves). */
typedef struct {
    uint64_t packets_sent;         /* RTP packets handed to a transport, summed over sessions */
    uint64_t bytes_sent;           /* their RTP bytes, 12-byte header and payload */
    uint64_t frames_dropped_key;   /* frames a session skipped while it waited for a key frame */
    uint64_t frames_dropped_queue; /* frames the copy-mode queue of a slow client refused */
    int ch;                        /* channel index */
    char name[128];                /* URL path */
    unsigned int connections;      /* RTSP connections that described this channel */
    unsigned int sessions_udp;
    unsigned int sessions_multicast;
    unsigned int sessions_interleaved;
    unsigned int sessions_tunnelled;
    unsigned int bit_rate;           /* encoder rate given with the last video frame, 1024 bit/s */
    unsigned int requested_bit_rate; /* last video rate asked of video_set_bitrate; 0: none yet */
} zmr_rtsp_ch_stats_t;

/* One RTSP connection. Receiver-report figures come from the last report about each of the
 * connection's tracks: fraction_lost is the highest fraction of them, packets_lost the sum of
 * the cumulative losses, jitter_us and rtt_us the highest (round-trip time 0 until a report
 * refers to a sender report). Multicast clients report to the shared session: their records
 * show no packets and no reports. */
typedef struct {
    uint64_t packets_sent;
    uint64_t bytes_sent;
    int session_id;               /* the RTSP session id of the connection's log lines */
    int ch;                       /* channel described, -1 before DESCRIBE */
    zmr_sockaddr_t client;        /* client address and port (network byte order); IPv4
                                     clients of the dual-stack listener as AF_INET */
    char user[64];                /* user name when authenticated, else empty */
    ZMR_RTSP_CONN_STATE state;
    ZMR_RTSP_TRANSPORT transport; /* of the last SETUP */
    unsigned int receiver_reports;/* report blocks about the connection's tracks so far */
    unsigned int fraction_lost;   /* in 1/256 */
    int packets_lost;
    unsigned int jitter_us;
    unsigned int rtt_us;
} zmr_rtsp_conn_stats_t;

/* Fill the caller's array with one record per channel (zmr_rtsp_get_channel_stats) or per
 * registered RTSP connection (zmr_rtsp_get_connection_stats): at most max records are written
 * to stats (which may be null when max is 0), and *count receives the number of records there
 * are, which may exceed max (then only the first max are written; ask again with more room).
 * Nothing is allocated, no callback runs, and no lock of the frame path is held longer than
 * it takes to copy a record; the counters are read while they change, so a record may mix
 * values a packet apart. Any thread, at any time (also before start-up and while the server
 * stops: there are then no channels). Returns 0; -1 with errno EINVAL when count is null or
 * stats is null with max above 0. */
ZMR_EXPORT int zmr_rtsp_get_channel_stats(zmr_rtsp_ch_stats_t *stats, unsigned int max, unsigned int *count);
ZMR_EXPORT int zmr_rtsp_get_connection_stats(zmr_rtsp_conn_stats_t *stats, unsigned int max,
                                             unsigned int *count);

/* The same with the size of the caller's record, so that a host keeps working when a later
 * version of the library appends fields to the records: pass sizeof(zmr_rtsp_ch_stats_t)
 * (resp. sizeof(zmr_rtsp_conn_stats_t)) as record_size. The records are written record_size
 * bytes apart; bytes of a caller's record beyond what the library fills are set to zero. The
 * buffer need not be aligned beyond what the caller's record needs. Otherwise as above; -1 with
 * errno EINVAL also when record_size is below the size of the record as this header first
 * defined it. */
ZMR_EXPORT int zmr_rtsp_get_channel_stats_sized(void *stats, size_t record_size, unsigned int max,
                                                unsigned int *count);
ZMR_EXPORT int zmr_rtsp_get_connection_stats_sized(void *stats, size_t record_size, unsigned int max,
                                                   unsigned int *count);

/* Key frames and start-up of one channel's video. Counters run from start-up. Fields may be
 * appended in later versions: the caller passes the size of its record. */
typedef struct {
    uint32_t size;                  /* bytes of this record the library filled */
    int ch;                         /* channel index */
    uint32_t keyframe_requests;     /* key-frame request callbacks made */
    uint32_t keyframe_honoured;     /* requests followed by a key frame before the next one */
    uint32_t feedback_pli;          /* Picture Loss Indications received */
    uint32_t feedback_fir;          /* Full Intra Request entries received (new ones only) */
    uint32_t feedback_malformed;    /* payload-specific feedback ignored as malformed */
    uint32_t starts;                /* sessions that got their first packet after PLAY */
    uint32_t play_to_packet_last_ms;/* PLAY to the first packet sent, the last session's */
    uint32_t play_to_packet_max_ms; /* and the highest so far */
} zmr_rtsp_keyframe_stats_t;

/* Fills one record per channel, as zmr_rtsp_get_channel_stats does (max, count, threads, no
 * callback), the records record_size bytes apart in stats: pass
 * sizeof(zmr_rtsp_keyframe_stats_t). Bytes of a caller's record beyond what the library fills
 * are set to zero; the buffer need not be aligned. Returns 0; -1 with errno EINVAL when count
 * is null, stats is null with max above 0, or record_size is below 8 (the size and ch
 * fields). */
ZMR_EXPORT int zmr_rtsp_get_keyframe_stats(void *stats, size_t record_size, unsigned int max,
                                           unsigned int *count);

/* The client list of rtsp_get_client_addr_list, written from the start of buf (room size
 * bytes, always NUL-terminated when size > 0) and only whole lines. Returns the length of the
 * whole list without its terminator, as snprintf does: a result of size or more means that
 * lines were left out. Any thread. -1 with errno EINVAL when buf is null and size above 0. */
ZMR_EXPORT int zmr_rtsp_get_client_addr_list(char *buf, size_t size);

/* Logging: messages whose priority (syslog numbers; debug is 7 plus a detail level) is above
 * RTSP_server_log_level are dropped (default 6, informational: requests and replies are
 * traced only at 7). ZMR_LOG_LEVEL in the environment (0 to 15), read by
 * zmr_rtsp_srv_init_ver, overrides the value the host set. RTSP_server_log_output bit 1
 * selects syslog (default); 0 writes lines to standard error. Both are read afresh for every
 * message. */
ZMR_EXPORT extern int RTSP_server_log_level;
ZMR_EXPORT extern int RTSP_server_log_output;

/* ---- Library version ------------------------------------------------------------------ */

/* The version of the library this header belongs to; the shared library's SONAME carries
 * the major version. ZMR_RTSP_VERSION_NUMBER is 0xMMmmpp (major, minor, patch), so that a
 * host can test ZMR_RTSP_VERSION_NUMBER >= 0x000100 at compile time. */
#define ZMR_RTSP_VERSION_MAJOR 0
#define ZMR_RTSP_VERSION_MINOR 1
#define ZMR_RTSP_VERSION_PATCH 0
#define ZMR_RTSP_VERSION_NUMBER \
    ((ZMR_RTSP_VERSION_MAJOR << 16) | (ZMR_RTSP_VERSION_MINOR << 8) | ZMR_RTSP_VERSION_PATCH)

/* Returns the version of the library actually linked as text "MAJOR.MINOR.PATCH" (static
 * storage, never null) and, when number is not null, stores it there in the form of
 * ZMR_RTSP_VERSION_NUMBER. Compare it with the macros above to find a host built against
 * another version's header. Any thread, at any time (before start-up too); no callbacks;
 * errno untouched. */
ZMR_EXPORT const char *zmr_rtsp_version(unsigned int *number);

#ifdef __cplusplus
}
#endif

#endif /* ZMR_RTSP_SRV_H */
