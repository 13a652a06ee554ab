/* The sample camera: a host application in miniature. It describes four channels, starts the
 * RTSP server on them, prints the URLs to open and serves until SIGINT or SIGTERM. Channel 0
 * plays an H.264 clip in a loop at 25 fps (with G.711 silence as its audio), channel 2 a Motion
 * JPEG clip, channel 3 the H.264 clip with an AAC tone, channel 4 (/h265) an H.265 clip, all
 * pushed from the camera's own encoder thread the way a camera's firmware pushes its encoders'
 * output. Channel 1 (/video) shows the H.264 pictures without audio; SIGUSR1 switches it to
 * Motion JPEG and back, and /h265 to H.264 and back, while the server runs, as a camera's
 * settings page changes the codec. With --stream-to the camera also streams /live (or the
 * channel --stream-path names) by itself to a (multicast) destination and writes the SDP of
 * that stream.
 *
 * It also takes the audio clients send back (ONVIF backchannel, G.711 and AAC): with
 * --talk-out FILE each talk goes to a file of its own named after FILE (talk_out.h), G.711 as
 * raw mu-law samples and AAC as ADTS frames, so that what a client said can be played back
 * (e.g. with ffplay).
 *
 *   zmr_camera [--port N] [--http-port N] [--clip FILE] [--max-clients N] [--stream-to ADDR:PORT
 *              [--stream-path PATH] [--sdp-out FILE]] [--user NAME:PASSWORD] [--auth basic|digest]
 *              [--talk-out FILE] [--verbose] [--stats [--stats-interval S]] [--encode
 *              [--no-keyframe-requests]]
 *              [--tls-cert FILE --tls-key FILE [--rtsps-port N] [--https-port N]]
 *
 * With --encode (the default when the build found x264, unless --clip is given) /live shows a
 * live picture instead of the clip: a moving test pattern encoded as it is shown (640x360,
 * 25 fps, a key frame every 2 s and whenever the library asks for one), see live_encoder.h.
 *
 * With --stats it prints a one-line summary of the library's statistics every 10 s (or every S
 * seconds): clients, the bit rate sent, and the loss the clients report.
 */
#define _DEFAULT_SOURCE /* getifaddrs, inet_ntop under -std=c11 */

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "live_encoder.h"
#include "media_clips.h"
#include "talk_out.h"
#include "camera_tls.h"
#include "zmr_rtsp_srv.h"

#define CAMERA_DEFAULT_PORT 8554
#define CAMERA_DEFAULT_HTTP_PORT 8080 /* RTSP tunnelled over HTTP */
#define CAMERA_CHANNELS 5
#define CAMERA_STATS_INTERVAL 10 /* seconds between --stats lines */
#define CAMERA_CH_MJPEG 2
#define CAMERA_CH_AAC 3
#define CAMERA_CH_H265 4
/* A camera serves a handful of viewers; load tests raise it with --max-clients. */
#define CAMERA_DEFAULT_MAX_CLIENTS 16
#define CAMERA_MAX_CLIENTS_LIMIT 4096

/* The bundled clip: samples/ of the source tree (set by the build), else next to the binary. */
#ifndef ZMR_SAMPLES_DIR
#define ZMR_SAMPLES_DIR "samples"
#endif
#define CAMERA_CLIP_NAME "clip.h264"
#define CAMERA_MJPEG_NAME "clip.mjpeg"
#define CAMERA_AAC_NAME "tone.aac"
#define CAMERA_H265_NAME "clip.h265"
/* The JPEG quality samples/make_mjpeg_aac.sh encodes at: its tables are those of RFC 2435's Q. */
#define CAMERA_MJPEG_Q 50
#define CAMERA_AAC_SAMPLES 1024 /* samples per AAC frame */

#define CAMERA_FPS 25
#define CAMERA_FRAME_TICKS (90000 / CAMERA_FPS) /* 90 kHz timestamp step of one frame */
#define CAMERA_BIT_RATE 500                     /* reported encoder rate, 1024 bit/s units */
/* G.711 u-law at 8 kHz: 20 ms frames of 160 samples, two per video frame; 0xFF is silence. */
#define CAMERA_AUDIO_FRAME 160
#define CAMERA_AUDIO_TICKS (90000 / 50)
#define CAMERA_CLIP_MAX_SIZE (64L * 1024 * 1024)
/* How long a switch of /video waits for its clients to leave, in seconds. */
#define CAMERA_SWITCH_TIMEOUT 5
#define CAMERA_SDP_SIZE 4096

/* Media types of zmr_rtsp_rtp_send. */
#define MEDIA_AUDIO 0
#define MEDIA_VIDEO 1

/* The channel table. The library copies the texts at start-up; they are static here because
 * the record's fields are not const. The H.264 texts are taken from the clip's SPS and PPS. */
static char live_name[] = "/live";
static char live_plid[8];
static char live_sprop[512];
static char video_name[] = "/video";
static char mjpeg_name[] = "/mjpeg";
static char aac_name[] = "/aac";
static char h265_name[] = "/h265";

/* The clip as the encoder thread pushes it: access units one after another, each NAL unit
 * behind a 4-byte start code (the library splits frames at 00 00 00 01 only). */
struct clip {
    unsigned char *data;
    size_t *offset; /* of each access unit in data */
    size_t *size;
    unsigned char *key; /* 1 for an access unit with an IDR picture */
    size_t frames;
};

/* One NAL unit of the file: its bytes from the header on. */
struct nal_unit {
    const unsigned char *p;
    size_t len;
};

/* Finds the next NAL unit at or after *pos in a byte stream (start codes 00 00 01 or
 * 00 00 00 01); 0 when there is none. Trailing zero bytes belong to no unit. */
static int next_nal_unit(const unsigned char *d, size_t n, size_t *pos, struct nal_unit *u)
{
    size_t i = *pos, start, end;

    while (i + 3 <= n && !(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1))
        i++;
    if (i + 3 > n)
        return 0;
    start = i + 3;
    end = start;
    while (end + 3 <= n && !(d[end] == 0 && d[end + 1] == 0 && (d[end + 2] == 1 || d[end + 2] == 0)))
        end++;
    if (end + 3 > n)
        end = n;
    *pos = end;
    while (end > start && d[end - 1] == 0)
        end--;
    u->p = d + start;
    u->len = end - start;
    return 1;
}

static int nal_type(const struct nal_unit *u) { return u->len > 0 ? (u->p[0] & 0x1F) : -1; }

