// The host's TLS settings: certificate and key, the TLS ports, and the refusal of Basic
// authentication on clear connections.
#if ZMR_TLS
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "api/zmr_tls.h"
#include "core/rtsp_hooks.h"
#include "net/rtsp_addr.h"
#include "rtsp/rtsp_server.h"
#include "tls/tls_server.h"
#include "zmr_rtsp_srv.h"

namespace {

constexpr unsigned short default_rtsps_port = 322;

// Ports of the next start-up; written by the host's threads, read by the start-up.
unsigned short rtsps_port = 0;
unsigned short https_port = 0;
// The host's wish; Basic is refused only while a certificate is set as well.
int refuse_clear_basic = 0;

// The listening addresses of the running server: the server thread reads them from start-up
// to stop; the next start-up writes them (the server is not running then).
sockaddr_storage rtsps_listen[2];
sockaddr_storage https_listen[2];

void publish_basic_rule() {
    const int on = __atomic_load_n(&refuse_clear_basic, __ATOMIC_ACQUIRE) != 0 && rtsp_tls_configured() != 0;
    __atomic_store_n(&rtsp_basic_needs_tls, on ? 1 : 0, __ATOMIC_RELEASE);
}

}  // namespace

void zmr_tls_prepare_listeners(void) {
    memset(rtsps_listen, 0, sizeof rtsps_listen);
    memset(https_listen, 0, sizeof https_listen);
    const unsigned short rtsps = __atomic_load_n(&rtsps_port, __ATOMIC_ACQUIRE);
    const unsigned short https = __atomic_load_n(&https_port, __ATOMIC_ACQUIRE);
    rtsp_listen_address(&rtsps_listen[0], rtsps != 0 ? rtsps : default_rtsps_port);
    if (https != 0) rtsp_listen_address(&https_listen[0], https);
    rtsp_server_set_tls_listen(rtsps_listen, https_listen);
    publish_basic_rule();
}

extern "C" {

int zmr_rtsp_tls_set_certificate(const void *cert_pem, size_t cert_len, const void *key_pem, size_t key_len) {
    try {
        const int rc = rtsp_tls_set_credentials(cert_pem, cert_len, key_pem, key_len);
        if (rc == 0) publish_basic_rule();
        return rc;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    } catch (...) {
        errno = EINVAL;
        return -1;
    }
}

int zmr_rtsp_tls_set_ports(unsigned short rtsps, unsigned short https) {
    if (rtsps != 0 && rtsps == https) {
        errno = EINVAL;
        return -1;
    }
    __atomic_store_n(&rtsps_port, rtsps, __ATOMIC_RELEASE);
    __atomic_store_n(&https_port, https, __ATOMIC_RELEASE);
    return 0;
}

void zmr_rtsp_tls_refuse_clear_basic(int refuse) {
    __atomic_store_n(&refuse_clear_basic, refuse != 0 ? 1 : 0, __ATOMIC_RELEASE);
    publish_basic_rule();
}

}  // extern "C"
#endif
