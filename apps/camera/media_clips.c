/* The sample camera's Motion JPEG and AAC clips, cut into the frames the library takes. */
#include "media_clips.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CLIP_MAX_SIZE (64L * 1024 * 1024)

static const unsigned aac_rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

void frame_clip_free(struct frame_clip *c)
{
    free(c->data);
    free(c->offset);
    free(c->size);
    memset(c, 0, sizeof *c);
}

static int clip_read(struct frame_clip *c, const char *path)
{
    FILE *f = fopen(path, "rb");
    long len = -1;

    memset(c, 0, sizeof *c);
    if (f != NULL && fseek(f, 0, SEEK_END) == 0 && (len = ftell(f)) > 0 && len <= CLIP_MAX_SIZE &&
        fseek(f, 0, SEEK_SET) == 0) {
        c->data = malloc((size_t)len);
        /* A frame takes at least 7 bytes (an ADTS header) or far more (a JPEG file). */
        c->offset = calloc((size_t)len / 7 + 1, sizeof *c->offset);
        c->size = calloc((size_t)len / 7 + 1, sizeof *c->size);
        if (c->data == NULL || c->offset == NULL || c->size == NULL ||
            fread(c->data, 1, (size_t)len, f) != (size_t)len)
            len = -1;
    } else {
        len = -1;
    }
    if (f != NULL)
        fclose(f);
    if (len < 0) {
        fprintf(stderr, "zmr_camera: cannot read the clip '%s'\n", path);
        frame_clip_free(c);
        return -1;
    }
    return (int)(len > 0x7FFFFFFF ? 0x7FFFFFFF : len);
}

static unsigned be16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }

/* One JPEG file from *pos: its scan data into the clip. 0 at the end of the data, -1 for a
 * file that is not a baseline JPEG without restart markers. */
static int next_jpeg(struct frame_clip *c, size_t n, size_t *pos)
{
    const unsigned char *d = c->data;
    size_t at = *pos, scan;

    if (at >= n)
        return 0;
    if (at + 4 > n || d[at] != 0xFF || d[at + 1] != 0xD8)
        return -1;
    at += 2;
    for (;;) {
        unsigned marker, len;

        if (at + 4 > n || d[at] != 0xFF)
            return -1;
        marker = d[at + 1];
        len = be16(d + at + 2);
        if (len < 2 || at + 2 + len > n)
            return -1;
        if (marker == 0xDD && be16(d + at + 4) != 0)
            return -1; /* restart markers need the restart marker header */
        if (marker == 0xC0 && c->frames == 0 && len >= 17) {
            c->height = be16(d + at + 5);
            c->width = be16(d + at + 7);
            /* Luma sampling 2x2 is 4:2:0 (RTP/JPEG type 1), 2x1 is 4:2:2 (type 0). */
            c->type = d[at + 11] == 0x22 ? 1 : 0;
        }
        at += 2 + len;
        if (marker == 0xDA)
            break;
    }
    /* The scan runs to EOI; 0xFF in it is followed by 0x00 or a restart marker, never 0xD9. */
    scan = at;
    while (at + 1 < n && !(d[at] == 0xFF && d[at + 1] == 0xD9))
        at++;
    if (at + 1 >= n)
        return -1;
    c->offset[c->frames] = scan;
    c->size[c->frames] = at - scan;
    c->frames++;
    *pos = at + 2;
    return 1;
}

int mjpeg_clip_load(struct frame_clip *c, const char *path)
{
    int n = clip_read(c, path), rc;
    size_t pos = 0;

    if (n < 0)
        return -1;
    while ((rc = next_jpeg(c, (size_t)n, &pos)) > 0) {
    }
    if (rc < 0 || c->frames == 0 || c->width == 0 || c->height == 0) {
        fprintf(stderr, "zmr_camera: '%s' is no series of baseline JPEG files without restart markers\n", path);
        frame_clip_free(c);
        return -1;
    }
    return 0;
}

int aac_clip_load(struct frame_clip *c, const char *path)
{
    int n = clip_read(c, path);
    size_t pos = 0;

    if (n < 0)
        return -1;
    while (pos + 7 <= (size_t)n) {
        const unsigned char *h = c->data + pos;
        size_t len = (size_t)(h[3] & 3) << 11 | (size_t)h[4] << 3 | h[5] >> 5;

        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0 || len < 7 || pos + len > (size_t)n)
            break;
        if (c->frames == 0 && ((h[2] >> 2) & 15) < 13)
            c->rate = aac_rates[(h[2] >> 2) & 15];
        c->offset[c->frames] = pos;
        c->size[c->frames] = len;
        c->frames++;
        pos += len;
    }
    if (pos != (size_t)n || c->frames == 0 || c->rate == 0) {
        fprintf(stderr, "zmr_camera: '%s' is no ADTS file\n", path);
        frame_clip_free(c);
        return -1;
    }
    return 0;
}

/* The start code (00 00 01, or 00 00 00 01 when a zero stands in front) at or after `from`:
 * where it begins, and in *header where its unit's header begins. n when there is none. */
static size_t next_start_code(const unsigned char *d, size_t n, size_t from, size_t *header)
{
    size_t i;

    for (i = from; i + 3 < n; i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            *header = i + 3;
            return i > from && d[i - 1] == 0 ? i - 1 : i;
        }
    }
    return n;
}

int h265_clip_load(struct frame_clip *c, const char *path)
{
    const int len = clip_read(c, path);
    size_t n, at, header, picture = 0, au_start = 0;
    int in_picture = 0, keys = 0;

    if (len < 0)
        return -1;
    n = (size_t)len;
    /* Access units (H.265 7.4.2.4.4): a new one begins with a delimiter, parameter set or
     * prefix SEI behind a picture, or with a slice whose first_slice_segment_in_pic_flag (the
     * first bit behind the 2-byte header) is set. Each frame keeps the encoder's own start
     * codes, 3 or 4 bytes, as a camera's encoder hands them over. */
    for (at = next_start_code(c->data, n, 0, &header); at < n;) {
        const size_t begin = at;
        const unsigned type = (c->data[header] >> 1) & 0x3F;
        const int vcl = type < 32;
        const int first_slice = vcl && header + 2 < n && (c->data[header + 2] & 0x80) != 0;

        at = next_start_code(c->data, n, header, &header);
        if (in_picture && (first_slice || (!vcl && (type <= 35 || type == 39)))) {
            c->offset[picture] = au_start;
            c->size[picture] = begin - au_start;
            picture++;
            au_start = begin;
            in_picture = 0;
        }
        if (vcl)
            in_picture = 1;
        if (type >= 16 && type <= 21 && first_slice)
            keys++;
    }
    if (in_picture) {
        c->offset[picture] = au_start;
        c->size[picture] = n - au_start;
        picture++;
    }
    c->frames = picture;
    if (c->frames == 0 || keys == 0) {
        fprintf(stderr, "zmr_camera: '%s' is no H.265 byte stream with IRAP pictures\n", path);
        frame_clip_free(c);
        return -1;
    }
    return 0;
}
