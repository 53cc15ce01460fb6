#pragma once

#include "audio/DriftController.h"
#include "audio/StreamRate.h"
#include "audio/VariableResampler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tidewarden::audio {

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
// A schedule may replace the level: once the producer says when a pushed frame is due out of the
// device (schedule()), the buffer steers toward playing every frame at its due time instead, the
// level reading becoming the target plus how late the frame at the output will be heard. The first
// schedule after the start or a resume() is met at once (silence until the due time, or the late
// audio dropped), as is a schedule that moves by more than kRealignSeconds, and a step of the
// device's own timeline (the sound server ran dry, and what is written now is heard later); smaller
// differences are steered out by the ratio, as the level is.
//
// Threads: push(), schedule(), resume() and finish() belong to one producer thread, render() to
// one consumer thread (the device's), stats() and finished() to any. Neither side locks, allocates
// or waits.
class PlayoutBuffer {
public:
    struct Settings {
        double sampleRate = kStreamRate;
        std::size_t channels = 2;
        double targetSeconds = 0.06;
        VariableResampler::Quality quality = VariableResampler::Quality::sinc;
    };
    // The least audio held here beyond what the device holds: without a schedule, a device that
    // alone holds more than target - kMinQueueSeconds raises the target to its own latency +
    // kMinQueueSeconds. A schedule keeps its own: a frame is due when it is due, and what it needs
    // is only that the frame has arrived by then.
    static constexpr double kMinQueueSeconds = 0.03;
    static constexpr double kMinOverrunMarginSeconds = 0.1;
    // Room beyond the overrun level, for a device that takes its time to start.
    static constexpr double kSlackSeconds = 2.0;
    // A schedule further than this from what plays (smoothed) is met by a jump, not steered: at
    // the ratio's 0.1 % it would take five seconds.
    static constexpr double kRealignSeconds = 0.005;
    // The device's timeline (when what is written now will be heard) stepping later by more than
    // this is the sound server having run dry for a block: met by a drop at once.
    static constexpr double kDeviceJumpSeconds = 0.002;
    // In the first kRateSettleSeconds the clock model's send times still settle (by milliseconds,
    // as earlier packets come in), and a receiver that joins late must align within a couple of
    // seconds: a smaller move is met by a jump then.
    static constexpr double kEarlyRealignSeconds = 0.0015;
    // The worst schedule error counts from this long after the schedule was first met.
    static constexpr double kScheduleSettleSeconds = 2.0;
    // The schedule's rate is measured from anchors this long after it was met (the clock model's
    // send times settle as its 3 s of packets fill), over this span at least.
    static constexpr double kRateSettleSeconds = 3.0;
    static constexpr double kRateSpanSeconds = 2.0;
    // A schedule is read without the arrivals' jitter (the clock model has taken it out), so the
    // controller may follow it more closely than a level: a shorter smoothing, stronger terms.
    static constexpr DriftController::Tuning kScheduleTuning{0.3, 1.0, 0.3};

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
    // Frames pushed so far (the number the next pushed frame will have).
    std::uint64_t pushedFrames() const noexcept { return writeIndex_.load(std::memory_order_relaxed); }
    // Frame number `frame` of all pushed is due out of the device at playAtSeconds (on the clock
    // render() is given); the frames after it follow at the buffer's rate. Each call re-anchors the
    // schedule.
    void schedule(std::uint64_t frame, double playAtSeconds) noexcept;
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
        double levelSeconds = 0;        // the last reading, device included
        double targetSeconds = 0;       // the target in force (raised by a slow device)
        double correction = 0;          // the ratio correction in force
        double drift = 0;               // the clock difference learned (positive: the sender is fast)
        bool playing = false;           // false while filling up to the target
        bool scheduled = false;         // steering toward a schedule (schedule()) rather than the level
        double scheduleError = 0;       // smoothed: how late the audio is heard against its schedule
        double worstScheduleError = 0;  // the largest |scheduleError| after kScheduleSettleSeconds
    };
    Stats stats() const noexcept;

private:
    double queuedSeconds(double nowSeconds) const noexcept;
    // How late the frame at the output will be heard (device included) against the schedule;
    // false while there is none.
    bool lateness(double nowSeconds, double deviceSeconds, double* late) noexcept;
    void drop(double seconds) noexcept;
    void fill(float* out, std::size_t frames, bool finishing) noexcept;
    void publish(double level, double target, double nowSeconds) noexcept;
    // The schedule was met (played from, or jumped to): the worst error counts from a while after,
    // and its rate is measured afresh.
    void scheduleMet(double nowSeconds) noexcept;
    // Follows the device's timeline with each block; true when it stepped later.
    bool followDevice(std::size_t frames, double deviceSeconds, double nowSeconds) noexcept;
    void measureScheduleRate(double nowSeconds) noexcept;

    const double rate_, target_;
    const std::size_t channels_, capacity_;  // capacity in frames
    const std::unique_ptr<float[]> ring_;
    VariableResampler resampler_;
    DriftController controller_;

    alignas(64) std::atomic<std::uint64_t> writeIndex_{0};
    std::atomic<double> arrival_{-1e300};
    std::atomic<std::size_t> arrivalFrames_{0};
    std::atomic<bool> resumed_{false}, finishing_{false}, pushDropped_{false};
    // The schedule's anchor, written by the producer under a sequence count (odd while writing).
    std::atomic<std::uint32_t> scheduleSeq_{0};
    std::atomic<std::uint64_t> scheduleFrame_{0};
    std::atomic<double> scheduleAt_{0};

    alignas(64) std::atomic<std::uint64_t> readIndex_{0};
    std::uint64_t read_ = 0;  // consumer's copy of readIndex_
    double playedInput_ = 0;  // the input frame (fractional) at the output, for the schedule
    bool priming_ = true, done_ = false;
    // The consumer's copy of the last whole anchor read; realign_ until the schedule is first met.
    bool haveSchedule_ = false, realign_ = true;
    std::uint32_t seenSeq_ = 0;
    std::uint64_t anchorFrame_ = 0;
    double anchorAt_ = 0, scheduleMetAt_ = 0;
    // The schedule's own rate against our clock, from the anchors since it was last met: fed
    // forward into the ratio, so the controller only has the device's share of the drift to learn.
    bool haveBase_ = false;
    std::uint64_t baseFrame_ = 0;
    double baseAt_ = 0, feedForward_ = 0, rateFrom_ = 0;
    // The device's timeline, on the consumer's side: frames written to it so far, and the line.
    std::uint64_t deviceFrames_ = 0;
    double timeline_ = 0;
    bool haveTimeline_ = false;
    std::atomic<bool> finished_{false}, playing_{false};
    std::atomic<std::uint64_t> underruns_{0}, overruns_{0};
    std::atomic<double> level_{0}, targetInForce_{0}, correction_{0}, drift_{0};
    std::atomic<bool> scheduled_{false};
    std::atomic<double> scheduleError_{0}, worstScheduleError_{0};
};

}  // namespace tidewarden::audio
