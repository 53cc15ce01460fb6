/*
 * Tests a stream format one property at a time and words the first problem it meets, so later ones
 * stay unreported.
 */
#include "net/protocol/StreamFormatCheck.h"

namespace tidewarden::protocol {

std::optional<std::string> streamFormatProblem(const StreamFormat& f) {
    if (f.sampleRate < minStreamRate || f.sampleRate > maxStreamRate)
        return "sample rate " + std::to_string(f.sampleRate) + " Hz is outside " + std::to_string(minStreamRate) +
               " to " + std::to_string(maxStreamRate) + " Hz";
    if (f.channels < 1 || f.channels > 12) return std::to_string(f.channels) + " channels is outside 1 to 12";
    if (bytesPerSample(f.format) == 0)
        return "sample format " + std::to_string(static_cast<int>(f.format)) + " is none the protocol defines";
    const auto layoutCode = static_cast<int>(f.layout);
    // Surround714 serves as the upper bound, so a layout with a higher code is refused until this
    // line changes.
    if (layoutCode > static_cast<int>(ChannelLayout::Surround714))
        return "channel layout " + std::to_string(layoutCode) + " is none the protocol defines";
    // Runs after the range check, so channelCount and layoutName are not asked about codes above
    // Surround714.
    if (f.layout != ChannelLayout::Unknown && channelCount(f.layout) != f.channels)
        return std::string("layout ") + layoutName(f.layout) + " has " + std::to_string(channelCount(f.layout)) +
               " channels, not " + std::to_string(f.channels);
    return std::nullopt;
}

}  // namespace tidewarden::protocol