/* A slice whose first_mb_in_slice is 0 (its first coded bit is 1) starts a new picture. */
static int starts_picture(const struct nal_unit *u)
{
    int t = nal_type(u);
    return (t == 1 || t == 5) && u->len > 1 && (u->p[1] & 0x80) != 0;
}

static void clip_free(struct clip *c)
{
    free(c->data);
    free(c->offset);
    free(c->size);
    free(c->key);
    memset(c, 0, sizeof *c);
}

static unsigned char *read_file(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    unsigned char *buf = NULL;
    long len;

    if (f == NULL)
        return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (len = ftell(f)) > 0 && len <= CAMERA_CLIP_MAX_SIZE &&
        fseek(f, 0, SEEK_SET) == 0) {
        buf = malloc((size_t)len);
        if (buf != NULL && fread(buf, 1, (size_t)len, f) != (size_t)len) {
            free(buf);
            buf = NULL;
        }
        *size = (size_t)len;
    }
    fclose(f);
    return buf;
}

/* Base64 of one parameter set into out; 0 when it does not fit. */
static int encode_parameter_set(char *out, size_t room, const struct nal_unit *u)
{
    int n;

    if (u->len == 0 || u->len > 200)
        return 0;
    n = Encode64_2(out, (int)room, (char *)(void *)u->p, (int)u->len);
    return n > 0 && (size_t)n < room;
}

/* Reads an Annex B clip, cuts it into access units and takes the SDP texts from its first SPS
 * and PPS. 0 on success; -1 with a message on standard error. */
static int clip_load(struct clip *c, const char *path)
{
    size_t n = 0, pos = 0, units = 0, bytes = 0, cap_frames = 0, out = 0;
    unsigned char *file = read_file(path, &n);
    struct nal_unit u, sps = {NULL, 0}, pps = {NULL, 0};
    int in_picture = 0;
    char sps64[256], pps64[256];

    memset(c, 0, sizeof *c);
    if (file == NULL) {
        fprintf(stderr, "zmr_camera: cannot read the clip '%s'\n", path);
        return -1;
    }
    while (next_nal_unit(file, n, &pos, &u)) {
        if (u.len == 0)
            continue;
        units++;
        bytes += 4 + u.len;
        if (nal_type(&u) == 7 && sps.p == NULL)
            sps = u;
        if (nal_type(&u) == 8 && pps.p == NULL)
            pps = u;
    }
    if (units == 0 || sps.p == NULL || pps.p == NULL || sps.len < 4) {
        fprintf(stderr, "zmr_camera: '%s' is no H.264 byte stream with SPS and PPS\n", path);
        free(file);
        return -1;
    }
    /* An access unit holds at least one unit, so there are at most `units` of them. */
    cap_frames = units;
    c->data = malloc(bytes);
    c->offset = calloc(cap_frames, sizeof *c->offset);
    c->size = calloc(cap_frames, sizeof *c->size);
    c->key = calloc(cap_frames, sizeof *c->key);
    if (c->data == NULL || c->offset == NULL || c->size == NULL || c->key == NULL) {
        fprintf(stderr, "zmr_camera: out of memory for the clip\n");
        clip_free(c);
        free(file);
        return -1;
    }
    pos = 0;
    while (next_nal_unit(file, n, &pos, &u)) {
        int t = nal_type(&u);

        if (u.len == 0)
            continue;
        /* A new access unit begins with a delimiter, SEI or parameter set after a picture, or
         * with the first slice of the next picture (H.264 7.4.1.2.3). */
        if (c->frames == 0 || (in_picture && ((t >= 6 && t <= 9) || starts_picture(&u)))) {
            c->offset[c->frames] = out;
            c->frames++;
            in_picture = 0;
        }
        if (t == 1 || t == 5)
            in_picture = 1;
        if (t == 5)
            c->key[c->frames - 1] = 1;
        c->data[out++] = 0;
        c->data[out++] = 0;
        c->data[out++] = 0;
        c->data[out++] = 1;
        memcpy(c->data + out, u.p, u.len);
        out += u.len;
        c->size[c->frames - 1] = out - c->offset[c->frames - 1];
    }

    /* profile-level-id: profile_idc, the constraint flags and level_idc (RFC 6184 8.1). */
    snprintf(live_plid, sizeof live_plid, "%02x%02x%02x", sps.p[1], sps.p[2], sps.p[3]);
    if (!encode_parameter_set(sps64, sizeof sps64, &sps) || !encode_parameter_set(pps64, sizeof pps64, &pps) ||
        (size_t)snprintf(live_sprop, sizeof live_sprop, "%s,%s", sps64, pps64) >= sizeof live_sprop) {
        fprintf(stderr, "zmr_camera: the clip's parameter sets are too large\n");
        clip_free(c);
        free(file);
        return -1;
    }
    free(file);
    return 0;
}

/* Where a bundled clip is: in the source tree's samples/, else next to the binary. */
static void default_clip_path(char *path, size_t size, const char *name)
{
    char exe[PATH_MAX];
    ssize_t n;
    char *slash;

    snprintf(path, size, "%s/%s", ZMR_SAMPLES_DIR, name);
    if (access(path, R_OK) == 0)
        return;
    n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return;
    exe[n] = '\0';
    slash = strrchr(exe, '/');
    if (slash != NULL) {
        *slash = '\0';
        if ((size_t)snprintf(path, size, "%s/%s", exe, name) >= size)
            snprintf(path, size, "%s/%s", ZMR_SAMPLES_DIR, name);
    }
}

/* The encoder thread: pushes the clip's access units at 25 fps in a loop, on a 90 kHz
 * timestamp that keeps running across loops, with two 20 ms frames of silence per picture.
 * /video shows the H.264 clip or, once the main thread switched it (`video_mjpeg`), the JPEG
 * pictures; after a switch from its first (key) frame on, and nothing while `video_paused`. */
struct encoder {
    pthread_t thread;
    const struct clip *clip;
    const struct frame_clip *mjpeg;
    const struct frame_clip *aac;
    const struct frame_clip *h265;
    atomic_int stop;
    atomic_int video_paused;
    atomic_int video_mjpeg;
    atomic_int video_restart; /* set by the main thread: start /video's clip over */
    int live;                 /* /live's video comes from the live encoder, not the clip */
    /* /h265 likewise: paused while it is switched, H.264 pictures after a switch to H.264. */
    atomic_int h265_paused;
    atomic_int h265_as_h264;
    atomic_int h265_restart;
};

static void add_ns(struct timespec *t, long ns)
{
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec++;
    }
}

