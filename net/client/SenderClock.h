#pragma once

#include "audio/StreamRate.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tidewarden::client {

// What a receiver knows of the computer's clock, so that every receiver of one computer can play a
// stream position at the same moment: the computer-clock time the position was sent, plus a target
// latency, turned into the receiver's own clock.
//
// Clocks are steady clocks in nanoseconds. "Local" is the receiver's clock, "computer" the clock
// whose readings the computer puts in its Pings. The offset is local - computer for one instant.
//
// What it is fed:
//  - the computer's Pings (one a second: the computer's clock when it sent it) with the local
//    arrival time. local - value is the offset plus that Ping's one-way delay, so the lower envelope
//    of those points over time is the offset plus the path's smallest delay. A line is fitted
//    through that envelope (the skew of the two clocks is its slope), so late Pings, a stall or a
//    queue never pull it up;
//  - our own Pings' round trips (local send and receive). Half the smallest recent round trip is
//    taken as the one-way delay, which turns the envelope into the offset. A path whose two ways
//    differ leaves an error of up to half the round trip there: no one-way clock can see it;
//  - Audio packets (stream position, local arrival). Mapped through the envelope, each gives a
//    latest time its position could have been sent; the earliest of them against the stream's own
//    timeline (48000 frames a second) is when each position was sent, free of the sender's tick
//    and of the network's jitter. That needs no round trip: the path's delay cancels out.
//
// A jump of the offset (the computer restarted, or we now hear another computer) is found when
// several Pings in a row land far off the line by the same amount; the window starts again from
// them. A stream position that goes backwards, or arrives long before it could have been sent,
// starts a new epoch of positions.
//
// Owned by the receiver's network thread, which feeds it as messages arrive and asks it for send
// times; nothing else touches it (no lock). Plain arithmetic on fixed windows held inside the object:
// no allocation, no system call, no exception. A query walks at most kPacketWindow entries.
class SenderClock {
public:
    static constexpr std::int64_t kFramesPerSecond = audio::kStreamRate;

    // 32 Pings: half a minute at one a second. The line through their envelope needs tens of
    // seconds to tell a skew of a few ppm from the delays' noise, and 32 lets at least a few Pings
    // find an empty queue on a busy network. Longer, and a clock whose rate is being slewed (NTP
    // adjusts a steady clock by up to 500 ppm) would bend away from one straight line.
    static constexpr std::size_t kPingWindow = 32;
    // The smallest of the last 32 round trips: one of them almost always met no queue and a Pong
    // sent at once, and a changed path is seen within about half a minute of Pings.
    static constexpr std::size_t kRoundTripWindow = 32;
    // The send-time envelope looks at the last 3 s of positions. Two seconds hold 200 packets,
    // enough that some left on the sender's tick at once and met an empty network; the third keeps
    // packets from before a 2 s stall in the window while the late burst after it arrives. Not
    // longer: the positions follow the sound card's clock, which may run some tens of ppm off the
    // computer's, and an envelope point 3 s old is off by that much (30 ppm: 90 us).
    static constexpr std::int64_t kEnvelopeFrames = 3 * kFramesPerSecond;
    static constexpr std::size_t kPacketWindow = 320;  // 3 s of 480-frame packets, and some spare
    // Locked after 4 Pings (3 s) and one round trip: the line has points on both sides of its
    // middle and its extrapolation over the next second no longer depends on one delay.
    static constexpr std::size_t kPingsToLock = 4;
    // The slope is held within 0.2 %: clocks and NTP's slewing stay well inside it, and a line
    // through a handful of noisy first points could otherwise tilt far beyond it.
    static constexpr double kMaxSkew = 0.002;
    // A Ping further than this from the line is held back: a stall's late Pings and a step look the
    // same at first. It is a step when kStepConfirmations in a row are off by the same amount
    // (within kStepAgreementNs); a stall's late Pings differ from each other by the time between
    // them. A queue standing longer than 250 ms is already beyond any latency we would play at.
    static constexpr std::int64_t kStepThresholdNs = 250'000'000;
    static constexpr std::int64_t kStepAgreementNs = 20'000'000;
    static constexpr std::size_t kStepConfirmations = 3;
    // A packet arriving this much earlier than the stream's timeline allows belongs to a new epoch.
    // Nothing on the way makes a packet early; the margin only covers the two clocks' skew over the
    // envelope's 3 s.
    static constexpr std::int64_t kEarlyPacketNs = 50'000'000;

