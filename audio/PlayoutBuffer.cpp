#include "audio/PlayoutBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tidewarden::audio {
namespace {

// Input is handed to the resampler in pieces this small, so what it has taken in but not yet
// played (invisible to the level) stays within its filter plus one piece.
constexpr std::size_t kFeedFrames = 32;
// Pushes closer together than this arrived in one burst.
constexpr double kTogetherSeconds = 0.002;

double overrunMargin(double target) { return std::max(target, PlayoutBuffer::kMinOverrunMarginSeconds); }

}  // namespace

PlayoutBuffer::PlayoutBuffer(const Settings& s)
    : rate_(s.sampleRate),
      target_(s.targetSeconds),
      channels_(s.channels),
      capacity_(static_cast<std::size_t>(
          std::ceil((s.targetSeconds + overrunMargin(s.targetSeconds) + kSlackSeconds) * s.sampleRate))),
      ring_(new float[capacity_ * std::max<std::size_t>(s.channels, 1)]()),
      resampler_(s.channels, s.quality),
      controller_(s.targetSeconds) {}

void PlayoutBuffer::push(const float* interleaved, std::size_t frames, double nowSeconds) noexcept {
    if (frames == 0) return;
    const std::uint64_t w = writeIndex_.load(std::memory_order_relaxed);
    const std::uint64_t r = readIndex_.load(std::memory_order_acquire);
    if (frames > capacity_ - static_cast<std::size_t>(w - r)) {
        pushDropped_.store(true, std::memory_order_release);
        return;
    }
    const std::size_t at = static_cast<std::size_t>(w % capacity_);
    const std::size_t first = std::min(frames, capacity_ - at);
    std::memcpy(ring_.get() + at * channels_, interleaved, first * channels_ * sizeof(float));
    std::memcpy(ring_.get(), interleaved + first * channels_, (frames - first) * channels_ * sizeof(float));
    // Pushes that come together (a burst after a delay) count as one arrival of all their frames.
    // The arrival is stored before the frames are published: a reader that sees the frames also
    // sees their arrival (or a later one).
    const bool together = nowSeconds - arrival_.load(std::memory_order_relaxed) <= kTogetherSeconds;
    arrivalFrames_.store(frames + (together ? arrivalFrames_.load(std::memory_order_relaxed) : 0),
                         std::memory_order_relaxed);
    arrival_.store(nowSeconds, std::memory_order_relaxed);
    writeIndex_.store(w + frames, std::memory_order_release);
}

void PlayoutBuffer::schedule(std::uint64_t frame, double playAtSeconds) noexcept {
    // A sequence count around the two values: odd while they change, so the device thread never
    // takes one anchor's frame with another's time. The values' release stores keep the odd count
    // ahead of them; the reader's acquire loads keep its second look at the count behind them.
    const auto seq = scheduleSeq_.load(std::memory_order_relaxed);
    scheduleSeq_.store(seq + 1, std::memory_order_relaxed);
    scheduleFrame_.store(frame, std::memory_order_release);
    scheduleAt_.store(playAtSeconds, std::memory_order_release);
    scheduleSeq_.store(seq + 2, std::memory_order_release);
}

bool PlayoutBuffer::lateness(double nowSeconds, double deviceSeconds, double* late) noexcept {
    const auto seq = scheduleSeq_.load(std::memory_order_acquire);
    if (seq != seenSeq_ && (seq & 1u) == 0) {
        const auto frame = scheduleFrame_.load(std::memory_order_acquire);
        const double at = scheduleAt_.load(std::memory_order_acquire);
        if (scheduleSeq_.load(std::memory_order_relaxed) == seq) {  // else: taken next time
            anchorFrame_ = frame;
            anchorAt_ = at;
            seenSeq_ = seq;
            haveSchedule_ = true;
            measureScheduleRate(nowSeconds);
        }
    }
    if (!haveSchedule_) return false;
    const double due = anchorAt_ + (playedInput_ - static_cast<double>(anchorFrame_)) / rate_;
    *late = nowSeconds + deviceSeconds - due;
    return true;
}

double PlayoutBuffer::queuedSeconds(double nowSeconds) const noexcept {
    const std::uint64_t w = writeIndex_.load(std::memory_order_acquire);
    const double packet = static_cast<double>(arrivalFrames_.load(std::memory_order_relaxed)) / rate_;
    const double since = std::clamp(nowSeconds - arrival_.load(std::memory_order_relaxed), 0.0, packet);
    return static_cast<double>(w - read_) / rate_ + since;
}

