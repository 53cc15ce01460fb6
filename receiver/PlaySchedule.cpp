#include "receiver/PlaySchedule.h"

#include <algorithm>
#include <limits>

namespace tidewarden::receiver {
namespace {

using namespace std::chrono_literals;

// Quick Pings for the first two seconds of a connection (the computer's first Ping comes after a
// second, and the schedule needs a round trip by then), one a second after that.
constexpr auto kQuickPings = 2s;
constexpr auto kQuickInterval = 250ms;
constexpr auto kInterval = 1s;
// A Pong older than this is no round trip worth having (or no Ping of ours).
constexpr auto kLongestRoundTrip = 10s;

}  // namespace

void PlaySchedule::connected(Clock::time_point now) {
    clock_.reset();
    arrivalCount_ = 0;
    connectedAt_ = now;
    nextPing_ = now;
}

std::optional<std::uint64_t> PlaySchedule::pingDue(Clock::time_point now) {
    if (now < nextPing_) return std::nullopt;
    nextPing_ = now + (now - connectedAt_ < kQuickPings ? kQuickInterval : kInterval);
    return static_cast<std::uint64_t>(nanos(now));
}

void PlaySchedule::onComputerPing(std::uint64_t value, Clock::time_point arrived) {
    // The computer's clock in nanoseconds; a value beyond what an int64 holds is no clock reading.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
    clock_.addComputerPing(static_cast<std::int64_t>(value), nanos(arrived));
}

void PlaySchedule::onPong(std::uint64_t value, Clock::time_point arrived) {
    const std::int64_t received = nanos(arrived);
    if (value > static_cast<std::uint64_t>(received)) return;
    const auto sent = static_cast<std::int64_t>(value);
    if (received - sent > std::chrono::nanoseconds(kLongestRoundTrip).count()) return;
    clock_.addRoundTrip(sent, received);
}

std::optional<PlaySchedule::Clock::time_point> PlaySchedule::onAudio(std::uint64_t position,
                                                                     Clock::time_point arrived) {
    const std::int64_t local = nanos(arrived);
    clock_.addPacket(position, local);
    // Positions only grow within an epoch; one that does not starts the envelope again.
    if (arrivalCount_ > 0 && position <= arrivals_[(arrivalStart_ + arrivalCount_ - 1) % kArrivals].position)
        arrivalCount_ = 0;
    if (arrivalCount_ == kArrivals) {
        arrivalStart_ = (arrivalStart_ + 1) % kArrivals;
        --arrivalCount_;
    }
    arrivals_[(arrivalStart_ + arrivalCount_) % kArrivals] = {position, local};
    ++arrivalCount_;
    while (arrivalCount_ > 1 &&
           position - arrivals_[arrivalStart_].position > static_cast<std::uint64_t>(kEnvelopeFrames)) {
        arrivalStart_ = (arrivalStart_ + 1) % kArrivals;
        --arrivalCount_;
    }
    const auto rtt = clock_.roundTripNs();
    if (!rtt) return std::nullopt;
    // The earliest arrival, moved along the stream's timeline to this position.
    double earliest = static_cast<double>(local);
    for (std::size_t i = 0; i < arrivalCount_; ++i) {
        const auto& a = arrivals_[(arrivalStart_ + i) % kArrivals];
        const double framesAhead = static_cast<double>(position - a.position);
        earliest = std::min(
            earliest, static_cast<double>(a.localNs) + framesAhead * 1e9 / static_cast<double>(audio::kStreamRate));
    }
    const auto sent = static_cast<std::int64_t>(earliest) - *rtt / 2;
    return Clock::time_point(std::chrono::nanoseconds(sent)) + std::chrono::duration_cast<Clock::duration>(latency_);
}

std::optional<std::int64_t> PlaySchedule::offsetMicros(Clock::time_point now) const {
    const auto offset = clock_.offsetNs(nanos(now));
    if (!offset) return std::nullopt;
    return *offset / 1000;
}

std::optional<std::int64_t> PlaySchedule::roundTripMicros() const {
    const auto rtt = clock_.roundTripNs();
    if (!rtt) return std::nullopt;
    return *rtt / 1000;
}

}  // namespace tidewarden::receiver
