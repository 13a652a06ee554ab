/* The public header as a C11 host sees it: compiled with -pedantic and linked to the shared
 * library. Checks the host records' layout at compile time, then starts the server with two
 * channels on a free port, connects to it and stops it. Exits 0 on success; prints why not. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "zmr_rtsp_srv.h"

/* --- Layout of the host records ---------------------------------------------------------
 * Each field must directly follow the one before it, with only the padding its alignment
 * asks for: a reordered, inserted or resized field breaks hosts built against the header. */

#define ALIGN_UP(n, a) (((n) + (a) - 1) / (a) * (a))
/* The null pointer is never followed, because sizeof only looks at the type of its operand. */
#define FIELD_END(T, f) (offsetof(T, f) + sizeof(((T *)0)->f))
/* Takes the field's type separately because standard _Alignof accepts a type and not an
   expression; for an array the element type is enough. On LP64, mcast_ttl at 344 ends at 345,
   which rounds up to 348 for the 4-byte aligned event_enabled. */
#define FOLLOWS(T, prev, f, ftype)                                                   \
    _Static_assert(offsetof(T, f) == ALIGN_UP(FIELD_END(T, prev), _Alignof(ftype)), \
                   #T "." #f " directly follows " #prev)

/* C leaves the size of an enum to the compiler, and options such as -fshort-enums shrink it. A
   host and library that disagreed would place every field after the enum differently. */
_Static_assert(sizeof(ZM_VIDEO_FORMAT) == sizeof(int), "format enums are int-sized");
_Static_assert(sizeof(ZM_AUDIO_FORMAT) == sizeof(int), "format enums are int-sized");
_Static_assert(sizeof(ZM_EVENT_FORMAT) == sizeof(int), "format enums are int-sized");
_Static_assert(sizeof(zmr_sockaddr_t) == sizeof(struct sockaddr_storage),
               "the address union is as large as a socket address storage");
/* With both members at offset 0, the address family can be read through either one, as main does
   with client.sin. */
_Static_assert(offsetof(zmr_sockaddr_t, sin6) == 0 && offsetof(zmr_sockaddr_t, sin) == 0,
               "the address union's members overlay");

/* Anchors the chain: with the first field at 0 and each next one tied to its predecessor, the
   position of every field is fixed. */
_Static_assert(offsetof(zmr_rtsp_ch_params_t, name) == 0, "name comes first");
FOLLOWS(zmr_rtsp_ch_params_t, name, video_format, ZM_VIDEO_FORMAT);
FOLLOWS(zmr_rtsp_ch_params_t, video_format, h264_plid, char *);
FOLLOWS(zmr_rtsp_ch_params_t, h264_plid, h264_sprop, char *);
FOLLOWS(zmr_rtsp_ch_params_t, h264_sprop, jpeg_width, unsigned int);
FOLLOWS(zmr_rtsp_ch_params_t, jpeg_width, jpeg_height, unsigned int);
FOLLOWS(zmr_rtsp_ch_params_t, jpeg_height, jpeg_type, unsigned int);
FOLLOWS(zmr_rtsp_ch_params_t, jpeg_type, jpeg_type_specific, unsigned int);
FOLLOWS(zmr_rtsp_ch_params_t, jpeg_type_specific, jpeg_quantization, unsigned int);
FOLLOWS(zmr_rtsp_ch_params_t, jpeg_quantization, jpeg_dri, unsigned int);
FOLLOWS(zmr_rtsp_ch_params_t, jpeg_dri, jpeg_luma_table, unsigned char *);
FOLLOWS(zmr_rtsp_ch_params_t, jpeg_luma_table, jpeg_chroma_table, unsigned char *);
FOLLOWS(zmr_rtsp_ch_params_t, jpeg_chroma_table, video_max_bitrate, int);
FOLLOWS(zmr_rtsp_ch_params_t, video_max_bitrate, video_min_bitrate, int);
FOLLOWS(zmr_rtsp_ch_params_t, video_min_bitrate, audio_format, ZM_AUDIO_FORMAT);
FOLLOWS(zmr_rtsp_ch_params_t, audio_format, video_dest, zmr_sockaddr_t);
FOLLOWS(zmr_rtsp_ch_params_t, video_dest, audio_dest, zmr_sockaddr_t);
FOLLOWS(zmr_rtsp_ch_params_t, audio_dest, mcast_ttl, unsigned char);
FOLLOWS(zmr_rtsp_ch_params_t, mcast_ttl, event_enabled, ZM_EVENT_FORMAT);
FOLLOWS(zmr_rtsp_ch_params_t, event_enabled, event_dest, zmr_sockaddr_t);
/* Closes the chain from the other end. On LP64, event_dest starts at 352 and takes 128 bytes, so
   the record must be exactly 480 bytes and a field added at the end would show. */
_Static_assert(sizeof(zmr_rtsp_ch_params_t) ==
                   ALIGN_UP(FIELD_END(zmr_rtsp_ch_params_t, event_dest), _Alignof(zmr_sockaddr_t)),
               "event_dest is the last field of zmr_rtsp_ch_params_t");

_Static_assert(offsetof(zmr_rtsp_srv_params_t, channel_number) == 0, "channel_number comes first");
FOLLOWS(zmr_rtsp_srv_params_t, channel_number, channels, zmr_rtsp_ch_params_t *);
FOLLOWS(zmr_rtsp_srv_params_t, channels, session_list_changed, zmr_session_list_changed_cb);
FOLLOWS(zmr_rtsp_srv_params_t, session_list_changed, session_list_changed_ctx, void *);
FOLLOWS(zmr_rtsp_srv_params_t, session_list_changed_ctx, rtsp_port, uint16_t);
FOLLOWS(zmr_rtsp_srv_params_t, rtsp_port, http_port, uint16_t);
FOLLOWS(zmr_rtsp_srv_params_t, http_port, max_connections, unsigned int);
FOLLOWS(zmr_rtsp_srv_params_t, max_connections, video_get_bitrate, zmr_video_get_bitrate_cb);
FOLLOWS(zmr_rtsp_srv_params_t, video_get_bitrate, video_set_bitrate, zmr_video_set_bitrate_cb);
FOLLOWS(zmr_rtsp_srv_params_t, video_set_bitrate, get_audio_sample_rate,
        zmr_get_audio_sample_rate_cb);
/* The chain alone would not notice wider ports, since a 4-byte rtsp_port also ends on a multiple
   of 2. Their width therefore needs its own check. */
_Static_assert(sizeof(((zmr_rtsp_srv_params_t *)0)->rtsp_port) == 2, "ports are 16-bit");
_Static_assert(sizeof(((zmr_rtsp_srv_params_t *)0)->http_port) == 2, "ports are 16-bit");

_Static_assert(sizeof(ZMR_RTSP_TRANSPORT) == sizeof(int), "statistics enums are int-sized");
_Static_assert(sizeof(ZMR_RTSP_CONN_STATE) == sizeof(int), "statistics enums are int-sized");
_Static_assert(offsetof(zmr_rtsp_ch_stats_t, packets_sent) == 0, "packets_sent comes first");
FOLLOWS(zmr_rtsp_ch_stats_t, packets_sent, bytes_sent, uint64_t);
FOLLOWS(zmr_rtsp_ch_stats_t, bytes_sent, frames_dropped_key, uint64_t);
FOLLOWS(zmr_rtsp_ch_stats_t, frames_dropped_key, frames_dropped_queue, uint64_t);
FOLLOWS(zmr_rtsp_ch_stats_t, frames_dropped_queue, ch, int);
FOLLOWS(zmr_rtsp_ch_stats_t, ch, name, char);
FOLLOWS(zmr_rtsp_ch_stats_t, name, connections, unsigned int);
FOLLOWS(zmr_rtsp_ch_stats_t, connections, sessions_udp, unsigned int);
FOLLOWS(zmr_rtsp_ch_stats_t, sessions_udp, sessions_multicast, unsigned int);
FOLLOWS(zmr_rtsp_ch_stats_t, sessions_multicast, sessions_interleaved, unsigned int);
FOLLOWS(zmr_rtsp_ch_stats_t, sessions_interleaved, sessions_tunnelled, unsigned int);
FOLLOWS(zmr_rtsp_ch_stats_t, sessions_tunnelled, bit_rate, unsigned int);
FOLLOWS(zmr_rtsp_ch_stats_t, bit_rate, requested_bit_rate, unsigned int);
_Static_assert(offsetof(zmr_rtsp_conn_stats_t, packets_sent) == 0, "packets_sent comes first");
FOLLOWS(zmr_rtsp_conn_stats_t, packets_sent, bytes_sent, uint64_t);
FOLLOWS(zmr_rtsp_conn_stats_t, bytes_sent, session_id, int);
FOLLOWS(zmr_rtsp_conn_stats_t, session_id, ch, int);
FOLLOWS(zmr_rtsp_conn_stats_t, ch, client, zmr_sockaddr_t);
FOLLOWS(zmr_rtsp_conn_stats_t, client, user, char);
FOLLOWS(zmr_rtsp_conn_stats_t, user, state, ZMR_RTSP_CONN_STATE);
FOLLOWS(zmr_rtsp_conn_stats_t, state, transport, ZMR_RTSP_TRANSPORT);
FOLLOWS(zmr_rtsp_conn_stats_t, transport, receiver_reports, unsigned int);
FOLLOWS(zmr_rtsp_conn_stats_t, receiver_reports, fraction_lost, unsigned int);
FOLLOWS(zmr_rtsp_conn_stats_t, fraction_lost, packets_lost, int);
FOLLOWS(zmr_rtsp_conn_stats_t, packets_lost, jitter_us, unsigned int);
FOLLOWS(zmr_rtsp_conn_stats_t, jitter_us, rtt_us, unsigned int);

/* The key-frame record: fields are only appended, so older hosts keep their offsets. */
_Static_assert(offsetof(zmr_rtsp_keyframe_stats_t, size) == 0, "size comes first");
FOLLOWS(zmr_rtsp_keyframe_stats_t, size, ch, int);
FOLLOWS(zmr_rtsp_keyframe_stats_t, ch, keyframe_requests, uint32_t);
FOLLOWS(zmr_rtsp_keyframe_stats_t, keyframe_requests, keyframe_honoured, uint32_t);
FOLLOWS(zmr_rtsp_keyframe_stats_t, keyframe_honoured, feedback_pli, uint32_t);
FOLLOWS(zmr_rtsp_keyframe_stats_t, feedback_pli, feedback_fir, uint32_t);
FOLLOWS(zmr_rtsp_keyframe_stats_t, feedback_fir, feedback_malformed, uint32_t);
FOLLOWS(zmr_rtsp_keyframe_stats_t, feedback_malformed, starts, uint32_t);
FOLLOWS(zmr_rtsp_keyframe_stats_t, starts, play_to_packet_last_ms, uint32_t);
FOLLOWS(zmr_rtsp_keyframe_stats_t, play_to_packet_last_ms, play_to_packet_max_ms, uint32_t);
_Static_assert(sizeof(zmr_rtsp_keyframe_stats_t) == 40, "ten 32-bit fields");

#if defined(__linux__) && defined(__LP64__)
/* The concrete layout on 64-bit Linux, as hosts built there have it. */
_Static_assert(sizeof(struct sockaddr_storage) == 128, "LP64 Linux socket address storage");
_Static_assert(offsetof(zmr_rtsp_srv_params_t, channels) == 8, "LP64 layout");
_Static_assert(offsetof(zmr_rtsp_srv_params_t, rtsp_port) == 32, "LP64 layout");
_Static_assert(offsetof(zmr_rtsp_srv_params_t, max_connections) == 36, "LP64 layout");
_Static_assert(sizeof(zmr_rtsp_srv_params_t) == 64, "LP64 layout");
_Static_assert(offsetof(zmr_rtsp_ch_params_t, jpeg_luma_table) == 56, "LP64 layout");
_Static_assert(offsetof(zmr_rtsp_ch_params_t, video_dest) == 88, "LP64 layout");
_Static_assert(offsetof(zmr_rtsp_ch_params_t, mcast_ttl) == 344, "LP64 layout");
_Static_assert(offsetof(zmr_rtsp_ch_params_t, event_dest) == 352, "LP64 layout");
_Static_assert(sizeof(zmr_rtsp_ch_params_t) == 480, "LP64 layout");
#endif

/* --- The run ---------------------------------------------------------------------------- */

#define ATTEMPTS 3

/* Counted by CHECK and read once at the end of main, where any failure turns into exit status 1. */
static int failures;

/* Reports and carries on, so one failed check neither hides the later ones nor skips stopping the
   server. The message arguments are evaluated only on failure, and the do/while makes the macro a
   single statement. */
#define CHECK(cond, ...)                                                     \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "c_api_test:%d: check failed: %s: ", __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                    \
            fputc('\n', stderr);                                             \
            failures++;                                                      \
        }                                                                    \
    } while (0)

