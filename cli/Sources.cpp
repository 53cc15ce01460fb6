/*
 * Maps channel counts and layout names to what the stream can carry, and renders two kinds of
 * source, a tone and a looped WAV file, into planar blocks. Each source keeps its position between
 * render calls, so consecutive blocks join up and the block size does not alter the signal.
 */
#include "cli/Sources.h"

#include "net/protocol/ProtocolAudio.h"

#include <cmath>
#include <numbers>

namespace tidewarden::cli {

std::optional<std::uint8_t> layoutForChannels(std::size_t channels, bool tenIsSevenOneTwo) {
    using protocol::ChannelLayout;
    const auto code = [](ChannelLayout layout) { return static_cast<std::uint8_t>(layout); };
    switch (channels) {
        case 1:
        case 2: return code(ChannelLayout::Stereo);  // a mono source is sent as stereo
        case 6: return code(ChannelLayout::Surround51);
        case 8: return code(ChannelLayout::Surround71);
        // Ten channels fit two layouts, so the count alone cannot decide; the caller's flag does.
        case 10: return code(tenIsSevenOneTwo ? ChannelLayout::Surround712 : ChannelLayout::Surround514);
        case 12: return code(ChannelLayout::Surround714);
        default: return std::nullopt;
    }
}

std::optional<std::size_t> channelsForLayoutName(const std::string& name) {
    struct Entry {
        const char* name;
        std::size_t channels;
    };
    static constexpr Entry kLayouts[] = {{"mono", 1},   {"stereo", 2}, {"5.1", 6},   {"7.1", 8},
                                         {"5.1.4", 10}, {"7.1.2", 10}, {"7.1.4", 12}};
    for (const auto& e : kLayouts)
        if (name == e.name) return e.channels;
    return std::nullopt;
}

ToneSource::ToneSource(double hz, double rate, std::size_t channels, std::uint8_t layout)
    : hz_(hz), rate_(rate), channels_(channels), layout_(layout) {}

void ToneSource::render(float* const* planar, std::size_t frames) {
    // Decibels to a linear factor: 10^(-0.6), about 0.251.
    const double amplitude = std::pow(10.0, -12.0 / 20.0);
    for (std::size_t c = 0; c < channels_; ++c) {
        for (std::size_t j = 0; j < frames; ++j) {
            // The phase is taken modulo the period from the integer position, so a long run does
            // not lose precision.
            const double cycles =
                std::fmod(static_cast<double>(position_ + j) * hz_ * static_cast<double>(c + 1) / rate_, 1.0);
            // With hz_ 440 and rate_ 48000, position 1200 on channel 0 is exactly 11 cycles, so
            // the fraction is 0 and so is the sample.
            planar[c][j] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * cycles));
        }
    }
    // Moves on only after the channel loop, because every channel of a block starts from the same
    // position.
    position_ += frames;
}

WavSource::WavSource(audio::WavData wav, std::uint8_t layout) : wav_(std::move(wav)), layout_(layout) {}

void WavSource::render(float* const* planar, std::size_t frames) {
    const std::size_t total = wav_.frames();
    const std::size_t fileChannels = wav_.channels;
    for (std::size_t j = 0; j < frames; ++j) {
        const float* frame = wav_.samples.data() + frame_ * fileChannels;
        // channels() reports 2 for a mono file, so both sides have to be filled from its one
        // sample.
        if (fileChannels == 1) {
            planar[0][j] = frame[0];
            planar[1][j] = frame[0];
        } else {
            for (std::size_t c = 0; c < fileChannels; ++c) planar[c][j] = frame[c];
        }
        // The wrap can fall inside a block: with 3 frames in the file, a block of 5 starting at
        // frame 2 plays 2, 0, 1, 2, 0.
        if (++frame_ == total) frame_ = 0;
    }
}

}  // namespace tidewarden::cli
