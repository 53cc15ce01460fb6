#pragma once

#include "audio/WavFile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::cli {

// Something the headless sender plays into the ring: planar float blocks at its own rate, in the
// stream's channel order, with the layout code phones see.
class Source {
public:
    virtual ~Source() = default;
    virtual std::size_t channels() const = 0;
    virtual std::uint8_t layout() const = 0;
    virtual double sampleRate() const = 0;
    // Fills planar[c][0..frames) for every channel. Called on the producer thread only.
    virtual void render(float* const* planar, std::size_t frames) = 0;
};

// The layout code of a source with this many channels (1 and 2: stereo; 6, 8, 10, 12: 5.1, 7.1,
// 5.1.4 or 7.1.2, 7.1.4), or nullopt for a count the stream cannot carry.
std::optional<std::uint8_t> layoutForChannels(std::size_t channels, bool tenIsSevenOneTwo);

// The number of channels of a named layout (mono, stereo, 5.1, ...), or nullopt.
std::optional<std::size_t> channelsForLayoutName(const std::string& name);

// A sine at -12 dBFS; channel c carries hz x (c + 1).
class ToneSource final : public Source {
public:
    ToneSource(double hz, double rate, std::size_t channels, std::uint8_t layout);
    std::size_t channels() const override { return channels_; }
    std::uint8_t layout() const override { return layout_; }
    double sampleRate() const override { return rate_; }
    void render(float* const* planar, std::size_t frames) override;

private:
    double hz_, rate_;
    std::size_t channels_;
    std::uint8_t layout_;
    std::uint64_t position_ = 0;
};

// A WAV file's samples, looped. A mono file plays as stereo with equal sides.
class WavSource final : public Source {
public:
    WavSource(audio::WavData wav, std::uint8_t layout);
    std::size_t channels() const override { return wav_.channels == 1 ? 2 : wav_.channels; }
    std::uint8_t layout() const override { return layout_; }
    double sampleRate() const override { return wav_.sampleRate; }
    void render(float* const* planar, std::size_t frames) override;

private:
    audio::WavData wav_;
    std::uint8_t layout_;
    std::size_t frame_ = 0;
};

}  // namespace tidewarden::cli