/* A port the kernel just handed out on the wildcard address: free now, and unlikely to be
 * taken again before the server binds it. Returns 0 when no socket could be bound. */
static uint16_t free_port(void)
{
    struct sockaddr_in6 a6;
    struct sockaddr_in a4;
    socklen_t len;
    uint16_t port = 0;
    int off = 0;
    int fd = socket(AF_INET6, SOCK_STREAM, 0);

    if (fd >= 0) {
        /* Zeroing also leaves the port at 0, which asks the kernel to choose a free one. */
        memset(&a6, 0, sizeof a6);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        len = sizeof a6;
        /* Clearing IPV6_V6ONLY makes the probe cover IPv4 as well, so a port that is busy on IPv4
           alone is not picked. The result is ignored because the probe can still work without it. */
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        /* After the bind, getsockname is the way to learn which port the kernel chose. */
        if (bind(fd, (struct sockaddr *)&a6, sizeof a6) == 0 &&
            getsockname(fd, (struct sockaddr *)&a6, &len) == 0)
            port = ntohs(a6.sin6_port);
        close(fd);
        /* A port of 0 means that the IPv6 bind or lookup failed, and the function goes on to try
           plain IPv4, just as it does when no IPv6 socket can be made. */
        if (port != 0)
            return port;
    }
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    memset(&a4, 0, sizeof a4);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof a4;
    if (bind(fd, (struct sockaddr *)&a4, sizeof a4) == 0 &&
        getsockname(fd, (struct sockaddr *)&a4, &len) == 0)
        port = ntohs(a4.sin_port);
    close(fd);
    return port;
}

