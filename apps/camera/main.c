/* The sample camera: a host application in miniature. It describes two channels, starts the
 * RTSP server on them, prints the URLs to open and serves until SIGINT or SIGTERM.
 *
 *   zmr_camera [--port N] [--verbose]
 */
#define _DEFAULT_SOURCE /* getifaddrs, inet_ntop under -std=c11 */

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "zmr_rtsp_srv.h"

#define CAMERA_DEFAULT_PORT 8554
#define CAMERA_CHANNELS 2

/* The channel table. The library copies the texts at start-up; they are static here because
 * the record's fields are not const. */
static char live_name[] = "/live";
static char live_plid[] = "42e01f"; /* Constrained Baseline, level 3.1 */
static char live_sprop[] = "Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==,aM48gA==";
static char mjpeg_name[] = "/mjpeg";

static void camera_channels(zmr_rtsp_ch_params_t ch[CAMERA_CHANNELS])
{
    memset(ch, 0, CAMERA_CHANNELS * sizeof ch[0]);

    /* Channel 0: H.264 video with G.711 audio. */
    ch[0].name = live_name;
    ch[0].video_format = ZM_VIDEO_H264;
    ch[0].h264_plid = live_plid;
    ch[0].h264_sprop = live_sprop;
    ch[0].video_max_bitrate = 4000;
    ch[0].video_min_bitrate = 500;
    ch[0].audio_format = ZM_AUDIO_G711;
    ch[0].mcast_ttl = 16;

    /* Channel 1: Motion JPEG, 640x480, YUV 4:2:0 (RTP/JPEG type 1), quality 80. */
    ch[1].name = mjpeg_name;
    ch[1].video_format = ZM_VIDEO_MJPEG;
    ch[1].jpeg_width = 640;
    ch[1].jpeg_height = 480;
    ch[1].jpeg_type = 1;
    ch[1].jpeg_quantization = 80;
    ch[1].video_max_bitrate = 8000;
    ch[1].video_min_bitrate = 1000;
    ch[1].mcast_ttl = 16;
}

static void usage(FILE *out)
{
    fprintf(out,
            "usage: zmr_camera [--port N] [--verbose]\n"
            "  --port N     RTSP port (default %d)\n"
            "  --verbose    log at debug level (default: info)\n",
            CAMERA_DEFAULT_PORT);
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
static void print_urls(const zmr_rtsp_ch_params_t *ch, int n, unsigned port)
{
    struct ifaddrs *ifs = NULL, *ifa;
    int printed = 0, i;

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
            printed = 1;
        }
        freeifaddrs(ifs);
    }
    if (!printed) {
        for (i = 0; i < n; i++)
            printf("  rtsp://127.0.0.1:%u%s\n", port, ch[i].name);
    }
    printf("Press Ctrl-C to stop.\n");
    fflush(stdout);
}

int main(int argc, char **argv)
{
    zmr_rtsp_ch_params_t channels[CAMERA_CHANNELS];
    zmr_rtsp_srv_params_t params;
    sigset_t stop_signals;
    unsigned port = CAMERA_DEFAULT_PORT;
    int verbose = 0, sig = 0, i;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = parse_port(argv[++i]);
            if (port == 0) {
                fprintf(stderr, "zmr_camera: invalid port '%s'\n", argv[i]);
                return 2;
            }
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

    /* Log lines go to standard error rather than syslog. */
    RTSP_server_log_output = 0;
    RTSP_server_log_level = verbose ? 7 : 6;

    /* Block the stop signals before the library starts its threads, so that they inherit the
     * mask and the signals reach only the sigwait below. */
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, NULL) != 0) {
        perror("zmr_camera: sigprocmask");
        return 1;
    }

    raise_open_file_limit();
    camera_channels(channels);
    memset(&params, 0, sizeof params);
    params.channel_number = CAMERA_CHANNELS;
    params.channels = channels;
    params.rtsp_port = (uint16_t)port;
    params.max_connections = 4;

    errno = 0;
    if (zmr_rtsp_srv_init_ver(&params, ZMR_RTSP_SRV_VERSION) != 0) {
        fprintf(stderr, "zmr_camera: the RTSP server did not start on port %u%s%s\n", port,
                errno != 0 ? ": " : "", errno != 0 ? strerror(errno) : "");
        /* A server thread that was created may still be trying to bind. */
        zmr_rtsp_srv_term2(5);
        return 1;
    }
    print_urls(channels, CAMERA_CHANNELS, port);

    if (sigwait(&stop_signals, &sig) != 0)
        sig = 0;
    printf("\nStopping (%s)...\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    fflush(stdout);

    if (zmr_rtsp_srv_term2(5) != 0) {
        fprintf(stderr, "zmr_camera: the RTSP server did not stop within 5 s\n");
        return 1;
    }
    return 0;
}
