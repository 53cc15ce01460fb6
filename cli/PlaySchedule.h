#pragma once

#include "net/client/SenderClock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tidewarden::cli {

// When the receiver plays each stream position: `latency` after the computer sent it, on the
// computer's clock, turned into ours. Every receiver of one computer that does the same plays the
// same sample at the same moment, whatever its network path or its start.
//
// It keeps the model of the computer's clock (client::SenderClock) fed from one connection: the
// computer's Pings, the round trips of our own Pings (a few quick ones after connecting, so that a
// receiver that joins late knows the round trip before the computer's first Ping, then one a
// second), and the Audio packets' positions with their arrival times.
//
// Runs on the receiver's one thread.
class PlaySchedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit PlaySchedule(double latencySeconds) : latency_(std::chrono::duration<double>(latencySeconds)) {}

    // A new connection (perhaps to another computer, or the same one restarted).
    void connected(Clock::time_point now);
    // The stream started a new epoch: positions start again.
    void newEpoch() { clock_.resetPositions(); }

    // The value of a Ping of ours to send now, if one is due.
    std::optional<std::uint64_t> pingDue(Clock::time_point now);
    void onComputerPing(std::uint64_t value, Clock::time_point arrived);
    // A Pong: the round trip of one of our Pings (values that are no time of ours are ignored).
    void onPong(std::uint64_t value, Clock::time_point arrived);
    // An Audio packet whose first frame is `position` arrived: when that frame is due out of the
    // speaker, once the computer's clock is known.
    std::optional<Clock::time_point> onAudio(std::uint64_t position, Clock::time_point arrived);

    // The offset (our clock minus the computer's) and the smallest recent round trip, in
    // microseconds, once known.
    std::optional<std::int64_t> offsetMicros(Clock::time_point now) const;
    std::optional<std::int64_t> roundTripMicros() const;

private:
    static std::int64_t nanos(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

    const std::chrono::duration<double> latency_;
    client::SenderClock clock_;
    Clock::time_point connectedAt_{}, nextPing_{};
};

}  // namespace tidewarden::cli
