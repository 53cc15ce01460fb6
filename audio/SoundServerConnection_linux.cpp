/*
 * Runs libpulse's main loop and context on the calling thread, with a limit on how long it waits
 * for the server. connect() only starts the attempt; the waits then repeat step(), which checks
 * the context, the deadline and the cancel flag before one round of the loop. Callbacks run inside
 * that round, so the flags they set need no lock. The deadline is fixed at construction, so
 * successive waits on one connection share a single patience.
 */
#include "audio/SoundServerConnection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>

#include <algorithm>

namespace tidewarden::audio {
namespace {

// While someone may cancel, the loop looks at the flag at least this often.
constexpr auto kCancelCheck = std::chrono::milliseconds(20);

}  // namespace

std::string soundServerReason(int code) { return pa_strerror(code); }

SoundServerFailure soundServerFailure(const char* step, int code) { return {step, soundServerReason(code)}; }

SoundServerLoop::SoundServerLoop() : loop_(pa_mainloop_new()) {}

SoundServerLoop::~SoundServerLoop() {
    if (loop_ != nullptr) pa_mainloop_free(loop_);
}

pa_mainloop_api* SoundServerLoop::api() const { return loop_ != nullptr ? pa_mainloop_get_api(loop_) : nullptr; }

bool SoundServerLoop::runOnce(std::chrono::microseconds timeout) {
    // Microseconds: the 3000 ms patience is at most 3000000 here, which fits an int.
    const int wait = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    return pa_mainloop_prepare(loop_, wait) >= 0 && pa_mainloop_poll(loop_) >= 0 && pa_mainloop_dispatch(loop_) >= 0;
}

void SoundServerLoop::wakeup() { pa_mainloop_wakeup(loop_); }

SoundServerConnection::SoundServerConnection(SoundServerLoop& loop, std::chrono::milliseconds patience,
                                             const std::atomic<bool>* cancel)
    : loop_(loop),
      context_(loop.valid() ? pa_context_new(loop.api(), kSoundServerClientName) : nullptr),
      deadline_(Clock::now() + patience),
      cancel_(cancel) {}

SoundServerConnection::~SoundServerConnection() {
    if (context_ == nullptr) return;
    // Cleared first, because disconnecting changes the context's state and would call back into an
    // owner that may be half destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
}

bool SoundServerConnection::connect(SoundServerFailure& failure) {
    failure.step = kConnectingStep;
    if (context_ == nullptr) {
        failure.reason = soundServerReason(PA_ERR_INTERNAL);
        return false;
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failure.reason = soundServerReason(pa_context_errno(context_));
        return false;
    }
    return true;
}

bool SoundServerConnection::awaitReady(SoundServerFailure& failure) {
    if (!connect(failure)) return false;
    return runUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, failure);
}

bool SoundServerConnection::step(SoundServerFailure& failure) {
    // A context that was never given to connect() is not good either, so waiting on it fails at
    // once.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        failure.reason = soundServerReason(pa_context_errno(context_));
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0 || (cancel_ != nullptr && cancel_->load())) {
        failure.reason = soundServerReason(PA_ERR_TIMEOUT);
        return false;
    }
    // With 2 s left the wait is 20 ms, with 5 ms left it is 5 ms. Setting the flag does not wake
    // the loop, hence the short rounds.
    if (cancel_ != nullptr) left = std::min<std::chrono::microseconds>(left, kCancelCheck);
    if (!loop_.runOnce(left)) {
        failure.reason = soundServerReason(PA_ERR_INTERNAL);
        return false;
    }
    return true;
}

bool SoundServerConnection::await(pa_operation* started, const bool& finished, SoundServerFailure& failure) {
    if (started == nullptr) {
        failure.reason = soundServerReason(pa_context_errno(context_));
        return false;
    }
    const bool ok = runUntil([&finished] { return finished; }, failure);
    // Without the cancel, a late answer would write through the callback's pointer into a request
    // the caller has already left.
    if (!ok) pa_operation_cancel(started);
    pa_operation_unref(started);
    return ok;
}

}  // namespace tidewarden::audio
