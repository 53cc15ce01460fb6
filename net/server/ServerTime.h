#pragma once

// The server's steady time: the configured clock (tests drive it) or the steady clock, and the
// two conversions every part of the server uses on it.

#include "net/server/ServerConfig.h"

#include <chrono>
#include <cstdint>

namespace tidewarden::server {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline TimePoint nowOf(const ServerConfig& config) { return config.clock ? config.clock() : Clock::now(); }

inline std::uint64_t nanos(TimePoint t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

inline double millisBetween(TimePoint from, TimePoint to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1'000'000.0;
}

}  // namespace tidewarden::server
