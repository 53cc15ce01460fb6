#pragma once

#include "audio/StreamRate.h"
#include "net/client/SenderClock.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tidewarden::receiver {

// When the receiver plays each stream position: `latency` after the computer sent it, on the
// computer's clock, turned into ours. Every receiver of one computer that does the same plays the
// same sample at the same moment, whatever its network path or its start.
//
// When a position was sent is the lower envelope of the packets' arrivals against the stream's
// timeline (the earliest arrival of the last 3 s, moved along 48000 frames a second: the sender's
// tick and the network's jitter only ever make a packet later), less half the smallest round trip
// (the path's one-way delay). The envelope is taken on our own clock, so nothing tilts it; mapped
// to the computer's clock and back, as the offset line would, a slope still being learned from a
// few Pings would tilt 3 s of arrivals by milliseconds. The computer's clock (client::SenderClock,
// fed with its Pings, our round trips and the packets) gives the offset the receiver reports.
// Our own Pings go out quickly after connecting (a round trip within a quarter of a second, so a
// receiver that joins late aligns at once), then one a second.
//
// Runs on the receiver's one thread.
class PlaySchedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit PlaySchedule(double latencySeconds) : latency_(std::chrono::duration<double>(latencySeconds)) {}

    // A new connection (perhaps to another computer, or the same one restarted).
    void connected(Clock::time_point now);
    // The stream started a new epoch: positions start again.
    void newEpoch() {
        clock_.resetPositions();
        arrivalCount_ = 0;
    }

    // The value of a Ping of ours to send now, if one is due.
    std::optional<std::uint64_t> pingDue(Clock::time_point now);
    void onComputerPing(std::uint64_t value, Clock::time_point arrived);
    // A Pong: the round trip of one of our Pings (values that are no time of ours are ignored).
    void onPong(std::uint64_t value, Clock::time_point arrived);
    // An Audio packet whose first frame is `position` arrived: when that frame is due out of the
    // speaker, once a round trip is known.
    std::optional<Clock::time_point> onAudio(std::uint64_t position, Clock::time_point arrived);

    // The offset (our clock minus the computer's) and the smallest recent round trip, in
    // microseconds, once known.
    std::optional<std::int64_t> offsetMicros(Clock::time_point now) const;
    std::optional<std::int64_t> roundTripMicros() const;

private:
    static std::int64_t nanos(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

    struct Arrival {
        std::uint64_t position;
        std::int64_t localNs;
    };
    // The envelope's window: 3 s of 480-frame packets, with room to spare.
    static constexpr std::int64_t kEnvelopeFrames = 3 * std::int64_t{audio::kStreamRate};
    static constexpr std::size_t kArrivals = 320;

    const std::chrono::duration<double> latency_;
    client::SenderClock clock_;
    std::array<Arrival, kArrivals> arrivals_{};  // oldest first, in a ring; positions increase
    std::size_t arrivalStart_ = 0, arrivalCount_ = 0;
    Clock::time_point connectedAt_{}, nextPing_{};
};

}  // namespace tidewarden::receiver