static void *encoder_main(void *arg)
{
    struct encoder *enc = arg;
    const struct clip *c = enc->clip;
    unsigned char silence[CAMERA_AUDIO_FRAME];
    uint32_t ts = 0, aac_ts = 0;
    /* The AAC clock counted in samples, so that 90 kHz timestamps of its frames do not drift. */
    uint64_t aac_samples = 0;
    struct timespec next;
    size_t i = 0, m = 0, a = 0, v = 0, h = 0;

    memset(silence, 0xFF, sizeof silence);
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!atomic_load(&enc->stop)) {
        static const int h264_channels[] = {0, CAMERA_CH_AAC};
        const struct frame_clip *mj = enc->mjpeg, *aac = enc->aac;
        size_t k;
        for (k = enc->live ? 1 : 0; k < sizeof h264_channels / sizeof h264_channels[0]; ++k)
            zmr_rtsp_rtp_send(h264_channels[k], MEDIA_VIDEO, (char *)(c->data + c->offset[i]), (int)c->size[i], ts,
                              CAMERA_BIT_RATE, c->key[i]);
        if (atomic_exchange(&enc->video_restart, 0))
            v = 0;
        if (!atomic_load(&enc->video_paused)) {
            if (atomic_load(&enc->video_mjpeg)) {
                v %= mj->frames;
                zmr_rtsp_rtp_send(1, MEDIA_VIDEO, (char *)(mj->data + mj->offset[v]), (int)mj->size[v], ts,
                                  CAMERA_BIT_RATE, 1);
            } else {
                v %= c->frames;
                zmr_rtsp_rtp_send(1, MEDIA_VIDEO, (char *)(c->data + c->offset[v]), (int)c->size[v], ts,
                                  CAMERA_BIT_RATE, c->key[v]);
            }
            v++;
        }
        if (atomic_exchange(&enc->h265_restart, 0))
            h = 0;
        if (!atomic_load(&enc->h265_paused)) {
            /* The library finds the IRAP pictures of an H.265 stream itself. */
            if (atomic_load(&enc->h265_as_h264)) {
                h %= c->frames;
                zmr_rtsp_rtp_send(CAMERA_CH_H265, MEDIA_VIDEO, (char *)(c->data + c->offset[h]), (int)c->size[h], ts,
                                  CAMERA_BIT_RATE, c->key[h]);
            } else {
                h %= enc->h265->frames;
                zmr_rtsp_rtp_send(CAMERA_CH_H265, MEDIA_VIDEO, (char *)(enc->h265->data + enc->h265->offset[h]),
                                  (int)enc->h265->size[h], ts, CAMERA_BIT_RATE, 0);
            }
            h++;
        }
        zmr_rtsp_rtp_send(0, MEDIA_AUDIO, (char *)silence, (int)sizeof silence, ts, 64, 0);
        zmr_rtsp_rtp_send(0, MEDIA_AUDIO, (char *)silence, (int)sizeof silence, ts + CAMERA_AUDIO_TICKS, 64, 0);
        /* Every JPEG picture stands alone: each is a key frame. */
        zmr_rtsp_rtp_send(CAMERA_CH_MJPEG, MEDIA_VIDEO, (char *)(mj->data + mj->offset[m]), (int)mj->size[m], ts,
                          CAMERA_BIT_RATE, 1);
        /* The AAC frames that begin before the next picture. */
        while ((int32_t)(aac_ts - (ts + CAMERA_FRAME_TICKS)) < 0) {
            zmr_rtsp_rtp_send(CAMERA_CH_AAC, MEDIA_AUDIO, (char *)(aac->data + aac->offset[a]), (int)aac->size[a],
                              aac_ts, 64, 0);
            a = (a + 1) % aac->frames;
            aac_samples += CAMERA_AAC_SAMPLES;
            aac_ts = (uint32_t)(aac_samples * 90000 / aac->rate);
        }
        ts += CAMERA_FRAME_TICKS;
        i = (i + 1) % c->frames;
        m = (m + 1) % mj->frames;
        /* Absolute deadlines: the pace does not drift with the time the sends take. */
        add_ns(&next, 1000000000L / CAMERA_FPS);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
    return NULL;
}

static void camera_channels(zmr_rtsp_ch_params_t ch[CAMERA_CHANNELS], const struct frame_clip *mjpeg)
{
    memset(ch, 0, CAMERA_CHANNELS * sizeof ch[0]);

    /* Channel 0: H.264 video with G.711 audio. */
    ch[0].name = live_name;
    ch[0].video_format = ZM_VIDEO_H264;
    ch[0].h264_plid = live_plid;
    ch[0].h264_sprop = live_sprop;
    /* The rate adaptation's range, in bit/s as the bit-rate callbacks count. */
    ch[0].video_max_bitrate = 4000000;
    ch[0].video_min_bitrate = 500000;
    ch[0].audio_format = ZM_AUDIO_G711;
    ch[0].mcast_ttl = 16;

    /* Channel 1: the same pictures without audio. */
    ch[1].name = video_name;
    ch[1].video_format = ZM_VIDEO_H264;
    ch[1].h264_plid = live_plid;
    ch[1].h264_sprop = live_sprop;
    ch[1].video_max_bitrate = 4000000;
    ch[1].video_min_bitrate = 500000;
    ch[1].mcast_ttl = 16;

    /* Channel 2: Motion JPEG, each picture pushed as its scan data with the tables implied by
     * Q (RFC 2435). */
    ch[2].name = mjpeg_name;
    ch[2].video_format = ZM_VIDEO_MJPEG;
    ch[2].jpeg_width = mjpeg->width;
    ch[2].jpeg_height = mjpeg->height;
    ch[2].jpeg_type = mjpeg->type;
    ch[2].jpeg_quantization = CAMERA_MJPEG_Q;
    ch[2].video_max_bitrate = 8000000;
    ch[2].video_min_bitrate = 1000000;
    ch[2].mcast_ttl = 16;

    /* Channel 3: the H.264 pictures with AAC audio; the SDP takes the audio's rate and
     * channels from its ADTS headers. */
    ch[3] = ch[0];
    ch[3].name = aac_name;
    ch[3].audio_format = ZM_AUDIO_AAC;

    /* Channel 4: H.265 video. Its record needs no parameter texts: the library takes VPS, SPS
     * and PPS from the frames (and from zmr_set_h265_parameter_sets at start-up). */
    ch[4].name = h265_name;
    ch[4].video_format = ZM_VIDEO_H265;
    ch[4].video_max_bitrate = 4000000;
    ch[4].video_min_bitrate = 400000;
    ch[4].mcast_ttl = 16;
}

static unsigned parse_port(const char *text);