/* Connects to 127.0.0.1:port; returns the socket or -1. */
static int connect_loopback(uint16_t port)
{
    struct sockaddr_in a;
    int fd = socket(AF_INET, SOCK_STREAM, 0);

    if (fd < 0)
        return -1;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        /* close may overwrite errno, and main prints the reason for the failed connect from it. */
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* The monotonic clock is not moved by changes to the system time, so the 5 s deadlines keep their
   length. */
static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_briefly(void)
{
    /* 20 ms between polls allows at most about 250 tries in 5 s. A signal that cuts the sleep
       short only brings the next poll forward. */
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, NULL);
}

/* Polls the client list until it names a client, for up to 5 s. */
static int client_listed(char *list, size_t size)
{
    double deadline = now_seconds() + 5.0;

    do {
        /* Clearing the buffer on each round keeps it a valid string even when the call writes
           nothing, since main prints it if the wait fails. */
        memset(list, 0, size);
        /* This call is given no buffer size, so the caller must provide enough room; main passes 4
           * 267 + 1 = 1069 bytes. */
        if (rtsp_get_client_addr_list(list) == 0 && strstr(list, "rtsp :: ") != NULL)
            return 1;
        pause_briefly();
    } while (now_seconds() < deadline);
    return 0;
}

/* A host's log sink: counts the lines it receives. The library calls it from several
 * threads at once, so the count is atomic. */
