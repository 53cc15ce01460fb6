#pragma once

#include "net/protocol/ProtocolFraming.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tidewarden::protocol {

// Stream format and audio packets. Both frames carry the stream epoch in the frame header; an
// Audio packet is encoded as the StreamFormat of the same epoch describes (channel count and
// sample format are not in the packet).

enum class SampleFormat : std::uint8_t {
    Float32 = 1,  // IEEE 754 single, little-endian
    Int24 = 2,    // signed two's complement, little-endian
};

// Also tags the content of the audio ring.
enum class ChannelLayout : std::uint8_t {
    Unknown = 0,
    Mono = 1,
    Stereo = 2,
    Surround51 = 3,
    Surround71 = 4,
    Surround514 = 5,
    Surround712 = 6,
    Surround714 = 7,
};

struct StreamFormat {
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    SampleFormat format = SampleFormat::Float32;
    std::uint16_t framesPerPacket = 0;
    ChannelLayout layout = ChannelLayout::Unknown;
};

struct AudioHeader {
    std::uint64_t sequence = 0;  // packet number within the epoch, from 0
    std::uint64_t position = 0;  // index of the packet's first frame within the epoch
    std::uint16_t frames = 0;
};

inline constexpr std::size_t audioHeaderSize = 20;
inline constexpr std::uint16_t maxAudioFrames = 4096;

// 4 for Float32, 3 for Int24, 0 for any other value.
std::size_t bytesPerSample(SampleFormat format);
// Channels of a layout; 0 for Unknown and any value above 7.
std::uint8_t channelCount(ChannelLayout layout);
// "Unknown", "Mono", "Stereo", "5.1", "7.1", "5.1.4", "7.1.2", "7.1.4"; "Unknown" above 7.
const char* layoutName(ChannelLayout layout);

// StreamFormat (type 3): sample rate, channels, format, frames per packet, layout, 3 reserved.
void encodeStreamFormat(std::vector<std::uint8_t>& out, std::uint32_t epoch, const StreamFormat& format);
// Needs 8 bytes, a non-zero rate and channel count; an 8-byte payload (no layout byte) takes its
// layout from the channel count (1 Mono, 2 Stereo, else Unknown).
std::optional<StreamFormat> decodeStreamFormat(const std::vector<std::uint8_t>& payload);

// Audio (type 4): sequence, position, frames, 2 reserved, then header.frames x channels
// interleaved samples. Encoders check nothing: the caller keeps frames >= 1 and the payload
// within maxPayload. Run on the server queue for every packet variant; they append to a buffer
// the caller clears and reuses.
//
// Float32: the samples' bytes as they are (no scaling or clipping), little-endian.
void encodeAudio(std::vector<std::uint8_t>& out, std::uint32_t epoch, const AudioHeader& header, std::uint8_t channels,
                 const float* samples);
// Int24: each sample x becomes round(x * 2^23) under the current rounding mode (half to even by
// default), clamped to [-8388608, 8388607], NaN as 0, written as 3 little-endian bytes. Leaves
// the caller's floating-point exception flags as they were.
void encodeAudioInt24(std::vector<std::uint8_t>& out, std::uint32_t epoch, const AudioHeader& header,
                      std::uint8_t channels, const float* samples);

// Needs 20 bytes, channels >= 1, 1 <= frames <= 4096 and a payload of exactly
// 20 + sampleBytes x channels x frames bytes, where sampleBytes is bytesPerSample of the epoch's
// format. On success points *samples (when given) at the first sample byte inside the payload.
std::optional<AudioHeader> decodeAudio(const std::vector<std::uint8_t>& payload, std::uint8_t channels,
                                       const std::uint8_t** samples, std::size_t sampleBytes);

}  // namespace tidewarden::protocol
