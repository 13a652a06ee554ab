// Limits per client address: how many connections that do not play, and how many tunnel
// halves, one host may hold, and the delay before the replies to its failed authentications.
#ifndef ZMR_CORE_RTSP_ADMISSION_H
#define ZMR_CORE_RTSP_ADMISSION_H

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Defaults of the limits below.
#define RTSP_IDLE_PER_ADDRESS_DEFAULT 8u
#define RTSP_HTTP_HALVES_PER_ADDRESS_DEFAULT 4u
#define RTSP_AUTH_FREE_FAILURES 5u
#define RTSP_AUTH_DELAY_FIRST_MS 1000u
#define RTSP_AUTH_DELAY_MAX_MS_DEFAULT 60000u
#define RTSP_AUTH_FORGET_MS (15u * 60u * 1000u)
// Addresses whose failures are remembered; the one whose last failure is oldest makes room.
#define RTSP_AUTH_TABLE_SIZE 256u

// RTSP sessions that have never played, per client address (0: no cap). A newcomer from an
// address that holds this many is refused.
unsigned int rtsp_idle_per_address(void);
void rtsp_set_idle_per_address(unsigned int n);
// HTTP connections whose opening request is being read, and half-open tunnels, each per client
// address (0: no cap).
unsigned int rtsp_http_halves_per_address(void);
void rtsp_set_http_halves_per_address(unsigned int n);
// Longest delay before the reply to a failed authentication (0: no delay).
unsigned int rtsp_auth_delay_max_ms(void);
void rtsp_set_auth_delay_max_ms(unsigned int ms);

// Applies ZMR_RTSP_IDLE_PER_ADDRESS, ZMR_HTTP_HALVES_PER_ADDRESS and ZMR_AUTH_DELAY_MAX
// (seconds) where the environment snapshot has them (runtime/rtsp_env.h); start-up calls it.
void rtsp_admission_load_env(void);

// The host part of an address as 16 bytes: IPv6 as it is, IPv4 as its IPv4-mapped form, so
// that a client counts as one host whichever socket family it came in on. False for other
// families (the key is then zeroed).
int rtsp_host_key(const struct sockaddr *addr, uint8_t key[16]);
// Whether two addresses name the same host.
int rtsp_same_host(const struct sockaddr *a, const struct sockaddr *b);

// Records a failed authentication from `client` and returns how long its reply waits, in
// milliseconds: nothing for the first RTSP_AUTH_FREE_FAILURES failures since the address was
// last forgotten, then RTSP_AUTH_DELAY_FIRST_MS, doubling with each further failure up to
// rtsp_auth_delay_max_ms(). An address is forgotten RTSP_AUTH_FORGET_MS after its last failure.
// *failures (may be null) receives the address's count. Any thread; takes the table's lock
// for the update only.
unsigned int rtsp_auth_failure_delay_ms(const struct sockaddr *client, unsigned int *failures);
// Forgets every address (tests).
void rtsp_auth_failures_clear(void);

#ifdef __cplusplus
}
#endif

#endif
