/*
 * Feeds an audio ring from a source at the pace of its sample rate, on a thread of its own.
 * start() sets the ring's format before that thread exists, so no block is pushed ahead of it.
 * stop(), which the destructor also calls, clears the flag that run() polls and joins.
 */
#include "cli/PacedProducer.h"

#include "base/ThreadName.h"

#include "audio/RingWriter.h"

#include <chrono>

namespace tidewarden::cli {

// The parameter is empty once moved from, so planar_ is sized through source_, which must
// therefore be declared before it.
PacedProducer::PacedProducer(audio::AudioRing& ring, std::unique_ptr<Source> source)
    : ring_(ring), source_(std::move(source)), planar_(source_->channels(), std::vector<float>(kBlockFrames)) {
    for (auto& channel : planar_) pointers_.push_back(channel.data());
}

PacedProducer::~PacedProducer() { stop(); }

void PacedProducer::start() {
    // A second start() returns here; assigning to a thread_ that is still joinable would terminate
    // the program.
    if (running_.exchange(true)) return;
    ring_.setFormat(source_->channels(), source_->layout());
    thread_ = std::thread([this] {
        base::nameThisThread("tw-tone");
        run();
    });
}

void PacedProducer::stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

void PacedProducer::run() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration<double>(static_cast<double>(kBlockFrames) / source_->sampleRate());
    auto next = Clock::now();
    std::uint64_t block = 0;
    const auto startTime = next;
    while (running_.load(std::memory_order_relaxed)) {
        source_->render(pointers_.data(), kBlockFrames);
        audio::pushPlanar(ring_, pointers_.data(), pointers_.size(), kBlockFrames);
        blocks_.fetch_add(1, std::memory_order_relaxed);
        ++block;
        // Deadlines from the start time, so rounding never accumulates into drift.
        next = startTime + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(block));
        // After a late block the deadline is already past, so this returns at once and the loop
        // catches up.
        std::this_thread::sleep_until(next);
    }
}

}  // namespace tidewarden::cli
