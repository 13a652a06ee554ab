/* The sample camera's Motion JPEG, AAC and H.265 clips: JPEG files one after another, sent as the scan
 * data of each picture with the picture's size and RTP/JPEG type; and ADTS frames of AAC, sent
 * as they are. */
#ifndef ZMR_CAMERA_MEDIA_CLIPS_H
#define ZMR_CAMERA_MEDIA_CLIPS_H

#include <stddef.h>

/* Frames of a clip: each a slice of data. */
struct frame_clip {
    unsigned char *data;
    size_t *offset;
    size_t *size;
    size_t frames;
    /* MJPEG: the first picture's size and RTP/JPEG type (0 for 4:2:2, 1 for 4:2:0). */
    unsigned width, height, type;
    /* AAC: the first frame's sampling rate in Hz. */
    unsigned rate;
};

/* Reads concatenated baseline JPEG files without restart markers; each frame is the picture's
 * scan data (behind SOS, without EOI). 0 on success; -1 with a message on standard error. */
int mjpeg_clip_load(struct frame_clip *c, const char *path);
/* Reads an ADTS file; each frame is one ADTS frame with its header. 0 on success; -1 with a
 * message on standard error. */
int aac_clip_load(struct frame_clip *c, const char *path);
/* Reads an H.265 Annex B stream; each frame is one access unit with the stream's own start
 * codes (VPS, SPS and PPS in front of each IRAP picture, as the encoder wrote them). 0 on
 * success; -1 with a message on standard error. */
int h265_clip_load(struct frame_clip *c, const char *path);
void frame_clip_free(struct frame_clip *c);

#endif
