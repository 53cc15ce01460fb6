#include "audio/DriftController.h"

#include <algorithm>

namespace tidewarden::audio {

double DriftController::output(double error) const noexcept {
    return std::clamp(tuning_.proportional * error + integral_, -kMaxCorrection, kMaxCorrection);
}

double DriftController::update(double levelSeconds, double intervalSeconds) noexcept {
    const double dt = std::clamp(intervalSeconds, 0.0, 1.0);
    if (!started_) {
        smoothed_ = levelSeconds;
        started_ = true;
    } else {
        smoothed_ += (levelSeconds - smoothed_) * std::min(1.0, dt / tuning_.smoothingSeconds);
    }
    const double error = smoothed_ - target_;
    // Conditional integration: while the output is pinned at a limit, the integral only moves
    // back towards the range, so a long excursion (a burst, a stall) leaves nothing to unwind.
    const double candidate = std::clamp(integral_ + tuning_.integral * error * dt, -kMaxCorrection, kMaxCorrection);
    const double unclamped = tuning_.proportional * error + candidate;
    if (unclamped <= kMaxCorrection && unclamped >= -kMaxCorrection) integral_ = candidate;
    else if ((unclamped > kMaxCorrection) != (candidate > integral_)) integral_ = candidate;
    correction_ = output(error);
    return correction_;
}

void DriftController::reset() noexcept {
    started_ = false;
    smoothed_ = integral_ = correction_ = 0.0;
}

void DriftController::restartAt(double levelSeconds) noexcept {
    smoothed_ = levelSeconds;
    started_ = true;
    correction_ = output(smoothed_ - target_);
}

}  // namespace tidewarden::audio
