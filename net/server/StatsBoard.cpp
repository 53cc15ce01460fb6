/*
 * Publishes statistics from the queue to readers on other threads, under one mutex. Nested holds
 * share a draft that goes out at the outermost end.
 */
#include "net/server/StatsBoard.h"

namespace tidewarden::server {

void StatsBoard::beginHold() {
    if (held_++ > 0) return;
    std::lock_guard lock(mutex_);
    // Starting from the published values keeps the fields no edit touches.
    draft_ = stats_;
}

void StatsBoard::endHold() {
    if (--held_ > 0) return;
    std::lock_guard lock(mutex_);
    stats_ = std::move(draft_);
}

void StatsBoard::setPairingExpiry(TimePoint expiry) {
    std::lock_guard lock(mutex_);
    pairingExpiry_ = expiry;
}

ServerStats StatsBoard::read(TimePoint now) const {
    std::lock_guard lock(mutex_);
    ServerStats copy = stats_;
    if (copy.invite.open) {
        const double left = std::chrono::duration<double>(pairingExpiry_ - now).count();
        // Three seconds past expiry gives 0, not -3.
        copy.invite.secondsLeft = left > 0.0 ? left : 0.0;
    }
    return copy;
}

}  // namespace tidewarden::server
