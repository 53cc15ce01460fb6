#pragma once

#include "audio/AudioRing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tidewarden::cli {

// The names and descriptions of the sound server's input sources (monitors of outputs included),
// or nullopt (with *error) when no sound server answers.
struct InputSourceInfo {
    std::string name, description;
};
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
    ~InputCapture();
    InputCapture(const InputCapture&) = delete;
    InputCapture& operator=(const InputCapture&) = delete;

    // Tells the ring the format (before any block is written) and starts the thread.
    void start();
    void stop();
    // True once reading from the device failed; the thread has ended then.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
    InputCapture(AudioRing& ring, void* stream, std::size_t channels, std::uint8_t layout);
    void run();

    AudioRing& ring_;
    void* stream_;  // pa_simple, used only by the capture thread once started
    std::size_t channels_;
    std::uint8_t layout_;
    std::vector<float> interleaved_;
    std::vector<std::vector<float>> planar_;
    std::vector<float*> pointers_;
    std::atomic<bool> running_{false}, failed_{false};
    std::thread thread_;
};

}  // namespace tidewarden::cli
