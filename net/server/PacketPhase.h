#pragma once

// Where the packets of one process's servers end on their producers' timeline. The instances of
// one host are fed by the same audio thread in the same blocks, but each server cuts its packets
// from wherever its stream happened to start, so their packets complete in different blocks and
// the engine must wake for each of those blocks. A stream that starts on the phase of the others
// (a few frames skipped before its first packet, inaudible at a start) completes its packets in
// the same blocks as theirs, and one wake a packet serves them all.
//
// Any thread; one lock, taken once a tick by each streaming server.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tidewarden::server {

struct PhaseMark {
    double rate = 0.0;         // the producer's frames a second
    std::uint64_t period = 0;  // source frames a packet
    std::uint64_t block = 0;   // the producer's block as the stream estimates it (0: unknown)
    // A publication of the stream's producer: its write count then and when (steady clock)...
    std::uint64_t count = 0;
    std::int64_t ns = 0;
    // ...and where the stream's packets begin, as a count modulo the period.
    std::uint64_t residue = 0;

    // Whether a stream of `rate` and `period` can share this phase.
    bool fits(double r, std::uint64_t p) const { return rate == r && period == p; }
};

class PacketPhase {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // A mark not renewed for this long belongs to a stream that ended or stalled.
    static constexpr std::chrono::milliseconds kFresh{60};

    // The stream `owner` ends its packets on `mark`. It becomes the process's phase when no other
    // stream's mark is fresh; the owner renews it with every packet.
    void offer(const void* owner, const PhaseMark& mark, TimePoint now);
    // The phase a starting stream takes up, while fresh.
    std::optional<PhaseMark> current(TimePoint now) const;

private:
    mutable std::mutex mutex_;
    const void* owner_ = nullptr;
    PhaseMark mark_;
    TimePoint renewed_{};
};

}  // namespace tidewarden::server
