/* The sample camera's TLS options (camera_tls.h). */
#define _DEFAULT_SOURCE /* explicit_bzero */

#include "camera_tls.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zmr_rtsp_srv.h"

#define CAMERA_DEFAULT_RTSPS_PORT 8322u

static unsigned rtsps_port = CAMERA_DEFAULT_RTSPS_PORT;
static unsigned https_port = 0;
static int tls_on = 0;

#ifdef ZMR_CAMERA_TLS
static const char *cert_path = NULL;
static const char *key_path = NULL;

static int read_port(const char *text, unsigned *out)
{
    char *end = NULL;
    unsigned long v;

    errno = 0;
    v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > 65535) {
        fprintf(stderr, "zmr_camera: invalid port '%s'\n", text);
        return -1;
    }
    *out = (unsigned)v;
    return 0;
}
#endif

int camera_tls_option(int argc, char **argv, int *i)
{
    const char *opt = argv[*i];

    if (strcmp(opt, "--tls-cert") != 0 && strcmp(opt, "--tls-key") != 0 && strcmp(opt, "--rtsps-port") != 0 &&
        strcmp(opt, "--https-port") != 0)
        return 0;
#ifndef ZMR_CAMERA_TLS
    (void)argc;
    fprintf(stderr, "zmr_camera: %s: the library was built without TLS (ZMR_TLS=OFF)\n", opt);
    return -1;
#else
    if (*i + 1 >= argc) {
        fprintf(stderr, "zmr_camera: %s needs a value\n", opt);
        return -1;
    }
    ++*i;
    if (strcmp(opt, "--tls-cert") == 0)
        cert_path = argv[*i];
    else if (strcmp(opt, "--tls-key") == 0)
        key_path = argv[*i];
    else if (strcmp(opt, "--rtsps-port") == 0)
        return read_port(argv[*i], &rtsps_port) == 0 && rtsps_port != 0 ? 1 : -1;
    else
        return read_port(argv[*i], &https_port) == 0 ? 1 : -1;
    return 1;
#endif
}

#ifdef ZMR_CAMERA_TLS
/* The whole file in a new buffer (the caller frees it), or NULL with a message. */
static char *read_file(const char *path, size_t *len)
{
    FILE *f = fopen(path, "rb");
    char *buf = NULL;
    size_t used = 0, room = 0;

    if (f == NULL) {
        fprintf(stderr, "zmr_camera: cannot open '%s': %s\n", path, strerror(errno));
        return NULL;
    }
    for (;;) {
        size_t n;
        if (used == room) {
            char *bigger;
            room = room != 0 ? room * 2 : 4096;
            bigger = malloc(room);
            if (bigger == NULL) {
                if (buf != NULL)
                    explicit_bzero(buf, used);
                free(buf);
                fclose(f);
                fprintf(stderr, "zmr_camera: out of memory reading '%s'\n", path);
                return NULL;
            }
            if (buf != NULL) {
                memcpy(bigger, buf, used);
                explicit_bzero(buf, used);
                free(buf);
            }
            buf = bigger;
        }
        n = fread(buf + used, 1, room - used, f);
        used += n;
        if (n == 0)
            break;
    }
    fclose(f);
    *len = used;
    return buf;
}
#endif

int camera_tls_setup(void)
{
#ifndef ZMR_CAMERA_TLS
    return 0;
#else
    char *cert, *key;
    size_t cert_len = 0, key_len = 0;
    int rc;

    if (cert_path == NULL && key_path == NULL)
        return 0;
    if (cert_path == NULL || key_path == NULL) {
        fprintf(stderr, "zmr_camera: --tls-cert and --tls-key go together\n");
        return -1;
    }
    if (https_port != 0 && https_port == rtsps_port) {
        fprintf(stderr, "zmr_camera: --rtsps-port and --https-port must differ\n");
        return -1;
    }
    cert = read_file(cert_path, &cert_len);
    if (cert == NULL)
        return -1;
    key = read_file(key_path, &key_len);
    if (key == NULL) {
        free(cert);
        return -1;
    }
    rc = zmr_rtsp_tls_set_certificate(cert, cert_len, key, key_len);
    if (rc != 0)
        fprintf(stderr, "zmr_camera: the certificate or key is not usable: %s\n", strerror(errno));
    explicit_bzero(key, key_len);
    free(key);
    free(cert);
    if (rc != 0)
        return -1;
    if (zmr_rtsp_tls_set_ports((unsigned short)rtsps_port, (unsigned short)https_port) != 0)
        return -1;
    tls_on = 1;
    return 0;
#endif
}

void camera_tls_print_urls(const char *host, const char *const *names, int n)
{
    int i;

    if (!tls_on)
        return;
    for (i = 0; i < n; i++)
        printf("  rtsps://%s:%u%s  (RTSP over TLS)\n", host, rtsps_port, names[i]);
    for (i = 0; https_port != 0 && i < n; i++)
        printf("  HTTPS tunnel: %s:%u%s\n", host, https_port, names[i]);
}
