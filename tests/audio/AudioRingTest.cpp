/*
 * Checks the audio ring's bookkeeping from a single thread, so each expected count and sample is
 * exact. Frames go in through the helper, which reserves room, fills slots and publishes, and they
 * leave through read, skip or drain. The read and write indexes are running frame counts that go
 * on past the capacity, and their difference is the fill level. Some tests therefore store an
 * index directly to begin nearly full or just before the wrap, without writing that many frames
 * first.
 */
#include "audio/AudioRing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

using tidewarden::audio::AudioRing;

namespace {

// Writes n frames whose channel c holds base + j + c / 100, through the producer rules.
bool produce(tidewarden::audio::AudioRing& ring, std::size_t n, std::size_t channels, float base) {
    // A refused block is already counted by reserve, in droppedFrames and the overflow flag, so
    // returning here without publishing leaves the write index where it was.
    if (!ring.reserve(n)) return false;
    const auto w = ring.writeIndex.load();
    // Slots are addressed by running frame number and slot() does the wrapping, so a block may
    // cross the end of the storage. The frames count as filled only after publish, which must
    // therefore come last.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t c = 0; c < channels; ++c)
            ring.slot(w + j)[c] = base + static_cast<float>(j) + static_cast<float>(c) / 100.0f;
    ring.publish(n);
    return true;
}

}  // namespace

TEST(AudioRing, NewRingIsEmptyStereo) {
    tidewarden::audio::AudioRing ring;
    EXPECT_EQ(ring.capacity, 96000u);
    EXPECT_EQ(ring.filledFrames(), 0u);
    EXPECT_EQ(ring.freeFrames(), 96000u);
    EXPECT_EQ(ring.channels.load(), 2u);
    EXPECT_EQ(ring.layout.load(), 2u);
    EXPECT_EQ(ring.formatGeneration.load(), 0u);
    EXPECT_FALSE(ring.overflow.load());
    EXPECT_EQ(ring.droppedFrames.load(), 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&ring) % 64, 0u);
}

TEST(AudioRing, FillsExactlyThenDropsWholeBlocks) {
    tidewarden::audio::AudioRing ring;
    // 96000 / 480 is 200 blocks, so the last one ends exactly at the capacity. Filling up
    // completely is not an overflow.
    for (int i = 0; i < 96000 / 480; ++i) ASSERT_TRUE(produce(ring, 480, 2, 0.0f));
    EXPECT_EQ(ring.filledFrames(), 96000u);
    EXPECT_EQ(ring.freeFrames(), 0u);
    EXPECT_FALSE(ring.overflow.load());

    const auto before = ring.writeIndex.load();
    // Refused blocks are dropped whole and add up: 1 + 333 gives the 334 expected below.
    EXPECT_FALSE(produce(ring, 1, 2, 0.0f));
    EXPECT_FALSE(produce(ring, 333, 2, 0.0f));
    EXPECT_EQ(ring.writeIndex.load(), before);
    EXPECT_TRUE(ring.overflow.load());
    EXPECT_EQ(ring.droppedFrames.load(), 334u);
}

TEST(AudioRing, BlockFitsOnlyWhenFreeIsAtLeastItsSize) {
    struct Case {
        std::size_t free, block;
        bool fits;
    };
    for (const Case c : {Case{511, 512, false}, Case{512, 512, true}, Case{100, 512, false}, Case{513, 512, true}}) {
        tidewarden::audio::AudioRing ring;
        // The read index is still 0, so the write index alone sets the fill level: for 511 free it
        // is 95489, and a block of 512 is refused with all 512 frames counted as dropped, not just
        // the one that lacked room.
        ring.writeIndex.store(96000 - c.free);  // as if that much were filled
        const auto dropped = ring.droppedFrames.load();
        EXPECT_EQ(produce(ring, c.block, 2, 1.0f), c.fits) << c.free << " free, block " << c.block;
        EXPECT_EQ(ring.writeIndex.load(), 96000 - c.free + (c.fits ? c.block : 0));
        EXPECT_EQ(ring.droppedFrames.load(), dropped + (c.fits ? 0 : c.block));
        EXPECT_EQ(ring.overflow.load(), !c.fits);
    }
}