void PlayoutBuffer::drop(double seconds) noexcept {
    const std::uint64_t queued = writeIndex_.load(std::memory_order_acquire) - read_;
    const auto frames = std::min(static_cast<std::uint64_t>(std::max(0.0, std::round(seconds * rate_))), queued);
    read_ += frames;
    playedInput_ += static_cast<double>(frames);
    readIndex_.store(read_, std::memory_order_release);
}

void PlayoutBuffer::render(float* out, std::size_t frames, double deviceSeconds, double nowSeconds) noexcept {
    std::fill(out, out + frames * channels_, 0.0f);
    if (done_) return;
    if (resumed_.exchange(false, std::memory_order_acq_rel)) {
        controller_.reset();
        haveSchedule_ = false;  // the old connection's schedule says nothing of the new one
        haveBase_ = false;
        feedForward_ = 0.0;
        realign_ = true;
    }
    const bool pushDropped = pushDropped_.exchange(false, std::memory_order_acq_rel);
    const bool finishing = finishing_.load(std::memory_order_acquire);
    const double device = std::max(0.0, deviceSeconds);
    const bool deviceJumped = followDevice(frames, device, nowSeconds);
    double late = 0.0;
    const bool scheduled = lateness(nowSeconds, device, &late);  // takes the newest anchor first
    // With a schedule the target is only the reading's zero, and stays the one asked for: raised
    // with each reading of the device, it would carry that reading's sawtooth (the device's
    // buffer fills and empties by a block) into the error. Without one, it is the level to hold,
    // and a device that holds more than target - kMinQueueSeconds raises it.
    const double target = scheduled ? target_ : std::max(target_, device + kMinQueueSeconds);
    controller_.setTarget(target);
    controller_.setTuning(scheduled ? kScheduleTuning : DriftController::Tuning{});
    // The level, or with a schedule the target plus how late the output is: one reading, so that
    // filling, trimming and steering work the same way for both.
    const auto reading = [&] {
        double lateNow = 0.0;
        return lateness(nowSeconds, device, &lateNow) ? target + lateNow : queuedSeconds(nowSeconds) + device;
    };
    double level = reading();

    if (priming_) {
        if (!finishing) {
            if (level < target) {
                publish(level, target, nowSeconds);
                return;  // silence until the target is reached, or the due time
            }
            drop(level - target);  // what came beyond the target while nothing played
        }
        priming_ = false;
        resampler_.reset();
        playedInput_ = static_cast<double>(read_);
        level = reading();
        if (scheduled) scheduleMet(nowSeconds);
        controller_.restartAt(level);
    } else if (!finishing) {
        const double realignBeyond =
            nowSeconds - scheduleMetAt_ < kRateSettleSeconds ? kEarlyRealignSeconds : kRealignSeconds;
        if (scheduled && (realign_ || std::fabs(controller_.smoothedLevel() - target) > realignBeyond)) {
            // A schedule to meet (the first, or one that moved): early, silence until it is due;
            // late, the audio it should have played by now is dropped.
            if (level < target) {
                priming_ = true;
                publish(level, target, nowSeconds);
                return;
            }
            drop(level - target);
            level = reading();
            scheduleMet(nowSeconds);
            controller_.restartAt(level);
        } else if (scheduled && deviceJumped && level > target) {
            // The sound server ran dry and played silence: what we give it now is heard that much
            // later than it was, all at once. The schedule did not move, so what was learned of
            // the clocks stays; only the audio that should have played meanwhile is dropped, now
            // rather than once the smoothed error has grown past the realign bound.
            drop(level - target);
            level = reading();
            controller_.restartAt(level);
        } else if (level > target + overrunMargin(target)) {
            drop(level - target);
            level = reading();
            controller_.restartAt(level);
            overruns_.fetch_add(1, std::memory_order_relaxed);
        } else if (pushDropped) {
            overruns_.fetch_add(1, std::memory_order_relaxed);
        }
        controller_.update(level, static_cast<double>(frames) / rate_);
    }
    fill(out, frames, finishing);
    publish(level, target, nowSeconds);
}

bool PlayoutBuffer::followDevice(std::size_t frames, double deviceSeconds, double nowSeconds) noexcept {
    // When the first frame of this block will be heard, less what was written before it: a line
    // that only tilts with the device's clock, until the server runs dry and it steps.
    const double timeline = nowSeconds + deviceSeconds - static_cast<double>(deviceFrames_) / rate_;
    deviceFrames_ += frames;
    const bool jumped = haveTimeline_ && timeline - timeline_ > kDeviceJumpSeconds;
    // Followed slowly (the device's drift is microseconds a block), and taken as it is after a jump.
    timeline_ = haveTimeline_ && !jumped ? timeline_ + 0.1 * (timeline - timeline_) : timeline;
    haveTimeline_ = true;
    return jumped;
}

