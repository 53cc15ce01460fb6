#include "cli/PlaySchedule.h"

#include <limits>

namespace tidewarden::cli {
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

std::optional<PlaySchedule::Clock::time_point> PlaySchedule::onAudio(std::uint64_t position, Clock::time_point arrived) {
    clock_.addPacket(position, nanos(arrived));
    const auto sent = clock_.sentAtComputerNs(position);
    if (!sent) return std::nullopt;
    const auto local = clock_.toLocalNs(*sent);
    if (!local) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(*local)) +
           std::chrono::duration_cast<Clock::duration>(latency_);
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

}  // namespace tidewarden::cli
