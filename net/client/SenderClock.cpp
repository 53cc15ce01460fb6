#include "net/client/SenderClock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tidewarden::client {

namespace {

double framesToNs(std::int64_t frames) noexcept {
    return static_cast<double>(frames) * 1e9 / static_cast<double>(SenderClock::kFramesPerSecond);
}

// Positions are counted modulo 2^64 on the wire; differences within one epoch are small.
std::int64_t framesBetween(std::uint64_t from, std::uint64_t to) noexcept {
    return static_cast<std::int64_t>(to - from);
}

}  // namespace

SenderClock::PingResult SenderClock::addComputerPing(std::int64_t computerNs, std::int64_t localArrivalNs) noexcept {
    // The envelope's points must come in our clock's order; a steady clock never goes back, so a
    // Ping that seems to is a mistake of the caller's and is not used.
    if (lastPingLocal_ && localArrivalNs <= *lastPingLocal_) {
        return PingResult::ignored;
    }
    lastPingLocal_ = localArrivalNs;
    const Point point{localArrivalNs, localArrivalNs - computerNs};
    if (pingCount_ == 0) {
        addPoint(point);
        return PingResult::taken;
    }
    const double off = residual(point);
    if (std::abs(off) <= static_cast<double>(kStepThresholdNs)) {
        heldBackCount_ = 0;
        addPoint(point);
        return PingResult::taken;
    }
    if (heldBackCount_ == kStepConfirmations) {
        std::move(heldBack_.begin() + 1, heldBack_.end(), heldBack_.begin());
        std::move(heldBackResidual_.begin() + 1, heldBackResidual_.end(), heldBackResidual_.begin());
        --heldBackCount_;
    }
    heldBack_[heldBackCount_] = point;
    heldBackResidual_[heldBackCount_] = off;
    ++heldBackCount_;
    if (heldBackCount_ < kStepConfirmations) {
        return PingResult::heldBack;
    }
    const auto [low, high] = std::minmax_element(heldBackResidual_.begin(), heldBackResidual_.end());
    if (*high - *low > static_cast<double>(kStepAgreementNs)) {
        return PingResult::heldBack;  // late by different amounts: a stall, not a new clock
    }
    // The clock jumped: what the envelope and the positions knew belongs to the old one.
    pingCount_ = 0;
    resetPositions();
    for (const auto& held : heldBack_) {
        addPoint(held);
    }
    heldBackCount_ = 0;
    ++steps_;
    return PingResult::step;
}

void SenderClock::addPoint(Point point) noexcept {
    if (pingCount_ == kPingWindow) {
        pingStart_ = (pingStart_ + 1) % kPingWindow;
        --pingCount_;
    }
    pings_[(pingStart_ + pingCount_) % kPingWindow] = point;
    ++pingCount_;
    fit();
}