/* SIGUSR1: /video changes from H.264 to Motion JPEG or back. Its frames stop, the library
 * closes its clients and applies the new description (refused, it stays as it was); the
 * frames of the new format then start with a key frame. */
static void switch_video(struct encoder *enc, const zmr_rtsp_ch_params_t *h264, const zmr_rtsp_ch_params_t *mjpeg)
{
    const int to_mjpeg = !atomic_load(&enc->video_mjpeg);
    zmr_rtsp_ch_params_t ch = to_mjpeg ? *mjpeg : *h264;

    ch.name = video_name;
    atomic_store(&enc->video_paused, 1);
    if (zmr_change_ch_params(1, &ch, 1, CAMERA_SWITCH_TIMEOUT) != 0) {
        printf("SIGUSR1: /video stays as it was: %s\n", strerror(errno));
    } else {
        atomic_store(&enc->video_mjpeg, to_mjpeg);
        atomic_store(&enc->video_restart, 1);
        printf("SIGUSR1: /video now sends %s\n", to_mjpeg ? "Motion JPEG" : "H.264");
    }
    atomic_store(&enc->video_paused, 0);
    fflush(stdout);
}

/* SIGUSR1 also changes /h265 from H.265 to H.264 or back. After a switch to H.265 the camera
 * gives the clip's parameter sets at once, so that a DESCRIBE need not wait for the next IRAP
 * picture. */
static void switch_h265(struct encoder *enc, const zmr_rtsp_ch_params_t *h265, const zmr_rtsp_ch_params_t *h264)
{
    const int to_h264 = !atomic_load(&enc->h265_as_h264);
    zmr_rtsp_ch_params_t ch = to_h264 ? *h264 : *h265;
    const struct frame_clip *clip = enc->h265;

    ch.name = h265_name;
    atomic_store(&enc->h265_paused, 1);
    if (zmr_change_ch_params(CAMERA_CH_H265, &ch, 1, CAMERA_SWITCH_TIMEOUT) != 0) {
        printf("SIGUSR1: /h265 stays as it was: %s\n", strerror(errno));
    } else {
        if (!to_h264 && zmr_set_h265_parameter_sets(CAMERA_CH_H265, clip->data + clip->offset[0], clip->size[0]) != 0)
            printf("SIGUSR1: /h265 waits for its first IRAP picture: %s\n", strerror(errno));
        atomic_store(&enc->h265_as_h264, to_h264);
        atomic_store(&enc->h265_restart, 1);
        printf("SIGUSR1: /h265 now sends %s\n", to_h264 ? "H.264" : "H.265");
    }
    atomic_store(&enc->h265_paused, 0);
    fflush(stdout);
}

/* Reads "a.b.c.d:port" or "[v6 address]:port" into dest (the port in network order). 0 on
 * success; the library checks the port further (even, at most 65530). */
static int parse_destination(const char *text, zmr_sockaddr_t *dest)
{
    char host[INET6_ADDRSTRLEN + 2];
    const char *colon = strrchr(text, ':');
    size_t len;
    unsigned port;

    if (colon == NULL || (len = (size_t)(colon - text)) == 0 || len >= sizeof host)
        return -1;
    port = parse_port(colon + 1);
    if (port == 0)
        return -1;
    memcpy(host, text, len);
    host[len] = '\0';
    memset(dest, 0, sizeof *dest);
    if (host[0] == '[' && host[len - 1] == ']') {
        host[len - 1] = '\0';
        dest->sin6.sin6_family = AF_INET6;
        dest->sin6.sin6_port = htons((uint16_t)port);
        return inet_pton(AF_INET6, host + 1, &dest->sin6.sin6_addr) == 1 ? 0 : -1;
    }
    dest->sin.sin_family = AF_INET;
    dest->sin.sin_port = htons((uint16_t)port);
    return inet_pton(AF_INET, host, &dest->sin.sin_addr) == 1 ? 0 : -1;
}

/* Writes the SDP of channel ch's host-started sessions to path (through a temporary file, so
 * that a reader never sees half of it), or to standard output when path is null. An H.265
 * channel's SDP needs its parameter sets: EAGAIN is asked again for a few seconds. */
static int write_session_sdp(int ch, const char *path)
{
    char sdp[CAMERA_SDP_SIZE], tmp[PATH_MAX];
    FILE *f;
    int tries = 50, rc;

    while ((rc = zmr_get_session_sdp(ch, sdp, sizeof sdp, NULL, NULL)) != 0 && errno == EAGAIN && --tries > 0) {
        const struct timespec wait = {0, 100000000L};
        nanosleep(&wait, NULL);
    }
    if (rc != 0) {
        fprintf(stderr, "zmr_camera: no SDP for the stream: %s\n", strerror(errno));
        return -1;
    }
    if (path == NULL) {
        printf("SDP of the stream:\n%s", sdp);
        return 0;
    }
    if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp || (f = fopen(tmp, "w")) == NULL) {
        fprintf(stderr, "zmr_camera: cannot write '%s'\n", path);
        return -1;
    }
    if (fputs(sdp, f) == EOF || fclose(f) != 0 || rename(tmp, path) != 0) {
        fprintf(stderr, "zmr_camera: cannot write '%s': %s\n", path, strerror(errno));
        remove(tmp);
        return -1;
    }
    printf("SDP of the stream written to %s\n", path);
    return 0;
}

