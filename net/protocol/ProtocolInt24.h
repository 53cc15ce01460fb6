#pragma once

#include <cstddef>
#include <cstdint>

namespace tidewarden::protocol {

// Converts `count` float samples to 24-bit integers, 3 little-endian bytes each, into `out`
// (3 x count bytes): round(x * 2^23) under the current rounding mode without raising inexact,
// clamped to [-8388608, 8388607], NaN as 0. The caller's floating-point exception flags are
// left as they were. Used by encodeAudioInt24 on the server queue for every 24-bit packet.
void floatToInt24(const float* in, std::size_t count, std::uint8_t* out);

}  // namespace tidewarden::protocol
