#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tidewarden::server {

// When will the producer have written frame count N? The server's queue sees the ring's write
// count only when it wakes, and the producer writes in blocks (a host's buffer, a capture's
// period), so every sighting comes a little after the write it shows. The lower envelope of
// (time seen - count / rate) over recent sightings is the producer's own timeline; the block
// size is the smallest step between sightings. A count is then due when the block that holds it
// ends on that timeline.
//
// Recent means the last kWindow first sightings of a new count, so the two clocks may drift
// apart and the producer may change its block size without the estimate going stale.
// Queue thread only; allocates nothing.
class WriteClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::size_t kWindow = 32;

    // Forgets everything (a new stream, a new rate).
    void reset();
    // At `seen` the ring's write count was `count`, from a source of `rate` frames a second.
    void observe(TimePoint seen, std::uint64_t count, double rate);
    // When `count` should have been written; nullopt until two different counts were seen.
    std::optional<TimePoint> dueFor(std::uint64_t count) const;
    // The block size as estimated (0 while unknown).
    std::uint64_t blockFrames() const;

private:
    struct Sighting {
        std::int64_t originNs = 0;  // time seen minus count / rate, in ns of the steady clock
        std::uint64_t step = 0;     // count minus the previous sighting's count
    };
    std::array<Sighting, kWindow> window_{};
    std::size_t size_ = 0, next_ = 0;
    std::uint64_t lastCount_ = 0;
    bool seenAny_ = false;
    double rate_ = 0.0;
};

}  // namespace tidewarden::server