// The line below every point that is highest at the points' mean time: the edge of their lower
// convex hull that spans that time (it minimises the points' summed distance above the line). The
// points above the hull, however late, do not move it.
void SenderClock::fit() noexcept {
    const std::size_t n = pingCount_;
    // Coordinates relative to the oldest point keep the doubles exact to the nanosecond.
    const Point origin = pings_[pingStart_];
    std::array<double, kPingWindow> x{}, y{};
    double meanX = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = pings_[(pingStart_ + i) % kPingWindow];
        x[i] = static_cast<double>(p.local - origin.local);
        y[i] = static_cast<double>(p.offset - origin.offset);
        meanX += x[i] / static_cast<double>(n);
    }
    // The lower hull, left to right (the points are in time order already).
    std::array<std::size_t, kPingWindow> hull{};
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (m >= 2) {
            const std::size_t a = hull[m - 2], b = hull[m - 1];
            const double cross = (x[b] - x[a]) * (y[i] - y[a]) - (y[b] - y[a]) * (x[i] - x[a]);
            if (cross > 0.0) {
                break;
            }
            --m;
        }
        hull[m++] = i;
    }
    std::size_t anchor = hull[0];
    double slope = 0.0;
    if (m >= 2) {
        std::size_t edge = 0;
        while (edge + 2 < m && x[hull[edge + 1]] < meanX) {
            ++edge;
        }
        anchor = hull[edge];
        const std::size_t next = hull[edge + 1];
        slope = (y[next] - y[anchor]) / (x[next] - x[anchor]);
    }
    if (std::abs(slope) > kMaxSkew) {
        // Too steep to be two clocks: keep the steepest slope we believe, under every point.
        slope = std::clamp(slope, -kMaxSkew, kMaxSkew);
        for (std::size_t i = 0; i < n; ++i) {
            if (y[i] - slope * x[i] < y[anchor] - slope * x[anchor]) {
                anchor = i;
            }
        }
    }
    anchor_ = pings_[(pingStart_ + anchor) % kPingWindow];
    slope_ = slope;
    // How far above the line the lowest quarter of the points lies: small when many Pings met an
    // empty path, larger when the envelope rests on a few lucky ones.
    std::array<double, kPingWindow> above{};
    for (std::size_t i = 0; i < n; ++i) {
        above[i] = y[i] - y[anchor] - slope * (x[i] - x[anchor]);
    }
    const auto quarter = above.begin() + static_cast<std::ptrdiff_t>(std::min(n - 1, std::max<std::size_t>(2, n / 4)));
    std::nth_element(above.begin(), quarter, above.begin() + static_cast<std::ptrdiff_t>(n));
    spreadNs_ = std::max(0.0, *quarter);
    meanLocal_ = origin.local + std::llround(meanX);
    halfSpanNs_ = x[n - 1] / 2.0;
}

double SenderClock::residual(Point point) const noexcept {
    return static_cast<double>(point.offset - anchor_.offset) -
           slope_ * static_cast<double>(point.local - anchor_.local);
}

bool SenderClock::addRoundTrip(std::int64_t localSentNs, std::int64_t localReceivedNs) noexcept {
    if (localReceivedNs < localSentNs) {
        return false;
    }
    roundTrips_[roundTripNext_] = localReceivedNs - localSentNs;
    roundTripNext_ = (roundTripNext_ + 1) % kRoundTripWindow;
    roundTripCount_ = std::min(roundTripCount_ + 1, kRoundTripWindow);
    minRoundTrip_ =
        *std::min_element(roundTrips_.begin(), roundTrips_.begin() + static_cast<std::ptrdiff_t>(roundTripCount_));
    return true;
}

template <typename Value>
std::optional<double> SenderClock::packetMinimum(Value value) const noexcept {
    if (packetCount_ == 0) {
        return std::nullopt;
    }
    const std::uint64_t newest = packets_[(packetStart_ + packetCount_ - 1) % kPacketWindow].position;
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t i = packetCount_; i-- > 0;) {
        const Packet& packet = packets_[(packetStart_ + i) % kPacketWindow];
        if (framesBetween(packet.position, newest) > kEnvelopeFrames) {
            break;  // older positions only from here
        }
        lowest = std::min(lowest, value(packet));
    }
    return lowest;
}

SenderClock::PacketResult SenderClock::addPacket(std::uint64_t position, std::int64_t localArrivalNs) noexcept {
    auto result = PacketResult::taken;
    if (packetCount_ > 0) {
        const Packet& newest = packets_[(packetStart_ + packetCount_ - 1) % kPacketWindow];
        // The earliest this position could arrive, going by the window (in our clock: the skew over
        // a few seconds is far inside the margin).
        const auto earliest = packetMinimum([&](const Packet& p) {
            return static_cast<double>(p.local - localArrivalNs) + framesToNs(framesBetween(p.position, position));
        });
        if (position <= newest.position || *earliest > static_cast<double>(kEarlyPacketNs)) {
            resetPositions();
            result = PacketResult::newEpoch;
        }
    }
    if (packetCount_ == kPacketWindow) {
        packetStart_ = (packetStart_ + 1) % kPacketWindow;
        --packetCount_;
    }
    packets_[(packetStart_ + packetCount_) % kPacketWindow] = {position, localArrivalNs};
    ++packetCount_;
    return result;
}

