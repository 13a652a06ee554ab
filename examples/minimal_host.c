/* The smallest useful host: serves one H.264 Annex B file in a loop on rtsp://HOST:PORT/live,
 * pushing each access unit with its 90 kHz timestamp at 25 frames a second, to clients that
 * prove a Digest account, and stops cleanly on SIGINT or SIGTERM.
 *
 *   minimal_host FILE.h264 [PORT [USER PASSWORD]]      (defaults 8554, viewer, secret) */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <zmr_rtsp_srv.h>

static volatile sig_atomic_t stop;
static const char *account_user = "viewer", *account_password = "secret";

static void on_signal(int sig) { (void)sig; stop = 1; }

/* Digest: the library asks for the user's password and checks the response itself. Asked
 * without a user (does the channel need an account?), the buffer is left alone: it does. */
static int digest_auth(int ch, const char *user, char *password)
{
    (void)ch;
    if (user == NULL || strcmp(user, account_user) != 0 || strlen(account_password) > 63)
        return 401;
    memcpy(password, account_password, strlen(account_password) + 1);
    return 200;
}

/* The next NAL unit at or after *pos: its bytes without the start code. 0 at the end. */
static int next_nal(const unsigned char *b, size_t n, size_t *pos, const unsigned char **nal, size_t *len)
{
    size_t i = *pos, start;
    while (i + 3 <= n && !(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)) i++;
    if (i + 3 > n) return 0;
    start = i + 3;
    for (i = start; i + 3 <= n && !(b[i] == 0 && b[i + 1] == 0 && (b[i + 2] == 1 || b[i + 2] == 0)); i++) {}
    if (i + 3 > n) i = n;
    *nal = b + start, *len = i - start, *pos = i;
    return *len > 0;
}

int main(int argc, char **argv)
{
    static char plid[7], sprop[512];
    unsigned char *file;
    const unsigned char *nal, *sps = NULL, *pps = NULL, *au = NULL;
    size_t size, pos = 0, len, sps_len = 0, pps_len = 0;
    int key = 0, vcl = 0, sent = 0, n;
    uint32_t ts = 0;
    zmr_rtsp_ch_params_t ch;
    zmr_rtsp_srv_params_t p;
    struct timespec next;
    FILE *f;

    if (argc != 2 && argc != 3 && argc != 5) {
        fprintf(stderr, "usage: %s FILE.h264 [PORT [USER PASSWORD]]\n", argv[0]);
        return 2;
    }
    if (argc == 5) account_user = argv[3], account_password = argv[4];
    if ((f = fopen(argv[1], "rb")) == NULL || fseek(f, 0, SEEK_END) != 0 || (long)(size = (size_t)ftell(f)) <= 0 ||
        fseek(f, 0, SEEK_SET) != 0 || (file = malloc(size)) == NULL ||
        fread(file, 1, size, f) != size) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(f);
    /* The SDP needs the parameter sets: profile-level-id from the SPS, both in Base64. */
    while (next_nal(file, size, &pos, &nal, &len) && (sps == NULL || pps == NULL)) {
        if ((nal[0] & 0x1f) == 7 && len >= 4) sps = nal, sps_len = len;
        if ((nal[0] & 0x1f) == 8) pps = nal, pps_len = len;
    }
    if (sps == NULL || pps == NULL) {
        fprintf(stderr, "%s holds no SPS and PPS\n", argv[1]);
        return 1;
    }
    snprintf(plid, sizeof plid, "%02x%02x%02x", sps[1], sps[2], sps[3]);
    n = Encode64_2(sprop, 250, (const char *)sps, (int)sps_len);
    if (n > 249 || Encode64_2(sprop + n + 1, 250, (const char *)pps, (int)pps_len) > 249) {
        fprintf(stderr, "%s: parameter sets too long\n", argv[1]);
        return 1;
    }
    sprop[n] = ',';

    memset(&ch, 0, sizeof ch);
    ch.name = "/live";
    ch.video_format = ZM_VIDEO_H264;
    ch.h264_plid = plid;
    ch.h264_sprop = sprop;
    memset(&p, 0, sizeof p);
    p.channel_number = 1;
    p.channels = &ch;
    p.rtsp_port = (uint16_t)(argc >= 3 ? atoi(argv[2]) : 8554);
    p.max_connections = 4;
    RTSP_server_log_output = 0; /* log lines to standard error instead of syslog */
    RTSP_server_log_level = 5;
    zmr_rtsp_digest_authentication_init(digest_auth);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION) != 0) {
        fprintf(stderr, "the server did not start on port %u: %s\n", p.rtsp_port, strerror(errno));
        zmr_rtsp_srv_term2(5);
        return 1;
    }
    printf("serving rtsp://127.0.0.1:%u/live (user %s)\n", p.rtsp_port, account_user);
    fflush(stdout);

    clock_gettime(CLOCK_MONOTONIC, &next);
    for (pos = 0; !stop;) {
        int more = next_nal(file, size, &pos, &nal, &len), type = more ? nal[0] & 0x1f : 0;
        /* Where this NAL unit's start code begins (3 or 4 bytes), or the end of the file. */
        const unsigned char *here = !more ? file + size : nal - (nal - file >= 4 && nal[-4] == 0 ? 4 : 3);
        /* An access unit ends before an AUD, SEI, SPS or PPS, or a slice that starts a
         * picture (first_mb_in_slice 0), once it holds a slice; and at the end of the file. */
        int starts = type == 6 || type == 7 || type == 8 || type == 9 ||
                     ((type == 1 || type == 5) && len > 1 && (nal[1] & 0x80));
        if (vcl && (!more || starts)) { /* the access unit: its NAL units with their start codes */
            zmr_rtsp_rtp_send(0, 1, (const char *)au, (int)(here - au), ts, 2048, key);
            ts += 90000 / 25, au = NULL, key = vcl = 0, sent = 1;
            next.tv_nsec += 1000000000L / 25;
            if (next.tv_nsec >= 1000000000L) next.tv_sec++, next.tv_nsec -= 1000000000L;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR && !stop) {}
        }
        if (!more && !sent) break; /* not one picture in the file */
        if (!more) { pos = 0, au = NULL; continue; } /* loop the clip */
        if (au == NULL) au = here;
        vcl |= type == 1 || type == 5;
        key |= type == 5;
    }
    printf("stopping\n");
    n = zmr_rtsp_srv_term2(5);
    free(file);
    return n == 0 ? 0 : 1;
}
