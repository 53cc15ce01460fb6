#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tidewarden {

// When what a player writes to an output device will be heard. Each block it writes, the player
// reads how much earlier output the device still holds; the block's first frame is heard after
// that. Less the frames written before it, that time is a line: it only tilts as the device's clock
// runs off ours, and steps when the device ran dry and played silence (what follows is heard that
// much later) or dropped audio.
//
// A reading alone is not the line. Where the sound server says its playback has got varies by tens
// of microseconds from one report to the next, and now and then a report is off by a whole server
// block (milliseconds) for a moment; a client library that interpolates between reports (PulseAudio's,
// every 1.5 s once a stream runs) is corrected by hundreds of microseconds at each one, and after
// the server ran dry by milliseconds. Followed reading by reading, any of that would move what plays,
// and two rooms would play apart. So the readings are fitted with a straight line over the last
// kWindowSeconds (eight of those 1.5 s reports: the line's end still moves by a tenth of their
// sawtooth over fewer), and the line says when a block is heard. Readings more than kStepSeconds off
// the line, kStepReadings in a row agreeing, are a step: the line starts again from them. Fewer are
// strays, left out.
//
// Owned by the device's thread: plain arithmetic on a fixed array (no allocation, lock or wait).
class DeviceTimeline {
public:
    static constexpr double kStepSeconds = 0.002;
    // A step is this many readings in a row off the line by about the same amount. A single
    // reading that far off is a stray (the server's report caught its device mid-block) and is
    // left out.
    static constexpr int kStepReadings = 3;
    static constexpr double kWindowSeconds = 12.0;
    // Until its readings span this long, the line is the newest reading: a slope from less would
    // be mostly the readings' noise.
    static constexpr double kFitAfterSeconds = 1.0;
    // The most readings kept: the window's 10 ms blocks, and spare.
    static constexpr std::size_t kReadings = 1536;
    // No device's clock runs this far off ours; a steeper fit is noise.
    static constexpr double kMaxSlope = 0.002;

    enum class Step {
        none,
        later,    // what is written now is heard later than the line said (the device ran dry)
        earlier,  // ... sooner (the device dropped audio, or its first readings settled)
    };
    struct Heard {
        double at = 0;  // when the block's first frame will be heard, on the caller's clock
        Step step = Step::none;
    };

    explicit DeviceTimeline(double sampleRate) : rate_(sampleRate) {}

    // A block of `frames` is written now (nowSeconds), while the device still holds deviceSeconds
    // of earlier output.
    Heard write(std::size_t frames, double deviceSeconds, double nowSeconds) noexcept;
    // Forgets the readings (a new device stream): the next block starts a new line.
    void reset() noexcept;

private:
    struct Reading {
        double t, line;  // the reading's time (from base_) and its line value (also from base_)
    };
    double fitted(double t) const noexcept;

    const double rate_;
    std::uint64_t written_ = 0;  // frames written before the next block
    double base_ = 0;            // the first reading's time: the values are kept small
    bool started_ = false;
    std::array<Reading, kReadings> readings_{};  // oldest first, in a ring
    std::size_t first_ = 0, count_ = 0;
    // Readings in a row off the line, and how far the last of them was.
    int offCount_ = 0;
    double offBy_ = 0;
};

}  // namespace tidewarden