static atomic_int sink_lines;
static void count_line(void *ctx, int priority, const char *line)
{
    (void)priority;
    /* Comparing ctx confirms that the library hands back the pointer given at registration; a line
       arriving with any other context is not counted. */
    if (ctx == &sink_lines && line != NULL)
        atomic_fetch_add(&sink_lines, 1);
}

/* Polls the connection statistics until they show one connection, for up to 5 s. */
static int connection_counted(zmr_rtsp_conn_stats_t *rec)
{
    double deadline = now_seconds() + 5.0;
    unsigned int count = 0;

    do {
        /* There is room for one record only, and a count of exactly 1 is required, so a second
           connection would keep the poll going until the deadline. */
        if (zmr_rtsp_get_connection_stats(rec, 1, &count) == 0 && count == 1)
            return 1;
        pause_briefly();
    } while (now_seconds() < deadline);
    return 0;
}

/* Writable arrays are used because the parameter record holds its strings as plain char pointers,
   not pointers to const. */
static char name_a[] = "/a";
static char name_b[] = "/b";
static char plid[] = "42e01f";
static char sprop[] = "Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==,aM48gA==";

int main(void)
{
    zmr_rtsp_ch_params_t ch[2];
    zmr_rtsp_srv_params_t p;
    char list[4 * 267 + 1];
    char errtext[128];
    zmr_rtsp_ch_stats_t chs[2];
    zmr_rtsp_conn_stats_t conn;
    unsigned int count = 0;
    uint16_t port = 0;
    int attempt, started = 0, fd;

    RTSP_server_log_output = 0; /* log lines to standard error, where ctest shows them */

    /* Zeroing first leaves the fields not set below, such as the destinations and the quantization
       tables, at null or 0. */
    memset(ch, 0, sizeof ch);
    ch[0].name = name_a;
    ch[0].video_format = ZM_VIDEO_H264;
    ch[0].h264_plid = plid;
    ch[0].h264_sprop = sprop;
    ch[0].audio_format = ZM_AUDIO_G711;
    ch[1].name = name_b;
    ch[1].video_format = ZM_VIDEO_MJPEG;
    ch[1].jpeg_width = 640;
    ch[1].jpeg_height = 480;
    ch[1].jpeg_type = 1;
    ch[1].jpeg_quantization = 80;

    memset(&p, 0, sizeof p);
    p.channel_number = 2;
    p.channels = ch;
    p.max_connections = 2;

    /* Functions that need no running server. */
    {
        unsigned int number = 0;
        char text[32];
        const char *version = zmr_rtsp_version(&number);

        /* The expected text is built from the header's macros, so a header and a shared library of
           different versions fail here. */
        snprintf(text, sizeof text, "%d.%d.%d", ZMR_RTSP_VERSION_MAJOR, ZMR_RTSP_VERSION_MINOR,
                 ZMR_RTSP_VERSION_PATCH);
        CHECK(version != NULL && strcmp(version, text) == 0, "zmr_rtsp_version gave '%s'",
              version != NULL ? version : "(null)");
        CHECK(number == ZMR_RTSP_VERSION_NUMBER, "zmr_rtsp_version's number is 0x%06x", number);
        /* Compares the pointers, not the characters: both calls must return the same storage, and
           the number argument may be null. */
        CHECK(zmr_rtsp_version(NULL) == version, "zmr_rtsp_version(NULL) gives the same text");
    }
    /* A known errno gives the function an error to describe and shows afterwards whether the call
       preserved it. */
    errno = ENOENT;
    rtp_sock_get_error_str("probe", errtext, sizeof errtext);
    /* Only the 7 characters of the prefix are compared, because the error text itself comes from
       the C library and can vary. */
    CHECK(strncmp(errtext, "probe: ", 7) == 0, "rtp_sock_get_error_str gave '%s'", errtext);
    CHECK(errno == ENOENT, "rtp_sock_get_error_str changed errno to %d", errno);
    zmr_rtsp_url_params_init(NULL);
    /* A null array with capacity 0 is allowed and just asks for the count. The connection call
       below differs in that its count pointer is null, which is refused. */
    CHECK(zmr_rtsp_get_channel_stats(NULL, 0, &count) == 0 && count == 0, "no channels before start-up");
    errno = 0;
    CHECK(zmr_rtsp_get_connection_stats(NULL, 0, NULL) == -1 && errno == EINVAL, "a null count gives EINVAL");
    /* Registered before the start-up so that lines logged while the server starts are counted too. */
    CHECK(zmr_rtsp_log_sink_init(count_line, &sink_lines) == 0, "registering a sink");
    CHECK(zmr_rtsp_srv_term2(5) == 0, "term2 before any start-up");
    errno = 0;
    /* The refused version must leave nothing running, since the real start-up below uses the same
       parameters. errno is cleared beforehand so that an old value cannot satisfy the check. */
    CHECK(zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION + 1) == -1 && errno == EINVAL,
          "a wrong interface version must give -1/EINVAL (errno %d)", errno);

    /* Start on a free port; another process may take it between the probe and the bind. */
    for (attempt = 1; attempt <= ATTEMPTS && !started; attempt++) {
        /* Each attempt probes again, so a port lost to another process is not tried a second time
           on purpose. */
        port = free_port();
        if (port == 0) {
            fprintf(stderr, "c_api_test: no free port: %s\n", strerror(errno));
            return 1;
        }
        p.rtsp_port = port;
        errno = 0;
        if (zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION) == 0) {
            started = 1;
            break;
        }
        fprintf(stderr, "c_api_test: start-up on port %u failed (attempt %d, errno %d)\n",
                (unsigned)port, attempt, errno);
        /* Stops whatever the failed start-up left behind before the next attempt. A failure here
           is only printed, and the loop goes on. */
        if (zmr_rtsp_srv_term2(5) != 0)
            fprintf(stderr, "c_api_test: term2 after a failed start-up did not finish\n");
    }
    if (!started) {
        fprintf(stderr, "c_api_test: FAILED: the server did not start in %d attempts\n",
                ATTEMPTS);
        return 1;
    }

    errno = 0;
    /* The refusal must not disturb the running server, which the connection made next depends on. */
    CHECK(zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION) == -1 && errno == EBUSY,
          "a second start-up must give -1/EBUSY (errno %d)", errno);

    fd = connect_loopback(port);
    CHECK(fd >= 0, "connect to 127.0.0.1:%u: %s", (unsigned)port, strerror(errno));
    if (fd >= 0) {
        /* The kernel can complete a connect before the server has accepted it, so the client may
           appear in the list slightly later and has to be polled for. */
        CHECK(client_listed(list, sizeof list), "the client list stayed '%s'", list);
        CHECK(zmr_rtsp_get_client_addr_list(list, sizeof list) > 0 && strncmp(list, "rtsp :: ", 8) == 0,
              "the sized client list gave '%s'", list);
        /* The records must come in the order of the channel array, with the second one numbered 1. */
        CHECK(zmr_rtsp_get_channel_stats(chs, 2, &count) == 0 && count == 2 && strcmp(chs[0].name, "/a") == 0 &&
                  strcmp(chs[1].name, "/b") == 0 && chs[1].ch == 1,
              "channel statistics: %u records", count);
        /* The client has sent no request, so it belongs to no channel (-1) and is idle. It
           connected over IPv4, so the record must show AF_INET and not an IPv4-mapped IPv6
           address. */
        CHECK(connection_counted(&conn) && conn.ch == -1 && conn.state == ZMR_RTSP_CONN_IDLE &&
                  conn.client.sin.sin_family == AF_INET,
              "connection statistics: ch %d, state %d", conn.ch, (int)conn.state);
        close(fd);
    }

    CHECK(zmr_rtsp_srv_term2(5) == 0, "term2(5) must stop the server");
    /* Stopping a server that is already stopped succeeds as well, so a host may call this more
       than once. */
    CHECK(zmr_rtsp_srv_term2(5) == 0, "term2 after the stop");
    /* Read after the stop, so lines from the whole run count, including those of the shutdown. */
    CHECK(atomic_load(&sink_lines) > 0, "the sink received no line");
    CHECK(zmr_rtsp_log_sink_init(NULL, NULL) == 0, "removing the sink");

    if (failures != 0) {
        fprintf(stderr, "c_api_test: FAILED (%d checks)\n", failures);
        return 1;
    }
    printf("c_api_test: ok (port %u)\n", (unsigned)port);
    return 0;
}
