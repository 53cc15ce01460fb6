#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidewarden::cli {

// Plays received audio on the default output device. The receive loop hands interleaved float
// frames to push(); a thread of its own writes them to the sound server after a short prefill
// (the jitter buffer). The buffer between the two is bounded: when the receiver runs ahead the
// oldest frames are dropped, when it falls behind the device gets silence until the prefill is
// reached again.
class Playback {
public:
    static constexpr double kPrefillSeconds = 0.05;
    static constexpr double kCapacitySeconds = 0.3;

    // Checks that a sound server answers; nullptr (with *error) when none does.
    static std::unique_ptr<Playback> open(std::string* error);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // (Re)starts the device stream for this shape (a format of the same shape keeps it running);
    // audio buffered for another shape is dropped.
    // False (with *error) when the server refuses the stream.
    bool configure(std::uint32_t sampleRate, std::uint16_t channels, std::string* error);
    // Queues interleaved frames in the configured shape. False (with *error) once the device
    // stream has failed.
    bool push(const float* interleaved, std::size_t frames, std::string* error);
    // Plays out what is buffered, then closes the device stream.
    void finish();

private:
    Playback() = default;
    void stopThread(bool drain);
    void run(std::uint32_t sampleRate, std::uint16_t channels);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<float> ring_;  // interleaved, capacity frames x channels
    std::size_t head_ = 0, size_ = 0;  // in samples
    std::size_t prefill_ = 0;  // in samples
    std::size_t channels_ = 0;
    std::uint32_t sampleRate_ = 0;
    bool stopping_ = false, draining_ = false;
    std::string failure_;  // set by the device thread
    std::thread thread_;
};

}  // namespace tidewarden::cli
