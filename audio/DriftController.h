#pragma once

namespace tidewarden::audio {

// Holds a buffer's fill level at a target by steering how fast the player consumes it: a PI
// controller on the level smoothed over a couple of seconds. Its output is a correction of the
// playback ratio (0.0002: take 0.02 % more input per output frame than nominal, because the
// sender's clock runs that much fast), clamped to +-kMaxCorrection so that the pitch never moves
// audibly. The integral term settles on the clock difference between the two machines.
//
// Plain arithmetic, owned by the thread that plays (no allocation, no lock).
class DriftController {
public:
    static constexpr double kMaxCorrection = 0.001;  // 0.1 %: 1.7 cents

    struct Tuning {
        double smoothingSeconds = 2.0;  // time constant of the level's low-pass filter
        double proportional = 0.15;     // correction per second of level error
        double integral = 0.008;        // correction per second of error, per second
    };

    explicit DriftController(double targetSeconds) : DriftController(targetSeconds, Tuning{}) {}
    DriftController(double targetSeconds, Tuning tuning) : target_(targetSeconds), tuning_(tuning) {}

    void setTarget(double seconds) noexcept { target_ = seconds; }
    void setTuning(Tuning tuning) noexcept { tuning_ = tuning; }
    // A part of the clock difference is now known otherwise (and added to the ratio elsewhere):
    // the integral gives up that much of what it learned.
    void handOver(double correction) noexcept { integral_ -= correction; }
    double target() const noexcept { return target_; }

    // One reading of the level, taken intervalSeconds after the previous one. Returns the new
    // correction.
    double update(double levelSeconds, double intervalSeconds) noexcept;

    // Forgets everything: the next reading starts the smoothing afresh and the integral at zero
    // (the stream resumed, perhaps from another computer with another clock).
    void reset() noexcept;
    // The level was set to levelSeconds at once (the buffer was refilled or trimmed): the smoothing
    // starts there; what the integral learned about the clocks stays.
    void restartAt(double levelSeconds) noexcept;

    double correction() const noexcept { return correction_; }
    // The integral term alone: the clock difference as learned so far.
    double drift() const noexcept { return integral_; }
    double smoothedLevel() const noexcept { return smoothed_; }

private:
    double output(double error) const noexcept;

    double target_;
    Tuning tuning_;
    double smoothed_ = 0.0, integral_ = 0.0, correction_ = 0.0;
    bool started_ = false;
};

}  // namespace tidewarden::audio
