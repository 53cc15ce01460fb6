/*
 * Estimates when a block-wise producer reaches a frame count. observe() turns each new count into
 * an origin, the time at which count 0 would have been written, and a step; dueFor() projects
 * forward from the earliest origin in steps of the smallest block.
 */
#include "net/WriteClock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tidewarden::server {

void WriteClock::reset() {
    size_ = next_ = 0;
    lastCount_ = 0;
    seenAny_ = false;
    rate_ = 0.0;
}

void WriteClock::observe(TimePoint seen, std::uint64_t count, double rate) {
    // Written this way round so that NaN is refused too.
    if (!(rate > 0.0)) return;
    if (rate != rate_) reset();
    rate_ = rate;
    // A count that went back is ignored as well, so a restarted stream at the same rate needs
    // reset() first.
    if (seenAny_ && count <= lastCount_) return;  // nothing new: this sighting says nothing more
    const auto seenNs = std::chrono::duration_cast<std::chrono::nanoseconds>(seen.time_since_epoch()).count();
    Sighting s;
    s.originNs = seenNs - static_cast<std::int64_t>(std::llround(static_cast<double>(count) * 1e9 / rate));
    // The first sighting has no predecessor; its step of 0 is skipped by blockFrames().
    s.step = seenAny_ ? count - lastCount_ : 0;
    seenAny_ = true;
    lastCount_ = count;
    window_[next_] = s;
    next_ = (next_ + 1) % kWindow;
    size_ = std::min(size_ + 1, kWindow);
}

std::uint64_t WriteClock::blockFrames() const {
    std::uint64_t block = 0;
    for (std::size_t i = 0; i < size_; ++i)
        if (window_[i].step > 0 && (block == 0 || window_[i].step < block)) block = window_[i].step;
    return block;
}

std::optional<WriteClock::TimePoint> WriteClock::dueFor(std::uint64_t count) const {
    const std::uint64_t block = blockFrames();
    if (block == 0) return std::nullopt;
    std::int64_t origin = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < size_; ++i) origin = std::min(origin, window_[i].originNs);
    // The block that holds `count` ends at the last count seen plus whole blocks.
    std::uint64_t end = count;
    // Rounds up to a block end: with 960 seen, blocks of 480 and count 1000, end is 1440, which at
    // 48000 frames a second is 30 ms after the origin.
    if (count > lastCount_) end = lastCount_ + (count - lastCount_ + block - 1) / block * block;
    const auto dueNs = origin + static_cast<std::int64_t>(std::llround(static_cast<double>(end) * 1e9 / rate_));
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(dueNs)));
}

}  // namespace tidewarden::server
