/* A host program in miniature, built against an installed (or embedded) zmr_rtsp the way a
 * firmware build would: starts the library with one channel on a free port, asks it
 * OPTIONS over loopback, checks the reply and stops it. Exits 0 on success.
 *
 * It defines functions of its own under names the library uses inside (Random, Sleep,
 * CreateThread, __log_print), with other signatures: linked statically, a library that left
 * its internal names global would fail the link with "multiple definition", or would call
 * the host's functions in place of its own. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <zmr_rtsp_srv.h>

/* A port the kernel hands out on the IPv4 wildcard address, free for now; 0 when none. */
static uint16_t free_port(void)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);

    if (fd < 0)
        return 0;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
        getsockname(fd, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

/* Sends OPTIONS to 127.0.0.1:port and reads the reply header into reply. 0 on success. */
static int ask_options(uint16_t port, char *reply, size_t size)
{
    static const char request[] = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    struct timeval limit = {10, 0};
    struct sockaddr_in a;
    size_t got = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);

    if (fd < 0)
        return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        send(fd, request, sizeof request - 1, 0) != (ssize_t)(sizeof request - 1)) {
        close(fd);
        return -1;
    }
    while (got + 1 < size && strstr(reply, "\r\n\r\n") == NULL) {
        ssize_t n = recv(fd, reply + got, size - 1 - got, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
        reply[got] = '\0';
    }
    close(fd);
    return strstr(reply, "\r\n\r\n") != NULL ? 0 : -1;
}

/* The host's own functions of those names. */
static int host_calls;
long Random(void) { return 4; }
void Sleep(int what) { host_calls += what; }
int CreateThread(const char *what) { return what != NULL ? 7 : 0; }
void __log_print(const char *what) { host_calls += what != NULL; }

static char name[] = "/live";
static char plid[] = "42e01f";
static char sprop[] = "Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==,aM48gA==";

int main(void)
{
    zmr_rtsp_ch_params_t ch;
    zmr_rtsp_srv_params_t p;
    char reply[2048];
    char expected[32];
    unsigned int number = 0;
    const char *version = zmr_rtsp_version(&number);
    uint16_t port = 0;
    int attempt, started = 0, ok;

    /* The library linked is the one the header describes. */
    snprintf(expected, sizeof expected, "%d.%d.%d", ZMR_RTSP_VERSION_MAJOR,
             ZMR_RTSP_VERSION_MINOR, ZMR_RTSP_VERSION_PATCH);
    if (version == NULL || strcmp(version, expected) != 0 || number != ZMR_RTSP_VERSION_NUMBER) {
        fprintf(stderr, "consumer: library version %s (0x%06x), header %s (0x%06x)\n",
                version != NULL ? version : "(null)", number, expected,
                (unsigned)ZMR_RTSP_VERSION_NUMBER);
        return 1;
    }

    Sleep(1);
    __log_print("host");
    if (Random() != 4 || CreateThread("host") != 7 || host_calls != 2) {
        fprintf(stderr, "consumer: the host's own Random, Sleep, CreateThread or __log_print were not called\n");
        return 1;
    }

    RTSP_server_log_output = 0;
    RTSP_server_log_level = 4;
    memset(&ch, 0, sizeof ch);
    ch.name = name;
    ch.video_format = ZM_VIDEO_H264;
    ch.h264_plid = plid;
    ch.h264_sprop = sprop;
    memset(&p, 0, sizeof p);
    p.channel_number = 1;
    p.channels = &ch;

    /* Another process may take the port between the probe and the bind: try a few. */
    for (attempt = 0; attempt < 3 && !started; attempt++) {
        port = free_port();
        p.rtsp_port = port;
        if (port != 0 && zmr_rtsp_srv_init_ver(&p, ZMR_RTSP_SRV_VERSION) == 0)
            started = 1;
        else if (zmr_rtsp_srv_term2(5) != 0)
            break;
    }
    if (!started) {
        fprintf(stderr, "consumer: the library did not start: %s\n", strerror(errno));
        return 1;
    }

    memset(reply, 0, sizeof reply);
    ok = ask_options(port, reply, sizeof reply) == 0 &&
         strncmp(reply, "RTSP/1.0 200 OK\r\n", 17) == 0 && strstr(reply, "CSeq: 1\r\n") != NULL &&
         strstr(reply, "DESCRIBE") != NULL;
    if (!ok)
        fprintf(stderr, "consumer: unexpected OPTIONS reply:\n%s\n", reply);
    if (zmr_rtsp_srv_term2(5) != 0) {
        fprintf(stderr, "consumer: the library did not stop\n");
        ok = 0;
    }
    if (ok)
        printf("consumer: zmr_rtsp %s answered OPTIONS on port %u\n", version, (unsigned)port);
    return ok ? 0 : 1;
}
