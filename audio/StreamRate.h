#pragma once

#include <cstdint>

namespace tidewarden::audio {

// Every stream this computer sends is at 48 kHz, whatever the source's rate (the server resamples),
// and the receiver plays it at that rate. Also what a source is taken to be until it says.
inline constexpr std::uint32_t kStreamRate = 48000;

}  // namespace tidewarden::audio
