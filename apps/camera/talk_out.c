/* The sample camera's backchannel recorder: every talk in a file of its own. Appending the
 * talks of several clients, sessions and formats to one file made it unplayable after the
 * first (a decoder cannot tell where one stream ends, and mu-law bytes inside ADTS are noise). */
#define _DEFAULT_SOURCE

#include "talk_out.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zmr_rtsp_srv.h"

/* The AAC backchannel's format as described to clients: AAC-LC, 44.1 kHz (sampling index 4),
 * two channels. */
#define TALK_AAC_PROFILE 1 /* AAC-LC: audio object type 2, minus 1 in ADTS */
#define TALK_AAC_RATE_INDEX 4
#define TALK_AAC_CHANNELS 2
#define TALK_ADTS_HEADER 7
#define TALK_AAC_CLOCK 44100
#define TALK_G711_CLOCK 8000

/* Talks open at once; when a further one starts, the one silent longest is closed. */
#define TALK_SLOTS 8

struct talk {
    FILE *file;              /* null: the slot is free */
    char client[64];         /* the client's address text */
    int format;              /* ZMR_BACKCHANNEL_G711 or ZMR_BACKCHANNEL_AAC */
    unsigned int timestamp;  /* RTP timestamp of the last payload */
    struct timespec last;    /* when the last payload came (CLOCK_MONOTONIC) */
};

/* Guards everything below: the library calls talk_out_received from one receiving thread per
 * talking client, and the slots and the counter are shared. Taken alone; no library call is
 * made under it. */
static pthread_mutex_t talk_lock = PTHREAD_MUTEX_INITIALIZER;
static char talk_stem[4096]; /* empty: not recording */
static struct talk talks[TALK_SLOTS];
static unsigned int talk_count;

int talk_out_init(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(path, '.');
    size_t n = strlen(path);
    char dir[4096];

    if (dot != NULL && dot > (slash != NULL ? slash + 1 : path))
        n = (size_t)(dot - path);
    if (n == 0 || n + 32 > sizeof talk_stem) {
        fprintf(stderr, "zmr_camera: unusable --talk-out name '%s'\n", path);
        return -1;
    }
    /* Fail at start-up, not at the first talk, when the folder cannot take the files. */
    if (slash != NULL)
        snprintf(dir, sizeof dir, "%.*s", (int)(slash - path) + 1, path);
    else
        snprintf(dir, sizeof dir, ".");
    if (access(dir, W_OK) != 0) {
        fprintf(stderr, "zmr_camera: cannot write talks into '%s': %s\n", dir, strerror(errno));
        return -1;
    }
    pthread_mutex_lock(&talk_lock);
    memcpy(talk_stem, path, n);
    talk_stem[n] = '\0';
    pthread_mutex_unlock(&talk_lock);
    return 0;
}

/* Writes one AAC access unit behind its ADTS header (ISO/IEC 13818-7, no CRC). */
static void write_adts(FILE *out, const unsigned char *au, size_t len)
{
    const size_t frame = len + TALK_ADTS_HEADER;
    unsigned char h[TALK_ADTS_HEADER];

    if (frame > 0x1fff)
        return;
    h[0] = 0xff;
    h[1] = 0xf1; /* MPEG-4, layer 0, no CRC */
    h[2] = (unsigned char)((TALK_AAC_PROFILE << 6) | (TALK_AAC_RATE_INDEX << 2) | (TALK_AAC_CHANNELS >> 2));
    h[3] = (unsigned char)(((TALK_AAC_CHANNELS & 3) << 6) | (frame >> 11));
    h[4] = (unsigned char)((frame >> 3) & 0xff);
    h[5] = (unsigned char)(((frame & 7) << 5) | 0x1f);
    h[6] = 0xfc;
    fwrite(h, 1, sizeof h, out);
    fwrite(au, 1, len, out);
}

/* An RFC 3640 AAC-hbr payload: a 16-bit AU-headers length in bits, 16-bit AU headers (13-bit
 * size, 3-bit index), then the access units one after another. */
