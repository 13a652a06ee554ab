/* The live mode's encoder: a moving test pattern (colour bars drifting sideways, a white
 * square that bounces and a band of snow) encoded by x264. x264 writes 3-byte start codes in front of some units
 * (SEI, slices); each picture is copied with 4-byte start codes throughout, as the library's
 * frame splitter expects. */
#define _DEFAULT_SOURCE

#include "live_encoder.h"

#include <stdio.h>

#ifndef ZMR_CAMERA_X264

int live_available(void) { return 0; }
struct live_encoder *live_open(int ch, int width, int height, int fps, int gop_frames, int kbps, char *plid,
                               size_t plid_size, char *sprop, size_t sprop_size)
{
    (void)ch, (void)width, (void)height, (void)fps, (void)gop_frames, (void)kbps;
    (void)plid, (void)plid_size, (void)sprop, (void)sprop_size;
    fprintf(stderr, "zmr_camera: this build has no encoder (x264 was not found)\n");
    return NULL;
}
void live_register(struct live_encoder *e, int honour_requests) { (void)e, (void)honour_requests; }
int live_start(struct live_encoder *e) { (void)e; return -1; }
void live_halt(struct live_encoder *e) { (void)e; }
void live_stop(struct live_encoder *e) { (void)e; }
unsigned int live_forced_idr(const struct live_encoder *e) { (void)e; return 0; }
int live_kbps(const struct live_encoder *e) { (void)e; return 0; }

#else

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <x264.h>

#include "zmr_rtsp_srv.h"

#define LIVE_MEDIA_VIDEO 1

struct live_encoder {
    int ch, width, height, fps;
    x264_t *x264;
    x264_param_t param;
    x264_picture_t picture;
    pthread_t thread;
    int running;
    atomic_int stop;
    atomic_int want_idr;      /* set by the key-frame request callback */
    atomic_int target_kbps;   /* set by the bit-rate callback, applied by the thread */
    atomic_uint forced_idr;
    unsigned char *au; /* the picture as pushed, every unit behind 00 00 00 01 */
    size_t au_room;
    atomic_int applied_kbps;  /* written by the thread, read for the statistics */
    int64_t frame;
    uint32_t snow;            /* state of the snow's generator (the encoder thread's) */
};

int live_available(void) { return 1; }

/* The library's threads call these: they only store what the encoder thread applies. */
static void on_keyframe_request(void *ctx, int ch)
{
    struct live_encoder *e = ctx;
    if (ch == e->ch)
        atomic_store(&e->want_idr, 1);
}

static int on_set_bitrate(void *ctx, int ch, int bitrate)
{
    struct live_encoder *e = ctx;
    if (ch != e->ch || bitrate <= 0)
        return 0;
    /* The callbacks count bit/s (the channel's range is given in bit/s too); x264 counts
     * kbit/s of 1000. */
    atomic_store(&e->target_kbps, bitrate / 1000 > 0 ? bitrate / 1000 : 1);
    return 0;
}

static int on_get_bitrate(void *ctx, int ch)
{
    struct live_encoder *e = ctx;
    return ch == e->ch ? atomic_load(&e->target_kbps) * 1000 : 0;
}

static void draw(struct live_encoder *e)
{
    static const unsigned char bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                             {106, 202, 222}, {81, 90, 240}, {41, 240, 110}, {16, 128, 128}};
    const int w = e->width, h = e->height, shift = (int)(e->frame * 4 % w);
    int x, y;
    int bx, by;
    unsigned char *yp = e->picture.img.plane[0], *up = e->picture.img.plane[1], *vp = e->picture.img.plane[2];

    for (y = 0; y < h; y++)
        for (x = 0; x < w; x++)
            yp[y * e->picture.img.i_stride[0] + x] = bars[((x + shift) % w) * 8 / w][0];
    for (y = 0; y < h / 2; y++)
        for (x = 0; x < w / 2; x++) {
            const int bar = ((2 * x + shift) % w) * 8 / w;
            up[y * e->picture.img.i_stride[1] + x] = bars[bar][1];
            vp[y * e->picture.img.i_stride[2] + x] = bars[bar][2];
        }
    /* The square: a quarter of the height, bouncing between the edges. */
    {
        const int side = h / 4, range_x = w - side, range_y = h - side;
        const int px = (int)(e->frame * 6 % (2 * range_x)), py = (int)(e->frame * 4 % (2 * range_y));
        bx = px < range_x ? px : 2 * range_x - px;
        by = py < range_y ? py : 2 * range_y - py;
        for (y = by; y < by + side; y++)
            for (x = bx; x < bx + side; x++)
                yp[y * e->picture.img.i_stride[0] + x] = 235;
    }
    /* Snow in the bottom quarter, new in every picture: bars and square alone cost the
     * encoder next to nothing once motion is predicted, so that its output would stay far
     * below any rate it is given, and a change of rate would show nowhere. The snow takes
     * every bit it is allowed, and the RTP byte rate follows the encoder's target. */
    for (y = h - h / 4; y < h; y++)
        for (x = 0; x < w; x++) {
            uint32_t r = e->snow;
            r ^= r << 13;
            r ^= r >> 17;
            r ^= r << 5;
            e->snow = r;
            yp[y * e->picture.img.i_stride[0] + x] = (unsigned char)(16 + (r >> 8) % 220);
        }
}