TEST(AudioRing, DrainEmptiesAndClearsOverflow) {
    tidewarden::audio::AudioRing ring;
    // 200 blocks of 480 frames fill the 96000 exactly, so only the extra block after the loop is
    // refused.
    for (int i = 0; i < 200; ++i) produce(ring, 480, 2, 0.0f);
    produce(ring, 480, 2, 0.0f);  // dropped
    ASSERT_TRUE(ring.overflow.load());
    ring.drain();
    EXPECT_EQ(ring.filledFrames(), 0u);
    EXPECT_EQ(ring.freeFrames(), 96000u);
    EXPECT_FALSE(ring.overflow.load());
    EXPECT_EQ(ring.droppedFrames.load(), 480u);  // the count is never reset
}

TEST(AudioRing, TakeOverflowReportsOnce) {
    tidewarden::audio::AudioRing ring;
    ring.writeIndex.store(96000);
    produce(ring, 10, 2, 0.0f);
    // Asking also clears the flag, so one overflow yields true once and then false.
    EXPECT_TRUE(ring.takeOverflow());
    EXPECT_FALSE(ring.takeOverflow());
}

TEST(AudioRing, FramesWrapAfterTheLastSlot) {
    tidewarden::audio::AudioRing ring;
    // Moving both indexes together keeps the ring empty while placing the next frame in the last
    // slot. The three frames then land in slots 95999, 0 and 1.
    ring.writeIndex.store(95999);
    ring.readIndex.store(95999);
    ASSERT_TRUE(produce(ring, 3, 2, 7.0f));
    // Slots are 12 floats apart even though this ring carries two channels, so channel 1 of slot 1
    // is float 12 + 1 and holds 7 + 2 + 0.01.
    EXPECT_EQ(ring.slot(95999), ring.samples.get() + 95999 * 12);
    EXPECT_EQ(ring.slot(96000), ring.samples.get());
    EXPECT_FLOAT_EQ(ring.samples[95999 * 12 + 0], 7.0f);
    EXPECT_FLOAT_EQ(ring.samples[0], 8.0f);
    EXPECT_FLOAT_EQ(ring.samples[12 + 1], 9.01f);

    std::vector<float> out(6, -1.0f);
    // The limit of 1024 frames is far more than `out` can hold; six floats are enough only because
    // exactly three stereo frames are waiting.
    EXPECT_EQ(ring.read(out.data(), 1024, 2), 3u);
    EXPECT_EQ(out, (std::vector<float>{7.0f, 7.01f, 8.0f, 8.01f, 9.0f, 9.01f}));
    EXPECT_EQ(ring.filledFrames(), 0u);
}

TEST(AudioRing, ReadCopiesOnlyTheRingsChannelsInBoundedChunks) {
    for (std::size_t channels : {2u, 12u}) {
        tidewarden::audio::AudioRing ring;
        ring.setFormat(channels, channels == 12 ? 7 : 2);
        // Fill every float of the slots so that a copy of too many floats would show.
        for (std::size_t i = 0; i < 3000 * 12; ++i) ring.samples[i] = -5.0f;
        ASSERT_TRUE(produce(ring, 3000, channels, 0.0f));
        // The one float beyond 1024 frames is a guard: it must still be 99 after a full-sized
        // read.
        std::vector<float> out(1024 * channels + 1, 99.0f);
        EXPECT_EQ(ring.read(out.data(), 1024, channels), 1024u);
        EXPECT_EQ(out.back(), 99.0f) << "wrote past 1024 frames";
        // The output is packed by channel count, not by the 12-float slots. With 12 channels,
        // out[11] is the last channel of frame 0, 0.11, and frame 1023 starts at out[12 * 1023].
        EXPECT_FLOAT_EQ(out[channels - 1], static_cast<float>(channels - 1) / 100.0f);
        EXPECT_FLOAT_EQ(out[channels * 1023], 1023.0f);
        EXPECT_EQ(ring.readIndex.load(), 1024u);
        EXPECT_EQ(ring.read(out.data(), 1024, channels), 1024u);
        // Two full reads took 2048 of the 3000 frames, which leaves 952, then nothing.
        EXPECT_EQ(ring.read(out.data(), 1024, channels), 952u);
        EXPECT_EQ(ring.read(out.data(), 1024, channels), 0u);
    }
}