void SenderClock::reset() noexcept {
    pingStart_ = pingCount_ = heldBackCount_ = 0;
    lastPingLocal_.reset();
    anchor_ = {};
    slope_ = spreadNs_ = 0.0;
    roundTripNext_ = roundTripCount_ = 0;
    minRoundTrip_ = 0;
    resetPositions();
}

void SenderClock::resetPositions() noexcept { packetStart_ = packetCount_ = 0; }

std::optional<double> SenderClock::oneWayNs() const noexcept {
    if (pingCount_ == 0 || roundTripCount_ == 0) {
        return std::nullopt;
    }
    return static_cast<double>(minRoundTrip_) / 2.0;
}

bool SenderClock::locked() const noexcept { return pingCount_ >= kPingsToLock && roundTripCount_ > 0; }

std::optional<std::int64_t> SenderClock::offsetNs(std::int64_t localNs) const noexcept {
    const auto oneWay = oneWayNs();
    if (!oneWay) {
        return std::nullopt;
    }
    return anchor_.offset + std::llround(slope_ * static_cast<double>(localNs - anchor_.local) - *oneWay);
}

std::optional<std::int64_t> SenderClock::toComputerNs(std::int64_t localNs) const noexcept {
    const auto offset = offsetNs(localNs);
    if (!offset) {
        return std::nullopt;
    }
    return localNs - *offset;
}

std::optional<std::int64_t> SenderClock::toLocalNs(std::int64_t computerNs) const noexcept {
    const auto oneWay = oneWayNs();
    if (!oneWay) {
        return std::nullopt;
    }
    // computer = anchorComputer + (local - anchor.local) * (1 - slope) + oneWay, solved for local.
    const std::int64_t anchorComputer = anchor_.local - anchor_.offset;
    const double sinceAnchor = (static_cast<double>(computerNs - anchorComputer) - *oneWay) / (1.0 - slope_);
    return anchor_.local + std::llround(sinceAnchor);
}

std::optional<std::int64_t> SenderClock::sentAtComputerNs(std::uint64_t position) const noexcept {
    if (pingCount_ == 0) {
        return std::nullopt;
    }
    // Each packet was sent no later than its arrival less the path's smallest delay: in the
    // computer's clock, its arrival mapped through the envelope. Moved along the stream's timeline
    // to `position`, the earliest of those bounds is the send time. The one-way delay cancels.
    const std::int64_t anchorComputer = anchor_.local - anchor_.offset;
    const auto earliest = packetMinimum([&](const Packet& p) {
        return static_cast<double>(p.local - anchor_.local) * (1.0 - slope_) +
               framesToNs(framesBetween(p.position, position));
    });
    if (!earliest) {
        return std::nullopt;
    }
    return anchorComputer + std::llround(*earliest);
}

std::optional<std::int64_t> SenderClock::roundTripNs() const noexcept {
    if (roundTripCount_ == 0) {
        return std::nullopt;
    }
    return minRoundTrip_;
}

std::optional<double> SenderClock::skew() const noexcept {
    if (pingCount_ == 0) {
        return std::nullopt;
    }
    return slope_;
}

std::optional<std::int64_t> SenderClock::errorBoundNs(std::int64_t localNs) const noexcept {
    if (!locked()) {
        return std::nullopt;
    }
    const double extrapolated = std::abs(static_cast<double>(localNs - meanLocal_)) / halfSpanNs_;
    return std::llround(static_cast<double>(minRoundTrip_) / 2.0 + spreadNs_ * (1.0 + extrapolated));
}

}  // namespace tidewarden::client
