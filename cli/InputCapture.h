#pragma once

#include "audio/AudioRing.h"
#include "audio/SoundServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tidewarden::cli {

// The names and descriptions of the sound server's input sources (monitors of outputs included),
// or nullopt (with *error) when no sound server answers.
std::optional<std::vector<audio::SoundSource>> listInputSources(std::string* error);

// Records one input source into the ring, in blocks of 480 frames paced by the device, as a host's
// audio thread would write them. The input named is that input or nothing: when it goes away (an
// interface unplugged, or the sound server gone) the ring gets silence at the same pace, never
// another input, and the input is opened again as soon as a source of that name is back.
//
// One producer at a time writes the ring: the recorder's thread while the input records, the
// watch thread while it does not. open, start, stop and the destructor belong to one controlling
// thread; status() may be read from any thread.
class InputCapture {
public:
    static constexpr std::size_t kBlockFrames = 480;

    struct Options {
        std::chrono::milliseconds lookAgainEvery{1000};  // how often a gone input is looked for
    };
    struct Status {
        bool recording = true;      // false while the input is gone (silence)
        std::string reason;         // why it is gone: step + " failed (" + the server's reason + ")"
        std::uint64_t changes = 0;  // grows with every change between recording and gone
    };

    // Opens the source by name with this rate and channel count (the sound server converts);
    // nullptr (with *error) when it cannot be opened now.
    static std::unique_ptr<InputCapture> open(audio::AudioRing& ring, const std::string& device,
                                              std::uint32_t sampleRate, std::size_t channels, std::uint8_t layout,
                                              std::string* error, Options options);
    static std::unique_ptr<InputCapture> open(audio::AudioRing& ring, const std::string& device,
                                              std::uint32_t sampleRate, std::size_t channels, std::uint8_t layout,
                                              std::string* error) {
        return open(ring, device, sampleRate, channels, layout, error, Options());
    }
    ~InputCapture();  // stop()
    InputCapture(const InputCapture&) = delete;
    InputCapture& operator=(const InputCapture&) = delete;

    // Tells the ring the format (before any block is written) and starts recording.
    void start();
    // Ends the recording and the silence: nothing writes the ring once it returns. Idempotent.
    void stop();
    Status status() const;

private:
    InputCapture(audio::AudioRing& ring, audio::SoundRecorder::Format format, std::uint8_t layout, Options options);
    void watch();
    void setStatus(bool recording, const std::string& reason);

    audio::AudioRing& ring_;
    const audio::SoundRecorder::Format format_;
    const std::uint8_t layout_;
    const Options options_;

    // Declared before the recorder, which keeps a pointer to it while it connects.
    std::atomic<bool> stopping_{false};
    std::unique_ptr<audio::SoundRecorder> recorder_;  // the watch thread's once started
    std::thread watcher_;
    std::mutex wakeLock;  // for `wake` only
    std::condition_variable wake;

    mutable std::mutex statusLock;
    Status status_;
};

}  // namespace tidewarden::cli