static void usage(FILE *out)
{
    fprintf(out,
            "usage: zmr_camera [--port N] [--http-port N] [--clip FILE] [--max-clients N] [--stream-to ADDR:PORT\n"
            "                  [--stream-path PATH] [--sdp-out FILE]] [--user NAME:PASSWORD] [--auth basic|digest]\n"
            "                  [--talk-out FILE] [--verbose] [--stats] [--stats-interval S] [--encode]\n"
            "                  [--no-keyframe-requests]\n"
            "                  [--tls-cert FILE --tls-key FILE [--rtsps-port N] [--https-port N]]\n"
            "  --port N              RTSP port (default %d)\n"
            "  --http-port N         port for RTSP over HTTP tunnels, 0 for none (default %d)\n"
            "  --clip FILE           H.264 Annex B clip served on /live (default: the bundled %s)\n"
            "  --max-clients N       RTSP connections served at once, 1..%d (default %d)\n"
            "  --stream-to ADDR:PORT also stream /live without RTSP to ADDR (a multicast group, or\n"
            "                        [IPv6]) on ports PORT (video) and PORT+2 (audio); PORT even\n"
            "  --stream-path PATH    the channel --stream-to streams, e.g. /h265 (default /live)\n"
            "  --sdp-out FILE        write the SDP of that stream to FILE (default: print it)\n"
            "  --user NAME:PASSWORD  the one account that may watch; without it every channel is open\n"
            "  --auth basic|digest   how clients prove it (default digest)\n"
            "  --talk-out FILE       write each talk clients send back to FILE-1.ulaw, FILE-2.aac, ...\n"
            "                        (FILE without its extension; raw mu-law or ADTS)\n"
            "  --verbose             log at debug level (default: info)\n"
            "  --stats               print clients, bit rate and loss every %d s\n"
            "  --stats-interval S    seconds between those lines, 1..3600\n"
            "  --encode              /live shows a live encoded test pattern (default when built with\n"
            "                        x264 and no --clip is given)\n"
            "  --no-keyframe-requests  live mode keeps its 2 s key-frame rhythm: viewers wait for\n"
            "                        the next key frame, as with an encoder that cannot be asked\n"
            "  --tls-cert FILE       PEM certificate chain for rtsps:// (a library built with TLS)\n"
            "  --tls-key FILE        PEM private key of that certificate\n"
            "  --rtsps-port N        port for rtsps:// (default 8322)\n"
            "  --https-port N        port for RTSP tunnelled over HTTPS, 0 for none (default 0)\n"
            "SIGUSR1 switches /video between H.264 and Motion JPEG while clients watch.\n",
            CAMERA_DEFAULT_PORT, CAMERA_DEFAULT_HTTP_PORT, CAMERA_CLIP_NAME, CAMERA_MAX_CLIENTS_LIMIT, CAMERA_DEFAULT_MAX_CLIENTS,
            CAMERA_STATS_INTERVAL);
}

/* The statistics summary of --stats: what a camera's web page would show. */
struct stats_printer {
    zmr_rtsp_conn_stats_t *conns; /* room for every connection the server admits */
    unsigned int room;
    uint64_t last_bytes;
    struct timespec last_time;
    const struct live_encoder *live; /* null in clip mode */
};

/* /live's key frames: requests the library made and key frames that answered them, the time
 * from a PLAY to its first packet (last and longest), and in live mode the pictures forced
 * to IDR and the encoder's rate. */
static void print_keyframe_stats(const struct live_encoder *live)
{
    zmr_rtsp_keyframe_stats_t k[CAMERA_CHANNELS];
    unsigned int n = 0;

    if (zmr_rtsp_get_keyframe_stats(k, sizeof k[0], CAMERA_CHANNELS, &n) != 0 || n == 0)
        return;
    printf(", key-frame requests %u (honoured %u), play to first packet %u ms (max %u ms)", k[0].keyframe_requests,
           k[0].keyframe_honoured, k[0].play_to_packet_last_ms, k[0].play_to_packet_max_ms);
    if (live != NULL)
        printf(", forced IDR %u, encoder %d kbit/s", live_forced_idr(live), live_kbps(live));
}

static int stats_init(struct stats_printer *p, unsigned int max_clients)
{
    memset(p, 0, sizeof *p);
    p->conns = calloc(max_clients, sizeof *p->conns);
    if (p->conns == NULL)
        return -1;
    p->room = max_clients;
    clock_gettime(CLOCK_MONOTONIC, &p->last_time);
    return 0;
}

/* One line: connections (and how many play), the bit rate sent since the last line, the
 * packets sent so far, and from the clients' receiver reports the cumulative loss, the worst
 * fraction lost and the longest round-trip time. */
static void stats_print(struct stats_printer *p)
{
    zmr_rtsp_ch_stats_t ch[CAMERA_CHANNELS];
    unsigned int n_ch = 0, n_conn = 0, i, playing = 0, worst_fraction = 0, worst_rtt = 0;
    uint64_t packets = 0, bytes = 0;
    long long lost = 0;
    struct timespec now;
    double seconds, kbits;

    if (zmr_rtsp_get_channel_stats(ch, CAMERA_CHANNELS, &n_ch) != 0 ||
        zmr_rtsp_get_connection_stats(p->conns, p->room, &n_conn) != 0)
        return;
    for (i = 0; i < n_ch && i < CAMERA_CHANNELS; i++) {
        packets += ch[i].packets_sent;
        bytes += ch[i].bytes_sent;
    }
    for (i = 0; i < n_conn && i < p->room; i++) {
        const zmr_rtsp_conn_stats_t *c = &p->conns[i];
        if (c->state == ZMR_RTSP_CONN_PLAYING)
            playing++;
        lost += c->packets_lost;
        if (c->fraction_lost > worst_fraction)
            worst_fraction = c->fraction_lost;
        if (c->rtt_us > worst_rtt)
            worst_rtt = c->rtt_us;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    seconds = (double)(now.tv_sec - p->last_time.tv_sec) + (double)(now.tv_nsec - p->last_time.tv_nsec) / 1e9;
    kbits = seconds > 0 ? (double)(bytes - p->last_bytes) * 8 / seconds / 1000 : 0;
    p->last_bytes = bytes;
    p->last_time = now;
    printf("stats: clients %u, playing %u, %.0f kbit/s, packets %llu, lost %lld, fraction lost %u/256, rtt %.1f ms",
           n_conn, playing, kbits, (unsigned long long)packets, lost, worst_fraction, worst_rtt / 1000.0);
    print_keyframe_stats(p->live);
    printf("\n");
    fflush(stdout);
}

/* The camera's one account (--user). The library's account callbacks run on its connection
 * threads; these only read what main() set before the server started. */
#define CAMERA_CREDENTIAL_MAX 63 /* the library takes Digest passwords of up to 63 characters */
static char account_user[CAMERA_CREDENTIAL_MAX + 1];
static char account_password[CAMERA_CREDENTIAL_MAX + 1];

/* Compares two texts in a time that does not depend on where they differ, so that a client
 * cannot find the password character by character by timing refusals. */
static int same_secret(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b), i;
    unsigned char diff = (unsigned char)(la != lb);

    for (i = 0; i < la && i < lb; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

/* Basic: the library hands over the decoded name and password (both null for a request
 * without credentials, which is challenged). */
static int camera_basic_auth(int ch, const char *user, const char *password)
{
    (void)ch;
    if (user == NULL || password == NULL)
        return 401;
    return same_secret(user, account_user) && same_secret(password, account_password) ? 200 : 401;
}

/* Digest: the library asks for the user's password and computes the expected response
 * itself. Asked without a user (does this channel need an account?), the buffer is left as it
 * is: every channel of the camera does. An unknown user is refused. */
static int camera_digest_auth(int ch, const char *user, char *password)
{
    (void)ch;
    if (user == NULL || strcmp(user, account_user) != 0)
        return 401;
    memcpy(password, account_password, strlen(account_password) + 1);
    return 200;
}

/* Takes "NAME:PASSWORD" apart; 0 when the name is empty or either part is too long. */
static int parse_account(const char *text)
{
    const char *colon = strchr(text, ':');
    size_t name_len, password_len;

    if (colon == NULL || colon == text)
        return 0;
    name_len = (size_t)(colon - text);
    password_len = strlen(colon + 1);
    if (name_len > CAMERA_CREDENTIAL_MAX || password_len > CAMERA_CREDENTIAL_MAX)
        return 0;
    memcpy(account_user, text, name_len);
    account_user[name_len] = '\0';
    memcpy(account_password, colon + 1, password_len + 1);
    return 1;
}

/* Whether a TCP listener could be bound to port on every address now: 0 when it could, else
 * the error number (EADDRINUSE when another program holds it). */
static int port_bind_error(unsigned port)
{
    struct sockaddr_in6 a;
    int one = 1, err = 0;
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return errno;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    a.sin6_addr = in6addr_any;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (const struct sockaddr *)&a, sizeof a) != 0)
        err = errno;
    close(fd);
    return err;
}