static void write_aac_payload(FILE *out, const unsigned char *p, size_t n)
{
    size_t headers, count, i, at;

    if (n < 2)
        return;
    headers = ((size_t)p[0] << 8 | p[1]) / 8;
    if (headers % 2 != 0 || 2 + headers > n)
        return;
    count = headers / 2;
    at = 2 + headers;
    for (i = 0; i < count; i++) {
        const size_t size = ((size_t)p[2 + 2 * i] << 8 | p[3 + 2 * i]) >> 3;
        if (size > n - at)
            return;
        write_adts(out, p + at, size);
        at += size;
    }
}

static double seconds_between(const struct timespec *a, const struct timespec *b)
{
    return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) / 1e9;
}

/* Whether a payload at `now` with `timestamp` continues talk t: no pause beyond the gap, and
 * the RTP timestamp moved forward by no more than the gap allows (a new RTP session starts
 * from a random timestamp). */
static int continues(const struct talk *t, unsigned int timestamp, const struct timespec *now)
{
    const int32_t clock = t->format == ZMR_BACKCHANNEL_AAC ? TALK_AAC_CLOCK : TALK_G711_CLOCK;
    const int32_t step = (int32_t)(timestamp - t->timestamp);

    if (seconds_between(&t->last, now) > TALK_OUT_GAP_S)
        return 0;
    return step >= -clock && step <= (TALK_OUT_GAP_S + 1) * clock;
}

/* Opens the file of a new talk in slot t; the slot stays free when that fails. */
static void start_talk(struct talk *t, const char *client, int format)
{
    char name[sizeof talk_stem + 32];

    snprintf(name, sizeof name, "%s-%u.%s", talk_stem, ++talk_count, format == ZMR_BACKCHANNEL_AAC ? "aac" : "ulaw");
    t->file = fopen(name, "wb");
    if (t->file == NULL) {
        fprintf(stderr, "zmr_camera: cannot open '%s': %s\n", name, strerror(errno));
        return;
    }
    snprintf(t->client, sizeof t->client, "%s", client);
    t->format = format;
    printf("Talk from %s: %s\n", client, name);
    fflush(stdout);
}

int talk_out_received(int zero, const void *client, char *payload, int size, unsigned int timestamp, int format)
{
    const char *from = client != NULL ? (const char *)client : "";
    struct talk *t = NULL;
    struct timespec now;
    size_t i;

    (void)zero;
    if (size <= 0 || (format != ZMR_BACKCHANNEL_G711 && format != ZMR_BACKCHANNEL_AAC))
        return 0;
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&talk_lock);
    if (talk_stem[0] == '\0') {
        pthread_mutex_unlock(&talk_lock);
        return 0;
    }
    for (i = 0; i < TALK_SLOTS; i++) {
        struct talk *s = &talks[i];
        if (s->file == NULL)
            continue;
        if (s->format == format && strcmp(s->client, from) == 0 && continues(s, timestamp, &now)) {
            t = s;
        } else if (seconds_between(&s->last, &now) > TALK_OUT_GAP_S ||
                   (s->format == format && strcmp(s->client, from) == 0)) {
            /* Ended: silent too long, or its client started another talk in that format. */
            fclose(s->file);
            s->file = NULL;
        }
    }
    if (t == NULL) {
        for (i = 0; i < TALK_SLOTS; i++) {
            if (talks[i].file == NULL) {
                t = &talks[i];
                break;
            }
            if (t == NULL || seconds_between(&talks[i].last, &t->last) > 0)
                t = &talks[i];
        }
        if (t->file != NULL) {
            fclose(t->file);
            t->file = NULL;
        }
        start_talk(t, from, format);
    }
    if (t->file != NULL) {
        if (format == ZMR_BACKCHANNEL_G711)
            fwrite(payload, 1, (size_t)size, t->file);
        else
            write_aac_payload(t->file, (const unsigned char *)payload, (size_t)size);
        fflush(t->file);
        t->timestamp = timestamp;
        t->last = now;
    }
    pthread_mutex_unlock(&talk_lock);
    return 0;
}

void talk_out_close(void)
{
    size_t i;

    pthread_mutex_lock(&talk_lock);
    for (i = 0; i < TALK_SLOTS; i++) {
        if (talks[i].file != NULL)
            fclose(talks[i].file);
        talks[i].file = NULL;
    }
    talk_stem[0] = '\0';
    pthread_mutex_unlock(&talk_lock);
}