TEST(AudioRing, FormatGenerationAdvancesOnlyOnChange) {
    tidewarden::audio::AudioRing ring;
    // A new ring is already stereo with layout 2, so this sets what is there and must not advance
    // the generation.
    EXPECT_FALSE(ring.setFormat(2, 2));
    EXPECT_EQ(ring.formatGeneration.load(), 0u);
    EXPECT_TRUE(ring.setFormat(12, 7));
    EXPECT_EQ(ring.formatGeneration.load(), 1u);
    EXPECT_FALSE(ring.setFormat(12, 7));
    EXPECT_EQ(ring.formatGeneration.load(), 1u);
    EXPECT_TRUE(ring.setFormat(10, 6));  // same count, other layout
    EXPECT_TRUE(ring.setFormat(10, 5));
    EXPECT_EQ(ring.formatGeneration.load(), 3u);
    EXPECT_EQ(ring.channels.load(), 10u);
    EXPECT_EQ(ring.layout.load(), 5u);
}

// The rate travels in the same format: a new layout and a new rate set together are one change,
// and a rate that is no rate keeps the last good one.
TEST(AudioRing, RateIsPartOfTheFormat) {
    tidewarden::audio::AudioRing ring;
    EXPECT_EQ(ring.sampleRate.load(), 48000.0);
    EXPECT_TRUE(ring.setFormat(6, 3, 44100.0));
    EXPECT_EQ(ring.formatGeneration.load(), 1u);
    // Setting the rate already in force is no change; the generation reaches 2 only through the
    // 96000 that follows.
    EXPECT_FALSE(ring.setSampleRate(44100.0));
    EXPECT_TRUE(ring.setSampleRate(96000.0));
    EXPECT_EQ(ring.formatGeneration.load(), 2u);
    EXPECT_EQ(ring.channels.load(), 6u);
    EXPECT_TRUE(ring.setFormat(2, 2));  // channels and layout alone keep the rate
    EXPECT_EQ(ring.sampleRate.load(), 96000.0);
    // Besides being refused, none of these may advance the generation: it ends at 3, from the two
    // setFormat calls and the one accepted rate.
    for (const double bad : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(ring.setSampleRate(bad)) << bad;
        EXPECT_EQ(ring.sampleRate.load(), 96000.0);
    }
    EXPECT_EQ(ring.formatGeneration.load(), 3u);
}

TEST(AudioRing, SkipDiscardsOnlyWhatWasWritten) {
    tidewarden::audio::AudioRing ring;
    ASSERT_TRUE(produce(ring, 300, 2, 0.0f));
    EXPECT_EQ(ring.skip(100), 100u);
    std::vector<float> out(2);
    ASSERT_EQ(ring.read(out.data(), 1, 2), 1u);
    EXPECT_EQ(out[0], 100.0f) << "the frame after the skipped ones comes next";
    // 300 frames less 100 skipped and 1 read leaves 199, so a larger request is cut to that and
    // the read index cannot pass the write index.
    EXPECT_EQ(ring.skip(1000), 199u);
    EXPECT_EQ(ring.filledFrames(), 0u);
    EXPECT_EQ(ring.skip(10), 0u);
}

TEST(AudioRing, EachPublicationIsStampedWithItsCountAndTime) {
    tidewarden::audio::AudioRing ring;
    EXPECT_FALSE(ring.lastStamp()) << "nothing published yet";
    // The bounds below hold only if this reads the same clock, in the same unit, as the ring's own
    // stamps.
    const auto ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // The second pass shows that the stamp carries the running total, 256 + 64 = 320, not the size
    // of the latest block.
    for (const std::size_t block : {256u, 64u}) {
        const auto before = ns();
        ASSERT_TRUE(produce(ring, block, 2, 0.0f));
        const auto after = ns();
        const auto stamp = ring.lastStamp();
        ASSERT_TRUE(stamp);
        EXPECT_EQ(stamp->count, ring.writeIndex.load());
        EXPECT_GE(stamp->ns, before);
        EXPECT_LE(stamp->ns, after);
    }
}