void PlayoutBuffer::scheduleMet(double nowSeconds) noexcept {
    haveBase_ = false;  // the anchors before a jump lie on another line
    feedForward_ = 0.0;
    controller_.reset();  // the measured rate takes the place of what it learned
    rateFrom_ = nowSeconds;
    if (!realign_) return;
    realign_ = false;
    scheduleMetAt_ = nowSeconds;
}

void PlayoutBuffer::measureScheduleRate(double nowSeconds) noexcept {
    if (realign_ || nowSeconds - rateFrom_ < kRateSettleSeconds) return;
    if (!haveBase_) {
        haveBase_ = true;
        baseFrame_ = anchorFrame_;
        baseAt_ = anchorAt_;
        return;
    }
    // Over seconds, so that the anchors' own microseconds of noise stay within a few ppm; the span
    // only grows while the schedule holds.
    const double span = anchorAt_ - baseAt_;
    if (span < kRateSpanSeconds) return;
    const double rate = static_cast<double>(anchorFrame_ - baseFrame_) / rate_ / span - 1.0;
    // A rate no two clocks have: frames went missing between the anchors (the computer skipped a
    // packet). Measured again from here.
    if (std::fabs(rate) > 2.0 * DriftController::kMaxCorrection) {
        baseFrame_ = anchorFrame_;
        baseAt_ = anchorAt_;
        return;
    }
    controller_.handOver(rate - feedForward_);
    feedForward_ = rate;
}

void PlayoutBuffer::fill(float* out, std::size_t frames, bool finishing) noexcept {
    // The schedule's measured rate, plus what the controller adds (all of it without a schedule),
    // within the controller's bound around the measured rate.
    const double speed = 1.0 + (haveSchedule_ ? feedForward_ : 0.0) + controller_.correction();
    std::size_t produced = 0;
    while (produced < frames) {
        const std::uint64_t queued = writeIndex_.load(std::memory_order_acquire) - read_;
        const std::size_t at = static_cast<std::size_t>(read_ % capacity_);
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>({queued, capacity_ - at, kFeedFrames}));
        const bool end = finishing && queued == 0;
        if (piece == 0 && !end) {
            // Starved (the resampler is never asked to go on from nothing: it would guess). The rest
            // of the block stays silent.
            underruns_.fetch_add(1, std::memory_order_relaxed);
            priming_ = true;
            return;
        }
        const auto step = resampler_.process(ring_.get() + at * channels_, piece, out + produced * channels_,
                                             frames - produced, speed, end);
        read_ += step.used;
        playedInput_ += static_cast<double>(step.produced) * speed;
        readIndex_.store(read_, std::memory_order_release);
        produced += step.produced;
        if (step.used == 0 && step.produced == 0) {
            if (end) {
                done_ = true;  // the last of the audio has been played
                finished_.store(true, std::memory_order_release);
            }
            return;
        }
    }
}

void PlayoutBuffer::publish(double level, double target, double nowSeconds) noexcept {
    level_.store(level, std::memory_order_relaxed);
    const bool scheduled = haveSchedule_ && !realign_;
    scheduled_.store(scheduled, std::memory_order_relaxed);
    if (scheduled) {
        const double error = controller_.smoothedLevel() - target;
        scheduleError_.store(error, std::memory_order_relaxed);
        if (!priming_ && nowSeconds - scheduleMetAt_ >= kScheduleSettleSeconds &&
            std::fabs(error) > worstScheduleError_.load(std::memory_order_relaxed))
            worstScheduleError_.store(std::fabs(error), std::memory_order_relaxed);
    }
    targetInForce_.store(target, std::memory_order_relaxed);
    const double fed = haveSchedule_ ? feedForward_ : 0.0;
    correction_.store(fed + controller_.correction(), std::memory_order_relaxed);
    drift_.store(fed + controller_.drift(), std::memory_order_relaxed);
    playing_.store(!priming_ && !done_, std::memory_order_relaxed);
}

PlayoutBuffer::Stats PlayoutBuffer::stats() const noexcept {
    Stats s;
    s.underruns = underruns_.load(std::memory_order_relaxed);
    s.overruns = overruns_.load(std::memory_order_relaxed);
    s.levelSeconds = level_.load(std::memory_order_relaxed);
    s.targetSeconds = targetInForce_.load(std::memory_order_relaxed);
    s.correction = correction_.load(std::memory_order_relaxed);
    s.drift = drift_.load(std::memory_order_relaxed);
    s.playing = playing_.load(std::memory_order_relaxed);
    s.scheduled = scheduled_.load(std::memory_order_relaxed);
    s.scheduleError = scheduleError_.load(std::memory_order_relaxed);
    s.worstScheduleError = worstScheduleError_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace tidewarden::audio
