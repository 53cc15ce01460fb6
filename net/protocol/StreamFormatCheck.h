#pragma once

#include "net/protocol/ProtocolAudio.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tidewarden::protocol {

// Stream rates a receiver takes (this computer always streams 48 kHz; other senders may stream
// another common rate, but nothing outside these bounds is audio anyone can play or record).
inline constexpr std::uint32_t minStreamRate = 8000;
inline constexpr std::uint32_t maxStreamRate = 384000;

// Whether a decoded StreamFormat describes a stream the protocol can carry: a rate within the
// bounds above, 1 to 12 channels, a sample format it defines (Float32, Int24), and a layout it
// defines whose channel count matches (Unknown goes with any count, as an 8-byte format of more
// than two channels decodes to it). Empty when it does; otherwise what is wrong, as a phrase
// ("sample rate 600000000 Hz is outside 8000 to 384000 Hz").
std::optional<std::string> streamFormatProblem(const StreamFormat& format);

}  // namespace tidewarden::protocol