/* The start failed on a port: says which one and how to choose another. The library tried
 * the RTSP port first, so a free RTSP port means the tunnel port was the busy one. */
static void report_port_problem(int err, unsigned port, unsigned http_port)
{
    const int rtsp_err = port_bind_error(port);
    const int busy_is_http = http_port != 0 && rtsp_err == 0;
    const unsigned busy = busy_is_http ? http_port : port;
    const char *why = err == EACCES ? "may not be used by this user (ports below 1024 need root)"
                                    : "is in use by another program";
    fprintf(stderr, "zmr_camera: %s port %u %s.\n", busy_is_http ? "the HTTP tunnel" : "the RTSP", busy, why);
    if (busy_is_http)
        fprintf(stderr, "zmr_camera: choose another with --http-port N (0 for no tunnel port)\n");
    else
        fprintf(stderr, "zmr_camera: choose another with --port N (CAMERA_PORT=N for scripts/camera.sh)\n");
}

/* Reads a port number 1..65535; returns 0 for anything else. */
static unsigned parse_port(const char *text)
{
    char *end = NULL;
    unsigned long v;

    errno = 0;
    v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v == 0 || v > 65535)
        return 0;
    return (unsigned)v;
}

static void print_limit(const char *what, rlim_t value)
{
    if (value == RLIM_INFINITY)
        printf("%sunlimited", what);
    else
        printf("%s%llu", what, (unsigned long long)value);
}

/* Every client costs the server a descriptor or more (its connection and, for UDP delivery,
 * a socket pair per track), and the usual soft limit of 1024 is often far below what the
 * hard limit allows: raise the soft limit to the hard one before the server starts. */
static void raise_open_file_limit(void)
{
    struct rlimit lim;
    rlim_t before;

    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        perror("zmr_camera: getrlimit(RLIMIT_NOFILE)");
        return;
    }
    before = lim.rlim_cur;
    if (lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            perror("zmr_camera: setrlimit(RLIMIT_NOFILE)");
            lim.rlim_cur = before;
        }
    }
    print_limit("Open-file limit: ", lim.rlim_cur);
    if (lim.rlim_cur != before) {
        print_limit(" descriptors (raised from ", before);
        printf(")\n");
    } else {
        printf(" descriptors (the hard limit)\n");
    }
}

/* Prints one URL per channel for every IPv4 address of the machine that is up. */
static void print_urls(const zmr_rtsp_ch_params_t *ch, int n, unsigned port, unsigned http_port)
{
    struct ifaddrs *ifs = NULL, *ifa;
    int printed = 0, i;
    const char *names[CAMERA_CHANNELS];

    for (i = 0; i < n && i < CAMERA_CHANNELS; i++)
        names[i] = ch[i].name;
    printf("Sample camera serving on port %u. Open:\n", port);
    if (getifaddrs(&ifs) == 0) {
        for (ifa = ifs; ifa != NULL; ifa = ifa->ifa_next) {
            char host[INET_ADDRSTRLEN];
            const struct sockaddr_in *sin = (const struct sockaddr_in *)(void *)ifa->ifa_addr;

            if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_INET ||
                !(ifa->ifa_flags & IFF_UP))
                continue;
            if (inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host) == NULL)
                continue;
            for (i = 0; i < n; i++)
                printf("  rtsp://%s:%u%s\n", host, port, ch[i].name);
            for (i = 0; http_port != 0 && i < n; i++)
                printf("  rtsph://%s:%u%s  (RTSP over HTTP)\n", host, http_port, ch[i].name);
            camera_tls_print_urls(host, names, n);
            printed = 1;
        }
        freeifaddrs(ifs);
    }
    if (!printed) {
        for (i = 0; i < n; i++)
            printf("  rtsp://127.0.0.1:%u%s\n", port, ch[i].name);
        for (i = 0; http_port != 0 && i < n; i++)
            printf("  rtsph://127.0.0.1:%u%s  (RTSP over HTTP)\n", http_port, ch[i].name);
        camera_tls_print_urls("127.0.0.1", names, n);
    }
    printf("Press Ctrl-C to stop.\n");
    fflush(stdout);
}

