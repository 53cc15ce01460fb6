#include "net/server/WriteClock.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tidewarden::server {

namespace {

std::int64_t ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

void WriteClock::reset() { *this = WriteClock{}; }

std::int64_t WriteClock::timelineNs(std::uint64_t count) const {
    return anchorNs_ + offsetNs_ + static_cast<std::int64_t>(std::llround(static_cast<double>(count) * 1e9 / rate_));
}

std::uint64_t WriteClock::blockFrames() const {
    std::uint64_t block = 0;
    for (std::size_t i = 0; i < size_; ++i) block = std::gcd(block, steps_[i]);
    return block;
}

std::optional<WriteClock::TimePoint> WriteClock::dueFor(std::uint64_t count) const {
    if (!anchored_) return std::nullopt;
    // The block that holds `count` ends at the last count seen plus whole blocks.
    std::uint64_t end = count;
    const std::uint64_t block = blockFrames();
    if (block > 0 && count > lastCount_) end = lastCount_ + (count - lastCount_ + block - 1) / block * block;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(timelineNs(end))));
}

void WriteClock::observe(std::int64_t nowNs, std::uint64_t written) {
    if (!seenAny_) {
        seenAny_ = true;
        firstSeenNs_ = nowNs;
    } else if (written > lastCount_ && !anchored_) {
        // The first new count was written after the wake before: anchored there, on the early
        // side, from where the wakes that find nothing yet move it on.
        anchorNs_ = lastSeenNs_ - static_cast<std::int64_t>(std::llround(static_cast<double>(written) * 1e9 / rate_));
        anchored_ = true;
    } else if (written > lastCount_) {
        steps_[next_] = written - lastCount_;
        next_ = (next_ + 1) % kWindow;
        size_ = std::min(size_ + 1, kWindow);
        // What a new count proves: it was written by now, and after the last wake that did not
        // see it. A timeline that says otherwise moves at once by what it missed (a producer that
        // stalled or bursts).
        const std::int64_t due = timelineNs(written);
        if (due > nowNs) offsetNs_ -= due - nowNs;
        else if (lastSeenNs_ > due) offsetNs_ += lastSeenNs_ - due;
    }
    lastCount_ = std::max(lastCount_, written);
    lastSeenNs_ = nowNs;
}

void WriteClock::judge(std::int64_t nowNs, std::uint64_t written) {
    // Only the wake that was scheduled for the count says anything about the timeline: a wake
    // for a ping or a receive comes at any moment.
    if (pendingTarget_ == 0 || nowNs < scheduledNs_) return;
    if (written >= pendingTarget_) {
        earlierNs_ = earlierNs_ == 0 ? ns(kEarlier) : std::min(2 * earlierNs_, ns(kEarlierMost));
        offsetNs_ -= earlierNs_;
    } else {
        earlierNs_ = 0;
        offsetNs_ += ns(kLater);
    }
    judgedTarget_ = pendingTarget_;
    pendingTarget_ = 0;
}

std::chrono::nanoseconds WriteClock::untilWritten(TimePoint now, std::uint64_t written, std::uint64_t target,
                                                  double rate) {
    if (!(rate > 0.0)) return kStalledPoll;
    if (rate != rate_) reset();
    rate_ = rate;
    const std::int64_t nowNs = ns(now);
    judge(nowNs, written);
    observe(nowNs, written);
    if (target <= written) return std::chrono::nanoseconds(0);
    // Until a new count shows where the producer's blocks fall, look often for a while.
    if (!anchored_)
        return nowNs - firstSeenNs_ < ns(kFirstLook) ? std::chrono::nanoseconds(kLateRetry)
                                                     : std::chrono::nanoseconds(kStalledPoll);
    const std::int64_t due = ns(*dueFor(target));
    if (due > nowNs) {
        if (target != judgedTarget_) {
            pendingTarget_ = target;
            scheduledNs_ = due;
        }
        return std::chrono::nanoseconds(due - nowNs);
    }
    return nowNs - due < ns(kLateLimit) ? std::chrono::nanoseconds(kLateRetry) : std::chrono::nanoseconds(kStalledPoll);
}

}  // namespace tidewarden::server
