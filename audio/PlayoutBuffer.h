#pragma once

#include "audio/DriftController.h"
#include "audio/StreamRate.h"
#include "audio/VariableResampler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tidewarden {

// The player's buffer between a stream paced by the sender's clock and an output device paced by
// its own. One thread pushes received frames; the device's thread renders fixed blocks from them
// and says how much earlier output the device still holds. The level (what waits here, plus what
// the device holds) is kept at the target by small changes of the resampling ratio
// (DriftController, VariableResampler), never by dropping or repeating samples. Only what that
// cannot absorb is handled by a jump, and counted:
//  - underrun: the device needs audio and none is here. It gets silence, and the buffer refills to
//    the target before it plays again;
//  - overrun: the level is more than max(target, kMinOverrunMarginSeconds) above the target, or a
//    push found no room: the oldest audio is dropped down to the target.
// Before the first audio and after an underrun the device gets silence until the level reaches the
// target; what came beyond it meanwhile is dropped then, unheard.
//
// The level counts audio from its arrival: the time since the newest push arrived is added, at most
// the length of what arrived then (pushes within 2 ms of each other count as one arrival), so that
// the reading does not saw up and down by a packet, or a burst, as arrivals and device blocks pass
// each other.
//
// Threads: push(), resume() and finish() belong to one producer thread, render() to one consumer
// thread (the device's), stats() and finished() to any. Neither side locks, allocates or waits.
class PlayoutBuffer {
public:
    struct Settings {
        double sampleRate = kStreamRate;
        std::size_t channels = 2;
        double targetSeconds = 0.06;
        VariableResampler::Quality quality = VariableResampler::Quality::sinc;
    };
    // The least audio held here beyond what the device holds: a device that alone holds more than
    // target - kMinQueueSeconds raises the target to its own latency + kMinQueueSeconds.
    static constexpr double kMinQueueSeconds = 0.03;
    static constexpr double kMinOverrunMarginSeconds = 0.1;
    // Room beyond the overrun level, for a device that takes its time to start.
    static constexpr double kSlackSeconds = 2.0;

    explicit PlayoutBuffer(const Settings& settings);
    PlayoutBuffer(const PlayoutBuffer&) = delete;
    PlayoutBuffer& operator=(const PlayoutBuffer&) = delete;

    // False when the resampler could not be made for this channel count.
    bool valid() const noexcept { return resampler_.valid(); }
    std::size_t channels() const noexcept { return channels_; }
    double sampleRate() const noexcept { return rate_; }

    // --- producer ---------------------------------------------------------------------------
    // Queues interleaved frames that arrived at nowSeconds (on the clock render() is given).
    void push(const float* interleaved, std::size_t frames, double nowSeconds) noexcept;
    // The stream resumed after a break (a reconnection, perhaps to another computer): the control
    // loop starts again from nothing instead of carrying what it learned across the break.
    void resume() noexcept { resumed_.store(true, std::memory_order_release); }
    // No more audio comes: what is queued is played out, then render() gives silence and
    // finished() holds. Nothing is pushed after this.
    void finish() noexcept { finishing_.store(true, std::memory_order_release); }

    // --- consumer ---------------------------------------------------------------------------
    // Fills `frames` interleaved frames for the device at nowSeconds, while it still holds
    // deviceSeconds of earlier output.
    void render(float* out, std::size_t frames, double deviceSeconds, double nowSeconds) noexcept;

    // --- any thread -------------------------------------------------------------------------
    bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
    struct Stats {
        std::uint64_t underruns = 0, overruns = 0;
        double levelSeconds = 0;   // the last reading, device included
        double targetSeconds = 0;  // the target in force (raised by a slow device)
        double correction = 0;     // the ratio correction in force
        double drift = 0;          // the clock difference learned (positive: the sender is fast)
        bool playing = false;      // false while filling up to the target
    };
    Stats stats() const noexcept;

private:
    double queuedSeconds(double nowSeconds) const noexcept;
    void drop(double seconds) noexcept;
    void fill(float* out, std::size_t frames, bool finishing) noexcept;
    void publish(double level, double target) noexcept;

    const double rate_, target_;
    const std::size_t channels_, capacity_;  // capacity in frames
    const std::unique_ptr<float[]> ring_;
    VariableResampler resampler_;
    DriftController controller_;

    alignas(64) std::atomic<std::uint64_t> writeIndex_{0};
    std::atomic<double> arrival_{-1e300};
    std::atomic<std::size_t> arrivalFrames_{0};
    std::atomic<bool> resumed_{false}, finishing_{false}, pushDropped_{false};

    alignas(64) std::atomic<std::uint64_t> readIndex_{0};
    std::uint64_t read_ = 0;  // consumer's copy of readIndex_
    bool priming_ = true, done_ = false;
    std::atomic<bool> finished_{false}, playing_{false};
    std::atomic<std::uint64_t> underruns_{0}, overruns_{0};
    std::atomic<double> level_{0}, targetInForce_{0}, correction_{0}, drift_{0};
};

}  // namespace tidewarden