int main(int argc, char **argv)
{
    zmr_rtsp_ch_params_t channels[CAMERA_CHANNELS];
    zmr_rtsp_srv_params_t params;
    sigset_t signals;
    zmr_rtsp_ch_params_t video_h264, video_mjpeg, h265_h265;
    const char *stream_to = NULL, *sdp_out = NULL, *stream_path = live_name;
    int stream_ch = 0;
    zmr_sockaddr_t dest;
    int streaming = 0;
    unsigned port = CAMERA_DEFAULT_PORT;
    unsigned http_port = CAMERA_DEFAULT_HTTP_PORT;
    unsigned long max_clients = CAMERA_DEFAULT_MAX_CLIENTS;
    int verbose = 0, sig = 0, i, rc = 0, have_user = 0, have_auth_choice = 0, digest = 1, stats = 0;
    unsigned long stats_interval = CAMERA_STATS_INTERVAL;
    struct stats_printer printer;
    char clip_path[PATH_MAX], mjpeg_path[PATH_MAX], aac_path[PATH_MAX], h265_path[PATH_MAX];
    struct clip clip;
    struct frame_clip mjpeg, aac, h265;
    struct encoder enc;
    int encode = -1; /* -1: by default; 0: the clip; 1: the live encoder */
    int honour_requests = 1;
    struct live_encoder *live = NULL;
    static char live_enc_plid[8], live_enc_sprop[512];

    default_clip_path(clip_path, sizeof clip_path, CAMERA_CLIP_NAME);
    default_clip_path(mjpeg_path, sizeof mjpeg_path, CAMERA_MJPEG_NAME);
    default_clip_path(aac_path, sizeof aac_path, CAMERA_AAC_NAME);
    default_clip_path(h265_path, sizeof h265_path, CAMERA_H265_NAME);
    for (i = 1; i < argc; i++) {
        const int tls_opt = camera_tls_option(argc, argv, &i);
        if (tls_opt < 0)
            return 2;
        if (tls_opt > 0)
            continue;
        if (strcmp(argv[i], "--encode") == 0) {
            encode = 1;
        } else if (strcmp(argv[i], "--no-keyframe-requests") == 0) {
            honour_requests = 0;
        } else if (strcmp(argv[i], "--clip") == 0 && i + 1 < argc) {
            if (encode < 0)
                encode = 0;
            snprintf(clip_path, sizeof clip_path, "%s", argv[++i]);
        } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = parse_port(argv[++i]);
            if (port == 0) {
                fprintf(stderr, "zmr_camera: invalid port '%s'\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--http-port") == 0 && i + 1 < argc) {
            http_port = strcmp(argv[++i], "0") == 0 ? 0 : parse_port(argv[i]);
            if (http_port == 0 && strcmp(argv[i], "0") != 0) {
                fprintf(stderr, "zmr_camera: invalid port '%s'\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--max-clients") == 0 && i + 1 < argc) {
            char *end = NULL;
            errno = 0;
            max_clients = strtoul(argv[++i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || max_clients == 0 || max_clients > CAMERA_MAX_CLIENTS_LIMIT) {
                fprintf(stderr, "zmr_camera: invalid client count '%s'\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--stream-to") == 0 && i + 1 < argc) {
            stream_to = argv[++i];
            if (parse_destination(stream_to, &dest) != 0) {
                fprintf(stderr, "zmr_camera: invalid destination '%s' (ADDR:PORT or [IPv6]:PORT)\n", stream_to);
                return 2;
            }
        } else if (strcmp(argv[i], "--stream-path") == 0 && i + 1 < argc) {
            stream_path = argv[++i];
        } else if (strcmp(argv[i], "--sdp-out") == 0 && i + 1 < argc) {
            sdp_out = argv[++i];
        } else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            if (!parse_account(argv[++i])) {
                fprintf(stderr, "zmr_camera: --user needs NAME:PASSWORD (each at most %d characters)\n",
                        CAMERA_CREDENTIAL_MAX);
                return 2;
            }
            have_user = 1;
        } else if (strcmp(argv[i], "--auth") == 0 && i + 1 < argc) {
            i++;
            have_auth_choice = 1;
            if (strcmp(argv[i], "basic") == 0) {
                digest = 0;
            } else if (strcmp(argv[i], "digest") == 0) {
                digest = 1;
            } else {
                fprintf(stderr, "zmr_camera: --auth is basic or digest, not '%s'\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--talk-out") == 0 && i + 1 < argc) {
            if (talk_out_init(argv[++i]) != 0)
                return 2;
        } else if (strcmp(argv[i], "--stats") == 0) {
            stats = 1;
        } else if (strcmp(argv[i], "--stats-interval") == 0 && i + 1 < argc) {
            char *end = NULL;
            errno = 0;
            stats_interval = strtoul(argv[++i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || stats_interval == 0 || stats_interval > 3600) {
                fprintf(stderr, "zmr_camera: invalid statistics interval '%s'\n", argv[i]);
                return 2;
            }
            stats = 1;
        } else if (strcmp(argv[i], "--verbose") == 0) {
            verbose = 1;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }

    if (have_auth_choice && !have_user) {
        fprintf(stderr, "zmr_camera: --auth needs --user NAME:PASSWORD\n");
        return 2;
    }
    if (clip_load(&clip, clip_path) != 0)
        return 1;
    if (mjpeg_clip_load(&mjpeg, mjpeg_path) != 0) {
        clip_free(&clip);
        return 1;
    }
    if (aac_clip_load(&aac, aac_path) != 0) {
        clip_free(&clip);
        frame_clip_free(&mjpeg);
        return 1;
    }
    if (h265_clip_load(&h265, h265_path) != 0) {
        clip_free(&clip);
        frame_clip_free(&mjpeg);
        frame_clip_free(&aac);
        frame_clip_free(&h265);
        return 1;
    }
    printf("Clip %s: %lu frames, profile-level-id %s\n", clip_path, (unsigned long)clip.frames, live_plid);
    printf("Clip %s: %lu pictures %ux%u; %s: %lu AAC frames at %u Hz\n", mjpeg_path, (unsigned long)mjpeg.frames,
           mjpeg.width, mjpeg.height, aac_path, (unsigned long)aac.frames, aac.rate);
    printf("Clip %s: %lu H.265 access units\n", h265_path, (unsigned long)h265.frames);

    /* Log lines go to standard error rather than syslog. */
    RTSP_server_log_output = 0;
    RTSP_server_log_level = verbose ? 7 : 6;

    /* Block the signals the main thread waits for before the library starts its threads, so
     * that they inherit the mask and the signals reach only the sigwait below. */
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &signals, NULL) != 0) {
        perror("zmr_camera: sigprocmask");
        clip_free(&clip);
        frame_clip_free(&mjpeg);
        frame_clip_free(&aac);
        frame_clip_free(&h265);
        return 1;
    }

    raise_open_file_limit();
    /* The account callbacks go in before the server starts, so that no client ever finds a
     * channel unprotected. */
    if (have_user) {
        if (digest)
            zmr_rtsp_digest_authentication_init(camera_digest_auth);
        else
            zmr_rtsp_authentication_init(camera_basic_auth);
    }
    camera_channels(channels, &mjpeg);
    if (encode < 0)
        encode = live_available();
    if (encode) {
        live = live_open(0, 640, 360, CAMERA_FPS, 2 * CAMERA_FPS, 1000, live_enc_plid, sizeof live_enc_plid,
                         live_enc_sprop, sizeof live_enc_sprop);
        if (live == NULL) {
            clip_free(&clip);
            frame_clip_free(&mjpeg);
            frame_clip_free(&aac);
            frame_clip_free(&h265);
            return 1;
        }
        channels[0].h264_plid = live_enc_plid;
        channels[0].h264_sprop = live_enc_sprop;
        live_register(live, honour_requests);
        printf("Live: /live encodes a 640x360 test pattern, profile-level-id %s\n", live_enc_plid);
    }
    /* The two descriptions SIGUSR1 switches /video between. */
    video_h264 = channels[1];
    video_mjpeg = channels[CAMERA_CH_MJPEG];
    /* And the two /h265 switches between. */
    h265_h265 = channels[CAMERA_CH_H265];
    for (i = 0; i < CAMERA_CHANNELS; i++)
        if (strcmp(channels[i].name, stream_path) == 0)
            break;
    if (i == CAMERA_CHANNELS) {
        fprintf(stderr, "zmr_camera: --stream-path '%s' is no channel of the camera\n", stream_path);
        live_stop(live);
        clip_free(&clip);
        frame_clip_free(&mjpeg);
        frame_clip_free(&aac);
        frame_clip_free(&h265);
        return 2;
    }
    stream_ch = i;
    memset(&params, 0, sizeof params);
    params.channel_number = CAMERA_CHANNELS;
    params.channels = channels;
    params.rtsp_port = (uint16_t)port;
    params.http_port = (uint16_t)http_port;
    params.max_connections = (unsigned int)max_clients;

    if (camera_tls_setup() != 0) {
        clip_free(&clip);
        frame_clip_free(&mjpeg);
        frame_clip_free(&aac);
        frame_clip_free(&h265);
        return 2;
    }
    errno = 0;
    if (zmr_rtsp_srv_init_ver(&params, ZMR_RTSP_SRV_VERSION) != 0) {
        const int err = errno;
        if (err == EADDRINUSE || err == EACCES)
            report_port_problem(err, port, http_port);
        else
            fprintf(stderr, "zmr_camera: the RTSP server did not start on port %u%s%s\n", port,
                    err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
        /* A server thread that was created may still be trying to bind. */
        zmr_rtsp_srv_term2(5);
        live_stop(live);
        clip_free(&clip);
        frame_clip_free(&mjpeg);
        frame_clip_free(&aac);
        frame_clip_free(&h265);
        return 1;
    }

    /* The H.265 clip's parameter sets, before its first frame: the first access unit holds
     * them in front of its IRAP picture. */
    if (zmr_set_h265_parameter_sets(CAMERA_CH_H265, h265.data + h265.offset[0], h265.size[0]) != 0)
        fprintf(stderr, "zmr_camera: /h265 waits for its first IRAP picture: %s\n", strerror(errno));

    /* Both backchannel formats; registered after the start, which clears them. */
    zmr_rtp_backchannel_init(talk_out_received, ZMR_BACKCHANNEL_G711 | ZMR_BACKCHANNEL_AAC);

    /* The encoder thread inherits the blocked stop signals too. */
    enc.clip = &clip;
    enc.mjpeg = &mjpeg;
    enc.aac = &aac;
    enc.h265 = &h265;
    atomic_init(&enc.h265_paused, 0);
    atomic_init(&enc.h265_as_h264, 0);
    atomic_init(&enc.h265_restart, 0);
    atomic_init(&enc.stop, 0);
    atomic_init(&enc.video_paused, 0);
    atomic_init(&enc.video_mjpeg, 0);
    atomic_init(&enc.video_restart, 0);
    enc.live = live != NULL;
    if (live != NULL && live_start(live) != 0) {
        fprintf(stderr, "zmr_camera: cannot start the live encoder\n");
        /* Freed after the library's stop: its bit-rate callbacks were registered with it. */
        enc.live = 0;
    }
    if (pthread_create(&enc.thread, NULL, encoder_main, &enc) != 0) {
        fprintf(stderr, "zmr_camera: cannot start the encoder thread\n");
        zmr_rtsp_srv_term2(5);
        clip_free(&clip);
        frame_clip_free(&mjpeg);
        frame_clip_free(&aac);
        frame_clip_free(&h265);
        return 1;
    }
    if (have_user)
        printf("%s authentication: open the URLs as rtsp://%s:PASSWORD@HOST:%u/...\n",
               digest ? "Digest" : "Basic", account_user, port);
    print_urls(channels, CAMERA_CHANNELS, port, http_port);

    if (stream_to != NULL) {
        if (zmr_start_rtp_session(stream_ch, &dest.sin) != 0) {
            fprintf(stderr, "zmr_camera: cannot stream %s to %s: %s\n", stream_path, stream_to, strerror(errno));
            rc = 1;
        } else {
            streaming = 1;
            printf("Streaming %s to %s\n", stream_path, stream_to);
            if (write_session_sdp(stream_ch, sdp_out) != 0)
                rc = 1;
        }
        fflush(stdout);
    }

    if (stats && stats_init(&printer, (unsigned int)max_clients) != 0) {
        fprintf(stderr, "zmr_camera: out of memory for the statistics\n");
        stats = 0;
    }
    if (stats)
        printer.live = live;
    while (rc == 0) {
        if (stats) {
            /* A statistics line at every interval without a signal. */
            const struct timespec interval = {(time_t)stats_interval, 0};
            sig = sigtimedwait(&signals, NULL, &interval);
            if (sig < 0 && errno == EAGAIN) {
                stats_print(&printer);
                continue;
            }
            if (sig < 0 && errno == EINTR)
                continue;
            if (sig < 0)
                sig = SIGTERM;
        } else if (sigwait(&signals, &sig) != 0) {
            sig = SIGTERM;
        }
        if (sig != SIGUSR1)
            break;
        switch_video(&enc, &video_h264, &video_mjpeg);
        switch_h265(&enc, &h265_h265, &video_h264);
    }
    if (stats)
        free(printer.conns);
    printf("\nStopping (%s)...\n", sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "error");
    fflush(stdout);

    if (streaming && zmr_stop_rtp_session(stream_ch) != 0)
        fprintf(stderr, "zmr_camera: stopping the stream to %s: %s\n", stream_to, strerror(errno));

    /* No frame may be pushed once the library has released its channel table. */
    atomic_store(&enc.stop, 1);
    pthread_join(enc.thread, NULL);
    live_halt(live);
    if (zmr_rtsp_srv_term2(5) != 0) {
        fprintf(stderr, "zmr_camera: the RTSP server did not stop within 5 s\n");
        rc = 1;
    }
    /* Connection threads call the live encoder's bit-rate callbacks until the stop. */
    if (rc == 0)
        live_stop(live);
    clip_free(&clip);
    /* After a successful stop no receiving thread calls talk_out_received any more. */
    if (rc == 0)
        talk_out_close();
    frame_clip_free(&mjpeg);
    frame_clip_free(&aac);
    frame_clip_free(&h265);
    return rc;
}
