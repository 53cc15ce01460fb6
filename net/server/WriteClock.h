#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tidewarden::server {

// When will the producer have written frame count N, so that the server's queue wakes once per
// packet, just as the packet's last frame is in the ring? The queue sees the ring's write count
// only when it wakes, and the producer writes in blocks (a host's buffer, a capture's period) on
// a timeline of its own: the nominal rate, plus the time its callbacks take and their jitter,
// drifting slowly against the steady clock.
//
// The timeline is anchored where the first new count shows up (between two wakes half a
// millisecond apart) and corrected by what each scheduled wake finds:
// the block was there (the next wake comes a little earlier, sooner each time in a row) or not
// yet (a little later). The wakes settle where about one in ten must look twice, which follows
// drift and changes of jitter without waking early on purpose. What a new count proves moves the
// timeline at once: it was written by the wake that saw it and after the wake before, so a
// producer that stalls, bursts or starts late is followed from its next block. A count is due
// when the block that holds it ends (blocks are the greatest common step between recent counts).
// Queue thread only; allocates nothing.
class WriteClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::size_t kWindow = 32;                    // recent steps, for the block size
    static constexpr std::chrono::microseconds kEarlier{20};      // a found block: next wake this much sooner...
    static constexpr std::chrono::microseconds kEarlierMost{40};  // ...doubling in a row up to this
    static constexpr std::chrono::microseconds kLater{200};       // a missing block: this much later
    static constexpr std::chrono::microseconds kLateRetry{500};   // looking again for a late block
    static constexpr std::chrono::milliseconds kLateLimit{2};     // later than this: stalled
    static constexpr std::chrono::milliseconds kStalledPoll{5};   // a stalled producer is looked at this often
    static constexpr std::chrono::milliseconds kFirstLook{50};    // looking every kLateRetry for the first new count

    // Forgets everything (a new stream, a new rate).
    void reset();
    // The queue woke at `now` and the ring's write count is `written`, from a source of `rate`
    // frames a second; the next packet is complete once the count reaches `target`. How long the
    // queue may sleep: until the count is due, or kLateRetry / kStalledPoll for a producer behind
    // its timeline, kStalledPoll while nothing is known; zero when the count is there.
    std::chrono::nanoseconds untilWritten(TimePoint now, std::uint64_t written, std::uint64_t target, double rate);

    // When `count` is due on the timeline as it stands; nullopt until a second count was seen.
    std::optional<TimePoint> dueFor(std::uint64_t count) const;
    // The block size as estimated (0 while unknown).
    std::uint64_t blockFrames() const;

private:
    void observe(std::int64_t nowNs, std::uint64_t written);
    void judge(std::int64_t nowNs, std::uint64_t written);
    std::int64_t timelineNs(std::uint64_t count) const;

    std::array<std::uint64_t, kWindow> steps_{};
    std::size_t size_ = 0, next_ = 0;
    std::uint64_t lastCount_ = 0;
    std::int64_t lastSeenNs_ = 0;  // the last wake, whatever it saw
    bool seenAny_ = false;
    std::int64_t firstSeenNs_ = 0;
    bool anchored_ = false;
    std::int64_t anchorNs_ = 0;  // the timeline: count 0 at anchor + offset
    std::int64_t offsetNs_ = 0;
    std::int64_t earlierNs_ = 0;  // the next step sooner, grown by each found block in a row
    double rate_ = 0.0;
    std::uint64_t pendingTarget_ = 0;  // the count the scheduled wake looks for (0: none)
    std::int64_t scheduledNs_ = 0;
    std::uint64_t judgedTarget_ = 0;  // the last count a scheduled wake looked for
};

}  // namespace tidewarden::server