/* The 90 kHz presentation time of this moment on the monotonic clock. */
static uint32_t clock_90k(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)((uint64_t)t.tv_sec * 90000u + (uint64_t)t.tv_nsec * 9u / 100000u);
}

static void apply_rate(struct live_encoder *e)
{
    const int kbps = atomic_load(&e->target_kbps);
    if (kbps == atomic_load(&e->applied_kbps) || kbps <= 0)
        return;
    e->param.rc.i_bitrate = kbps;
    e->param.rc.i_vbv_max_bitrate = kbps;
    e->param.rc.i_vbv_buffer_size = kbps / 2 > 0 ? kbps / 2 : 1;
    if (x264_encoder_reconfig(e->x264, &e->param) == 0)
        atomic_store(&e->applied_kbps, kbps);
}

/* Copies the picture's units into e->au, each behind a 4-byte start code. Returns its size,
 * 0 when there is no memory for it. */
static int long_start_codes(struct live_encoder *e, const x264_nal_t *nals, int n_nals)
{
    size_t need = 0, at = 0;
    int i;

    for (i = 0; i < n_nals; i++)
        need += (size_t)nals[i].i_payload + 1;
    if (need > e->au_room) {
        unsigned char *grown = realloc(e->au, need);
        if (grown == NULL)
            return 0;
        e->au = grown;
        e->au_room = need;
    }
    for (i = 0; i < n_nals; i++) {
        const unsigned char *p = nals[i].p_payload;
        int len = nals[i].i_payload, skip = 0;
        while (skip < len && p[skip] == 0)
            skip++;
        skip++; /* the 01 that ends the start code */
        if (skip >= len)
            continue;
        memcpy(e->au + at, "\0\0\0\1", 4);
        memcpy(e->au + at + 4, p + skip, (size_t)(len - skip));
        at += 4 + (size_t)(len - skip);
    }
    return (int)at;
}

static void *live_main(void *arg)
{
    struct live_encoder *e = arg;
    struct timespec next;
    x264_picture_t out;
    x264_nal_t *nals;
    int n_nals;

    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!atomic_load(&e->stop)) {
        int size;
        const uint32_t ts = clock_90k();

        apply_rate(e);
        draw(e);
        e->picture.i_pts = e->frame++;
        e->picture.i_type = X264_TYPE_AUTO;
        if (atomic_exchange(&e->want_idr, 0)) {
            e->picture.i_type = X264_TYPE_IDR;
            atomic_fetch_add(&e->forced_idr, 1u);
        }
        size = x264_encoder_encode(e->x264, &nals, &n_nals, &e->picture, &out);
        if (size > 0 && (size = long_start_codes(e, nals, n_nals)) > 0)
            zmr_rtsp_rtp_send(e->ch, LIVE_MEDIA_VIDEO, (const char *)e->au, size, ts,
                              (unsigned long)(atomic_load(&e->applied_kbps) * 1000 / 1024 + 1), out.b_keyframe);
        next.tv_nsec += 1000000000L / e->fps;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
    return NULL;
}

static int encode_base64(char *out, size_t room, const unsigned char *p, int len)
{
    int n = Encode64_2(out, (int)room, (char *)(void *)p, len);
    return n > 0 && (size_t)n < room;
}

