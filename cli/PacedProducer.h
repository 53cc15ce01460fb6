#pragma once

#include "audio/AudioRing.h"
#include "cli/Sources.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tidewarden::cli {

// Plays a source into the ring from a thread of its own, in blocks of 480 frames paced by the
// steady clock, as a host's audio thread would: the server sees exactly what it would see from a
// DAW, including dropped blocks when it falls behind.
class PacedProducer {
public:
    static constexpr std::size_t kBlockFrames = 480;

    PacedProducer(audio::AudioRing& ring, std::unique_ptr<Source> source);
    ~PacedProducer();
    PacedProducer(const PacedProducer&) = delete;
    PacedProducer& operator=(const PacedProducer&) = delete;

    // Tells the ring the source's format (before any block is written) and starts the thread.
    void start();
    void stop();
    std::uint64_t blocksOffered() const { return blocks_.load(std::memory_order_relaxed); }

private:
    void run();

    audio::AudioRing& ring_;
    std::unique_ptr<Source> source_;
    std::vector<std::vector<float>> planar_;
    std::vector<float*> pointers_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> blocks_{0};
    std::thread thread_;
};

}  // namespace tidewarden::cli
