/* The sample camera's TLS options: --tls-cert FILE --tls-key FILE --rtsps-port N
 * --https-port N. A camera keeps its key in secure storage; this one reads both PEM files into
 * memory, hands the bytes to the library and wipes its copy of the key. */
#ifndef ZMR_CAMERA_TLS_H
#define ZMR_CAMERA_TLS_H

/* Takes the TLS option at argv[*i] (and its value, advancing *i): 1 when it was one, 0 when
 * it is another option, -1 (with a message) when its value is bad or TLS is not built in. */
int camera_tls_option(int argc, char **argv, int *i);
/* Before start-up: gives the certificate and the ports to the library. 0 also when no
 * certificate was given (no TLS ports then); -1 with a message. */
int camera_tls_setup(void);
/* Prints the rtsps:// URLs of the channel names, on host. */
void camera_tls_print_urls(const char *host, const char *const *names, int n);

#endif