struct live_encoder *live_open(int ch, int width, int height, int fps, int gop_frames, int kbps, char *plid,
                               size_t plid_size, char *sprop, size_t sprop_size)
{
    struct live_encoder *e = calloc(1, sizeof *e);
    x264_nal_t *nals;
    int n_nals, i;
    char sps64[256] = "", pps64[256] = "";

    if (e == NULL)
        return NULL;
    e->ch = ch;
    e->width = width;
    e->height = height;
    e->fps = fps;
    e->snow = 0x2545f491u; /* any non-zero seed */
    if (x264_param_default_preset(&e->param, "veryfast", "zerolatency") != 0)
        goto fail;
    e->param.i_width = width;
    e->param.i_height = height;
    e->param.i_fps_num = (uint32_t)fps;
    e->param.i_fps_den = 1;
    e->param.i_keyint_max = gop_frames;
    e->param.i_keyint_min = gop_frames;
    e->param.i_scenecut_threshold = 0; /* key frames only by the GOP and by request */
    e->param.i_threads = 1;            /* one slice per picture: 4-byte start codes throughout */
    e->param.b_sliced_threads = 0;
    e->param.i_slice_count = 1;
    e->param.b_repeat_headers = 1; /* SPS and PPS in front of every IDR */
    e->param.b_annexb = 1;
    e->param.i_log_level = X264_LOG_WARNING;
    e->param.rc.i_rc_method = X264_RC_ABR;
    e->param.rc.i_bitrate = kbps;
    e->param.rc.i_vbv_max_bitrate = kbps;
    e->param.rc.i_vbv_buffer_size = kbps / 2;
    if (x264_param_apply_profile(&e->param, "baseline") != 0)
        goto fail;
    e->x264 = x264_encoder_open(&e->param);
    if (e->x264 == NULL)
        goto fail;
    atomic_store(&e->applied_kbps, kbps);
    atomic_store(&e->target_kbps, kbps);
    if (x264_picture_alloc(&e->picture, X264_CSP_I420, width, height) != 0)
        goto fail;
    if (x264_encoder_headers(e->x264, &nals, &n_nals) < 0)
        goto fail;
    for (i = 0; i < n_nals; i++) {
        /* Behind the start code: the unit's header and payload. */
        const unsigned char *p = nals[i].p_payload;
        int len = nals[i].i_payload, skip = 0;
        while (skip < len && p[skip] == 0)
            skip++;
        skip++; /* the 01 of the start code */
        if (nals[i].i_type == NAL_SPS && len - skip >= 4) {
            snprintf(plid, plid_size, "%02x%02x%02x", p[skip + 1], p[skip + 2], p[skip + 3]);
            if (!encode_base64(sps64, sizeof sps64, p + skip, len - skip))
                goto fail;
        } else if (nals[i].i_type == NAL_PPS) {
            if (!encode_base64(pps64, sizeof pps64, p + skip, len - skip))
                goto fail;
        }
    }
    if (sps64[0] == '\0' || pps64[0] == '\0' || (size_t)snprintf(sprop, sprop_size, "%s,%s", sps64, pps64) >= sprop_size)
        goto fail;
    return e;
fail:
    fprintf(stderr, "zmr_camera: cannot set up the %dx%d encoder\n", width, height);
    if (e->x264 != NULL) {
        x264_picture_clean(&e->picture);
        x264_encoder_close(e->x264);
    }
    free(e);
    return NULL;
}

void live_register(struct live_encoder *e, int honour_requests)
{
    if (honour_requests)
        zmr_rtsp_keyframe_request_init_ctx(on_keyframe_request, e);
    zmr_rtsp_bit_rate_init_ctx(on_get_bitrate, on_set_bitrate, e);
}

int live_start(struct live_encoder *e)
{
    if (pthread_create(&e->thread, NULL, live_main, e) != 0)
        return -1;
    e->running = 1;
    return 0;
}

void live_halt(struct live_encoder *e)
{
    if (e == NULL || !e->running)
        return;
    atomic_store(&e->stop, 1);
    pthread_join(e->thread, NULL);
    e->running = 0;
}

void live_stop(struct live_encoder *e)
{
    if (e == NULL)
        return;
    live_halt(e);
    zmr_rtsp_keyframe_request_init_ctx(NULL, NULL);
    x264_picture_clean(&e->picture);
    x264_encoder_close(e->x264);
    free(e->au);
    free(e);
}

unsigned int live_forced_idr(const struct live_encoder *e) { return e != NULL ? atomic_load(&e->forced_idr) : 0; }
int live_kbps(const struct live_encoder *e) { return e != NULL ? atomic_load(&e->applied_kbps) : 0; }

#endif
