// Registrations of the host's callbacks with a context pointer. Each stores the callback and
// its context as one pair and registers, through the older registration of the same
// callback, a trampoline that calls the pair: the adapters behind the older registrations do
// the work for both forms, and whichever form was registered last is the one in force.
#include "api/zmr_host_ctx.h"

#include <errno.h>

#include "core/host_binding.h"

namespace {

// Statuses a trampoline answers with when its pair was cleared between the server's look at
// the registration and the call (a registration of null racing a request).
constexpr int status_unauthorized = 401;
constexpr int status_not_implemented = 501;

zmr::host_binding<zmr_get_parameter_ctx_cb> get_parameter_binding;
zmr::host_binding<zmr_set_parameter_ctx_cb> set_parameter_binding;
zmr::host_binding<zmr_authentication_ctx_cb> auth_binding;
zmr::host_binding<zmr_digest_authentication_ctx_cb> digest_binding;
zmr::host_binding<zmr_url_params_ctx_cb> url_params_binding;
zmr::host_binding<zmr_recv_back_ctx_cb> recv_back_binding;

// The bit-rate and clock-rate pairs as registered, and as taken by the last start: the
// registration takes effect at the next start, and the trampolines read what that start took.
zmr::host_binding<zmr_video_get_bitrate_ctx_cb> get_bitrate_registered, get_bitrate_active;
zmr::host_binding<zmr_video_set_bitrate_ctx_cb> set_bitrate_registered, set_bitrate_active;
zmr::host_binding<zmr_get_audio_sample_rate_ctx_cb> sample_rate_registered, sample_rate_active;

int get_parameter_trampoline(int ch, const char *text, char *answer, size_t *size) {
    const auto c = get_parameter_binding.get();
    return c.fn != nullptr ? c.fn(c.ctx, ch, text, answer, size) : status_not_implemented;
}

int set_parameter_trampoline(int ch, const char *text) {
    const auto c = set_parameter_binding.get();
    return c.fn != nullptr ? c.fn(c.ctx, ch, text) : status_not_implemented;
}

int auth_trampoline(int ch, const char *user, const char *password) {
    const auto c = auth_binding.get();
    return c.fn != nullptr ? c.fn(c.ctx, ch, user, password) : status_unauthorized;
}

// Without a pair the password buffer stays untouched, which refuses the user.
int digest_trampoline(int ch, const char *user, char *password) {
    const auto c = digest_binding.get();
    return c.fn != nullptr ? c.fn(c.ctx, ch, user, password) : status_unauthorized;
}

// Without a pair the request goes on as without a hook.
int url_params_trampoline(int *ch, const char *params) {
    const auto c = url_params_binding.get();
    return c.fn != nullptr ? c.fn(c.ctx, ch, params) : 0;
}

// The older callback's result is ignored by the library; the client is an address text.
int recv_back_trampoline(int, const void *client, char *payload, int size, unsigned int timestamp, int format) {
    const auto c = recv_back_binding.get();
    if (c.fn != nullptr) c.fn(c.ctx, static_cast<const char *>(client), payload, size, timestamp, format);
    return 0;
}

int get_bitrate_trampoline(const int ch) {
    const auto c = get_bitrate_active.get();
    return c.fn != nullptr ? c.fn(c.ctx, ch) : 0;
}

int set_bitrate_trampoline(const int ch, int bitrate) {
    const auto c = set_bitrate_active.get();
    return c.fn != nullptr ? c.fn(c.ctx, ch, bitrate) : 0;
}

int sample_rate_trampoline() {
    const auto c = sample_rate_active.get();
    return c.fn != nullptr ? c.fn(c.ctx) : 0;
}

}  // namespace

void zmr_host_ctx_start(zmr_rtsp_srv_params_t *params) {
    const auto get = get_bitrate_registered.get();
    const auto set = set_bitrate_registered.get();
    get_bitrate_active.set(get.fn, get.ctx);
    set_bitrate_active.set(set.fn, set.ctx);
    // Both bit-rate callbacks come from one place: a registration of either replaces both
    // fields, so that a host never mixes its context-taking getter with an older setter.
    if (get.fn != nullptr || set.fn != nullptr) {
        params->video_get_bitrate = get.fn != nullptr ? get_bitrate_trampoline : nullptr;
        params->video_set_bitrate = set.fn != nullptr ? set_bitrate_trampoline : nullptr;
    }
    const auto rate = sample_rate_registered.get();
    sample_rate_active.set(rate.fn, rate.ctx);
    if (rate.fn != nullptr) params->get_audio_sample_rate = sample_rate_trampoline;
}

void zmr_rtsp_parameters_init_ctx(zmr_get_parameter_ctx_cb get_parameter, zmr_set_parameter_ctx_cb set_parameter,
                                  void *ctx) {
    get_parameter_binding.set(get_parameter, ctx);
    set_parameter_binding.set(set_parameter, ctx);
    zmr_rtsp_parameters_init(get_parameter != nullptr ? get_parameter_trampoline : nullptr,
                             set_parameter != nullptr ? set_parameter_trampoline : nullptr);
}

void zmr_rtsp_authentication_init_ctx(zmr_authentication_ctx_cb auth, void *ctx) {
    auth_binding.set(auth, ctx);
    zmr_rtsp_authentication_init(auth != nullptr ? auth_trampoline : nullptr);
}

void zmr_rtsp_digest_authentication_init_ctx(zmr_digest_authentication_ctx_cb digest_auth, void *ctx) {
    digest_binding.set(digest_auth, ctx);
    zmr_rtsp_digest_authentication_init(digest_auth != nullptr ? digest_trampoline : nullptr);
}

void zmr_rtsp_url_params_init_ctx(zmr_url_params_ctx_cb url_params, void *ctx) {
    url_params_binding.set(url_params, ctx);
    zmr_rtsp_url_params_init(url_params != nullptr ? url_params_trampoline : nullptr);
}

int zmr_rtp_backchannel_init_ctx(zmr_recv_back_ctx_cb recv_back, int backchannel_formats, void *ctx) {
    // Checked as zmr_rtp_backchannel_init checks them, so that a refused call changes nothing.
    if ((backchannel_formats & ~(ZMR_BACKCHANNEL_AAC | ZMR_BACKCHANNEL_G711)) != 0) {
        errno = EINVAL;
        return -1;
    }
    recv_back_binding.set(recv_back, ctx);
    return zmr_rtp_backchannel_init(recv_back != nullptr ? recv_back_trampoline : nullptr, backchannel_formats);
}

void zmr_rtsp_bit_rate_init_ctx(zmr_video_get_bitrate_ctx_cb get_bitrate, zmr_video_set_bitrate_ctx_cb set_bitrate,
                                void *ctx) {
    get_bitrate_registered.set(get_bitrate, ctx);
    set_bitrate_registered.set(set_bitrate, ctx);
}

void zmr_rtsp_audio_sample_rate_init_ctx(zmr_get_audio_sample_rate_ctx_cb get_rate, void *ctx) {
    sample_rate_registered.set(get_rate, ctx);
}
