#pragma once

#include "audio/AudioRing.h"
#include "audio/SoundServer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::cli {

// The names and descriptions of the sound server's input sources (monitors of outputs included),
// or nullopt (with *error) when no sound server answers.
using InputSourceInfo = SoundSource;
std::optional<std::vector<InputSourceInfo>> listInputSources(std::string* error);

// Records one input source into the ring from a capture thread of its own, in blocks of 480 frames
// paced by the device, as a host's audio thread would write them.
class InputCapture {
public:
    static constexpr std::size_t kBlockFrames = 480;

    // Opens the source by name with this rate and channel count (the sound server converts);
    // nullptr (with *error) when it cannot be opened.
    static std::unique_ptr<InputCapture> open(AudioRing& ring, const std::string& device, std::uint32_t sampleRate,
                                              std::size_t channels, std::uint8_t layout, std::string* error);
    ~InputCapture() = default;  // the recorder stops first
    InputCapture(const InputCapture&) = delete;
    InputCapture& operator=(const InputCapture&) = delete;

    // Tells the ring the format (before any block is written) and starts the thread.
    void start();
    void stop() { recorder_->stop(); }
    // True once reading from the device failed; the thread has ended then.
    bool failed() const { return recorder_->failed(); }

private:
    InputCapture(AudioRing& ring, std::size_t channels, std::uint8_t layout) : ring_(ring), channels_(channels), layout_(layout) {}

    AudioRing& ring_;
    std::size_t channels_;
    std::uint8_t layout_;
    std::unique_ptr<SoundRecorder> recorder_;
};

}  // namespace tidewarden::cli
