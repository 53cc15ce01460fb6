// Producer/consumer stress of the ring: random block sizes on one thread, bounded-chunk reads on
// another; every frame that arrives must carry exactly the content written for it, in order, and
// every frame that does not arrive must be accounted for in droppedFrames.
#include "audio/AudioRing.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

using tidewarden::audio::AudioRing;

namespace {

// Content of channel c of the frame with sequence number s (unique per produced frame).
float content(std::uint64_t s, std::size_t c) { return static_cast<float>((s * 13 + c) % 1000003); }

}  // namespace

TEST(AudioRingStress, EveryFrameArrivesIntactOrIsCountedAsDropped) {
    constexpr std::uint64_t kFrames = 3'000'000;
    constexpr std::size_t kChannels = 12;
    tidewarden::audio::AudioRing ring;
    ring.setFormat(kChannels, 7);

    std::atomic<bool> done{false};
    std::uint64_t produced = 0;  // frames accepted by the ring
    std::uint64_t offered = 0;   // frames offered, accepted or not

    std::thread producer([&] {
        std::mt19937 rng(1234);
        std::uniform_int_distribution<int> size(1, 4096);
        std::uint64_t seq = 0;  // sequence numbers of accepted frames
        while (offered < kFrames) {
            const std::size_t n = static_cast<std::size_t>(size(rng));
            offered += n;
            if (!ring.reserve(n)) {
                std::this_thread::yield();
                continue;
            }
            const auto w = ring.writeIndex.load(std::memory_order_relaxed);
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t c = 0; c < kChannels; ++c) ring.slot(w + j)[c] = content(seq + j, c);
            ring.publish(n);
            seq += n;
        }
        produced = seq;
        done.store(true, std::memory_order_release);
    });

    std::vector<float> chunk(1024 * kChannels);
    std::uint64_t received = 0;
    std::uint64_t mismatches = 0;
    // A stamp read while blocks are published is a whole one: a count that was published (never
    // beyond the write count), never older than one read before it, and its time with it.
    std::uint64_t stampsOutOfStep = 0;
    AudioRing::Stamp lastStamp;
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> pause(0, 3);
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        if (const auto stamp = ring.lastStamp()) {
            const auto written = ring.writeIndex.load(std::memory_order_acquire);
            if (stamp->count > written || stamp->count < lastStamp.count || stamp->ns < lastStamp.ns ||
                (stamp->count == lastStamp.count && stamp->ns != lastStamp.ns))
                ++stampsOutOfStep;
            lastStamp = *stamp;
        }
        const std::size_t n = ring.read(chunk.data(), 1024, kChannels);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t c = 0; c < kChannels; ++c)
                if (chunk[j * kChannels + c] != content(received + j, c)) ++mismatches;
        received += n;
        if (finished && n == 0) break;
        if (pause(rng) == 0) std::this_thread::yield();  // lets the ring fill now and then
    }
    producer.join();

    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(stampsOutOfStep, 0u);
    EXPECT_EQ(received, produced);
    EXPECT_EQ(ring.droppedFrames.load(), offered - produced);
    EXPECT_GE(offered, kFrames);
}
