// The environment variables the library honours, read once when the server starts: a host
// that calls setenv while the library's threads run must not race with a getenv on them.
#ifndef ZMR_RUNTIME_RTSP_ENV_H
#define ZMR_RUNTIME_RTSP_ENV_H

#ifdef __cplusplus
extern "C" {
#endif

// Reads ZMR_H264_DUMMY_FUA, ZMR_UDP_GSO, RTSP_AUTH_REALM and the admission limits, and
// applies ZMR_LOG_LEVEL (when it is a number from 0 to 15) to RTSP_server_log_level.
// Start-up calls it on the host's
// control thread before any library thread runs; tests call it after changing the
// environment. Until the first call every value is that of an unset variable.
void rtsp_env_load(void);

// ZMR_H264_DUMMY_FUA is set to a non-empty value.
int rtsp_env_h264_dummy_fua(void);
// ZMR_UDP_GSO is "0": segmented UDP sends are turned off.
int rtsp_env_udp_gso_off(void);
// RTSP_AUTH_REALM, at most 255 characters; null when unset.
const char *rtsp_env_auth_realm(void);
// ZMR_RTSP_IDLE_PER_ADDRESS, ZMR_HTTP_HALVES_PER_ADDRESS and ZMR_AUTH_DELAY_MAX as whole
// numbers from 0 to 1000000; -1 when unset or not such a number.
int rtsp_env_idle_per_address(void);
int rtsp_env_http_halves_per_address(void);
int rtsp_env_auth_delay_max(void);

#ifdef __cplusplus
}
#endif

#endif
