// Channel reconfiguration while the server runs: the new description is checked, the
// channel's clients are made to leave (its tracks carry the `disabled` mark, which closes
// their connections), and once their RTP sessions have ended, or the time is up, the
// description is applied.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <semaphore.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cxxabi.h>
#include <new>

#include "api/zmr_rtsp_adapters.h"
#include "api/zmr_fields.h"
#include "core/rtp_sessions.h"
#include "core/rtsp_wake.h"
#include "runtime/FromWin.h"
#include "runtime/clock.h"
#include "runtime/errlog.h"
#include "runtime/guards.h"

namespace {

using zmr::load_field;
using zmr::put_field;

// The context the channel's tracks carry for their session-count hook: the channel index.
const void *channel_ctx(int ch) { return reinterpret_cast<const void *>(static_cast<intptr_t>(ch)); }


// The channel lock `sm`, taken and released explicitly: a change lets go of it while it waits
// for the clients, so that DESCRIBE of the channel (whose SDP builders take it) and the
// host's other calls are not held up for the time-out.
class channel_lock {
public:
    explicit channel_lock(sm4_t *sm) : sm_(sm) {}
    ~channel_lock() { release(); }
    channel_lock(const channel_lock &) = delete;
    channel_lock &operator=(const channel_lock &) = delete;

    // Blocking take (wait non-zero) or a single try; false with errno set when not taken.
    bool take(bool wait) {
        const int rc = wait ? sm4_take(sm_) : sem_trywait(sm_);
        held_ = rc == 0;
        return held_;
    }
    void release() {
        if (held_) sm4_release(sm_);
        held_ = false;
    }

private:
    sm4_t *sm_;
    bool held_ = false;
};

// The `disabled` mark on every track of the channel: frame threads drop its frames, its
// connections close, SETUP and PLAY of it are refused.
void mark(zmr_url_data_t &data, int value) {
    for (rtp_media_t &m : data.media) put_field(m.disabled, value);
}

// Resolves the channel a change names; -1 when there is none.
int resolve_channel(const int ch, const zmr_rtsp_ch_params_t *params) {
    const int count = load_field(n_channels);
    if (ch >= 0) return ch < count ? ch : -1;
    if (params->name == nullptr || params->name[0] == '\0') return -1;
    for (int i = 0; i < count && rtsp_urls[i].url != nullptr; ++i)
        if (strcmp(rtsp_urls[i].url, params->name) == 0) return i;
    return -1;
}

int change(const int ch_in, const zmr_rtsp_ch_params_t *params, const int wait, int timeout) {
    int ch = -1;
    int err = EINVAL;
    if (params != nullptr) {
        if (load_field(n_channels) == 0 || load_field(rtsp_urls) == nullptr || load_field(zmr_url_data) == nullptr)
            err = EPERM;
        else
            ch = resolve_channel(ch_in, params);
    }
    if (ch < 0) {
        __log_debug(RTSP_LOG_NAME, 0, "zmr_change_ch_params ( ch %i ): invalid parameters", ch_in);
        return zmr::fail_with(err);
    }
    zmr_url_data_t &data = zmr_url_data[ch];
    zm_url_data_t &c = data.common;

    channel_lock lock(&c.sm);
    if (!lock.take(wait != 0)) {
        const int lock_err = errno;
        __log_debug(RTSP_LOG_NAME, 0, "zmr_change_ch_params ( ch %i ): can't lock channel description", ch);
        return zmr::fail_with(lock_err);
    }
    // Another change waits for its clients without the lock.
    if (load_field(data.changing) != 0) return zmr::fail_with(EBUSY);
    // Host-started sessions would go on sending the old formats: the host stops them first.
    if (load_field(data.rtp_video_id) != 0 || load_field(data.rtp_audio_id) != 0 || load_field(data.rtp_event_id) != 0)
        return zmr::fail_with(EBUSY);
    // Checked before any client is disturbed; the apply step checks again.
    if (zmr_validate_ch_params(ch, params) != 0) return -1;

    // Counted in the registry rather than read from the reported count, which lags behind.
    const int sessions = rtp_sessions_count_for(channel_ctx(ch));
    if (sessions > 0 && wait == 0) {
        __log_debug(RTSP_LOG_NAME, 0, "zmr_change_ch_params ( ch %i ):  n_session %i,  wait 0:  cancelled", ch,
                    sessions);
        return zmr::fail_with(EAGAIN);
    }

    // The marks go again however the change ends, also when the host's thread is cancelled
    // in the wait.
    struct marks {
        zmr_url_data_t &data;
        explicit marks(zmr_url_data_t &d) : data(d) {
            put_field(data.changing, 1);
            mark(data, 1);
            // The channel's clients see the mark at once, also those asleep until a report.
            rtsp_wake_all();
        }
        ~marks() {
            mark(data, 0);
            put_field(data.changing, 0);
        }
        marks(const marks &) = delete;
        marks &operator=(const marks &) = delete;
    };
    // Reset before the marks are set and the count is looked at again: a last session that
    // ends from here on signals the event, and none is missed.
    ResetEvent(c.ev);
    const marks marked(data);
    if (rtp_sessions_count_for(channel_ctx(ch)) > 0) {
        lock.release();
        // A negative time-out does not wait; a large one is cut to what fits in milliseconds.
        timeout = timeout < 0 ? 0 : zm_timeout_seconds(timeout);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        // The event tells that a report of no sessions went out; the registry says whether
        // that is still so (a report may also come from a session ended before the marks).
        // The registry is also looked at every recheck_ms: a change called from the host's
        // report hook holds the channel's report lock, and the reports that would set the
        // event wait for it.
        constexpr long long recheck_ms = 100;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                __log_debug(RTSP_LOG_NAME, 0, "zmr_change_ch_params ( ch %i ): wait timeout (%i seconds)", ch,
                            timeout);
                break;
            }
            const int rc = WaitForSingleObject(c.ev, static_cast<int>(std::min<long long>(left.count(), recheck_ms)));
            if (rc < 0) {
                __log_debug(RTSP_LOG_NAME, 0, "zmr_change_ch_params ( ch %i ): waiting failed", ch);
                break;
            }
            ResetEvent(c.ev);
            if (rtp_sessions_count_for(channel_ctx(ch)) == 0) break;
        }
        if (!lock.take(true)) {
            const int lock_err = errno;
            __log_debug(RTSP_LOG_NAME, 0, "zmr_change_ch_params ( ch %i ): can't lock channel description", ch);
            return zmr::fail_with(lock_err);
        }
    }
    const int result = zmr_apply_new_ch_params(ch, params);
    const int apply_err = errno;
    // Connections that described the old formats see the new generation and close.
    if (result == 0) {
        __atomic_add_fetch(&rtsp_urls[ch].generation, 1u, __ATOMIC_RELEASE);
        rtsp_wake_all();
    }
    if (result != 0) return zmr::fail_with(apply_err);
    return 0;
}

}  // namespace

ZMR_CATCHES_FORCED_UNWIND int zmr_change_ch_params(const int ch, const zmr_rtsp_ch_params_t *params, const int wait,
                                                   int timeout) {
    try {
        return change(ch, params, wait, timeout);
    } catch (const std::bad_alloc &) {
        return zmr::fail_with(ENOMEM);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return zmr::fail_with(EFAULT);
    }
}