    enum class PingResult {
        taken,     // a point of the envelope
        ignored,   // our clock went backwards since the previous Ping: not a usable point
        heldBack,  // far off the line: late, or the first of a step
        step,      // the offset jumped: the envelope and the positions start again from these Pings
    };
    enum class PacketResult {
        taken,
        newEpoch,  // the positions started again with this packet
    };

    // A Ping from the computer: its clock when it was sent, and ours when it arrived.
    PingResult addComputerPing(std::int64_t computerNs, std::int64_t localArrivalNs) noexcept;
    // One of our Pings came back as a Pong. False (and not taken) when it came back before it left.
    bool addRoundTrip(std::int64_t localSentNs, std::int64_t localReceivedNs) noexcept;
    // An Audio packet: its first frame's stream position and our clock when it arrived.
    PacketResult addPacket(std::uint64_t position, std::int64_t localArrivalNs) noexcept;

    // Forgets everything (a new connection, perhaps to another computer).
    void reset() noexcept;
    // Forgets the positions only (the stream started a new epoch).
    void resetPositions() noexcept;

    // Enough Pings and a round trip: the offset and the error bound can be trusted.
    bool locked() const noexcept;
    // The offset (local - computer) at a local time; needs a Ping and a round trip.
    std::optional<std::int64_t> offsetNs(std::int64_t localNs) const noexcept;
    std::optional<std::int64_t> toComputerNs(std::int64_t localNs) const noexcept;
    std::optional<std::int64_t> toLocalNs(std::int64_t computerNs) const noexcept;
    // The computer-clock time at which a position of the current epoch was sent (positions beyond
    // the newest are extrapolated on the stream's timeline). Needs a Ping and a packet of the epoch.
    std::optional<std::int64_t> sentAtComputerNs(std::uint64_t position) const noexcept;

    // The smallest recent round trip.
    std::optional<std::int64_t> roundTripNs() const noexcept;
    // The offset's change per local second (the slope of the line): 1e-4 means the computer's clock
    // runs 100 ppm slower than ours.
    std::optional<double> skew() const noexcept;
    // How far the offset at a local time may be from the truth, once locked: half the round trip
    // (the path's two ways may differ), plus how far the line may lie above the path's floor. That
    // is taken as how far above the line the lowest quarter of the Pings lies (the third lowest at
    // least: two lie on it), at the Pings' mean time, growing as the line is extrapolated from
    // there (per half the window's span, by as much again: the slope is known no better).
    std::optional<std::int64_t> errorBoundNs(std::int64_t localNs) const noexcept;
    // How many steps of the offset were found since construction (kept over reset()).
    std::uint64_t steps() const noexcept { return steps_; }

private:
    struct Point {
        std::int64_t local;   // our clock at arrival
        std::int64_t offset;  // local - computer: the offset plus this Ping's one-way delay
    };
    struct Packet {
        std::uint64_t position;
        std::int64_t local;
    };

    void addPoint(Point point) noexcept;
    void fit() noexcept;
    // The line's distance below a point (positive: the point lies above it).
    double residual(Point point) const noexcept;
    std::optional<double> oneWayNs() const noexcept;
    // The smallest value(packet) over the envelope's window of the current epoch; nullopt without
    // packets.
    template <typename Value>
    std::optional<double> packetMinimum(Value value) const noexcept;

    // The Pings of the envelope, oldest first in a ring.
    std::array<Point, kPingWindow> pings_{};
    std::size_t pingStart_ = 0, pingCount_ = 0;
    std::optional<std::int64_t> lastPingLocal_;  // taken or held back
    // The line: through one of the Pings (anchor_), with this slope.
    Point anchor_{};
    double slope_ = 0.0;
    // For the error bound: the Pings' spread above the line, their mean time and half their span.
    double spreadNs_ = 0.0;
    std::int64_t meanLocal_ = 0;
    double halfSpanNs_ = 0.0;
    // Pings held back, oldest first, with their distance from the line.
    std::array<Point, kStepConfirmations> heldBack_{};
    std::array<double, kStepConfirmations> heldBackResidual_{};
    std::size_t heldBackCount_ = 0;

    std::array<std::int64_t, kRoundTripWindow> roundTrips_{};
    std::size_t roundTripNext_ = 0, roundTripCount_ = 0;
    std::int64_t minRoundTrip_ = 0;

    // The current epoch's packets, oldest first in a ring; positions strictly increase.
    std::array<Packet, kPacketWindow> packets_{};
    std::size_t packetStart_ = 0, packetCount_ = 0;

    std::uint64_t steps_ = 0;
};

}  // namespace tidewarden::client
