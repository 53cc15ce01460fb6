/*
 * Checks how audio enters the ring that AudioRing holds and how peakAbs measures a level. Each
 * ring test builds its own AudioRing, sets indices or samples directly, pushes frames with
 * pushPlanar or pushSilence, then reads the result back through slot() and the counters. Frame
 * indices keep counting past 96000 while slot() maps them into 96000 slots of 12 floats. The
 * signal helpers mix in NaN and infinities, because the writer must store those as zero and the
 * peak must ignore them.
 */
#include "audio/Peak.h"
#include "audio/RingWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using tidewarden::audio::AudioRing;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Planar test signal: channel c, frame j = c + j / 1024, with non-finite values sprinkled in.
std::vector<std::vector<float>> planar(std::size_t channels, std::size_t n) {
    std::vector<std::vector<float>> p(channels, std::vector<float>(n));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t j = 0; j < n; ++j) p[c][j] = static_cast<float>(c) + static_cast<float>(j) / 1024.0f;
    // Channel c gets its first bad value at frame c % 5 and then one every 7 frames. Channel 1 has
    // +inf at frame 1, -inf at frame 8 and NaN at frame 15, so the kinds land at differing
    // positions across channels.
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t j = c % 5; j < n; j += 7) p[c][j] = (j % 3 == 0) ? kNaN : (j % 3 == 1 ? kInf : -kInf);
    return p;
}

// NaN never compares equal, even to itself, so the comparison needs this zero in place of the raw
// input.
float expected(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

TEST(RingWriter, WritesEveryChannelAndFrameSanitizedAcrossTheWrap) {
    for (std::size_t channels : {1u, 2u, 3u, 6u, 8u, 10u, 12u}) {
        for (std::size_t n : {1u, 3u, 4u, 5u, 17u, 512u}) {
            for (std::uint64_t start :
                 {std::uint64_t{0}, std::uint64_t{95999}, std::uint64_t{96000 - 2}, std::uint64_t{3 * 96000 + 10}}) {
                tidewarden::audio::AudioRing ring;
                // The signal is never negative, so a float still at -7 was not written.
                for (std::size_t i = 0; i < 96000 * 12; ++i) ring.samples[i] = -7.0f;
                // Equal indices make the ring empty at any start, so each n fits. Start 95999 with
                // n = 3 fills slots 95999, 0 and 1.
                ring.writeIndex.store(start);
                ring.readIndex.store(start);
                const auto src = planar(channels, n);
                std::vector<const float*> ptrs;
                for (const auto& ch : src) ptrs.push_back(ch.data());
                ASSERT_TRUE(tidewarden::audio::pushPlanar(ring, ptrs.data(), channels, n));
                ASSERT_EQ(ring.writeIndex.load(), start + n);
                for (std::size_t j = 0; j < n; ++j) {
                    const float* slot = ring.slot(start + j);
                    for (std::size_t c = 0; c < channels; ++c)
                        ASSERT_EQ(slot[c], expected(src[c][j]))
                            << channels << " ch, n " << n << ", start " << start << ", frame " << j << ", ch " << c;
                    for (std::size_t c = channels; c < 12; ++c)
                        ASSERT_EQ(slot[c], -7.0f) << "float beyond the channel count written";
                }
                // Neighbouring slots untouched.
                EXPECT_EQ(ring.slot(start + n)[0], -7.0f);
                // One lap less one frame ahead is the slot just before start.
                EXPECT_EQ(ring.slot(start + 96000 - 1)[0], -7.0f);
            }
        }
    }
}

// With 95997 frames waiting, 3 slots are free. Both 4-frame pushes are refused whole and add 4 + 4
// = 8 dropped frames without moving writeIndex. The 3-frame push then fits exactly, so no slot is
// held back to tell full from empty.
TEST(RingWriter, DropsWholeBlocksThatDoNotFit) {
    tidewarden::audio::AudioRing ring;
    ring.writeIndex.store(96000 - 3);
    const float one[4] = {1, 2, 3, 4};
    const float* ptrs[2] = {one, one};
    EXPECT_FALSE(tidewarden::audio::pushPlanar(ring, ptrs, 2, 4));
    EXPECT_FALSE(tidewarden::audio::pushSilence(ring, 2, 4));
    EXPECT_EQ(ring.writeIndex.load(), 96000u - 3u);
    EXPECT_EQ(ring.droppedFrames.load(), 8u);
    EXPECT_TRUE(ring.overflow.load());
    EXPECT_TRUE(tidewarden::audio::pushPlanar(ring, ptrs, 2, 3));
}

TEST(RingWriter, SilenceZeroesOnlyTheRingsChannels) {
    tidewarden::audio::AudioRing ring;
    for (std::size_t i = 0; i < 100 * 12; ++i) ring.samples[i] = 5.0f;
    ASSERT_TRUE(tidewarden::audio::pushSilence(ring, 6, 100));
    for (std::uint64_t f = 0; f < 100; ++f) {
        for (int c = 0; c < 6; ++c) ASSERT_EQ(ring.slot(f)[c], 0.0f);
        ASSERT_EQ(ring.slot(f)[6], 5.0f);
    }
}

TEST(Peak, LargestAbsoluteFiniteValue) {
    struct Case {
        std::vector<float> x;
        float peak;
    };
    const Case cases[] = {
        {{}, 0.0f},
        {{0.5f}, 0.5f},
        {{-0.9f, 0.1f, 0.2f, 0.3f, 0.4f}, 0.9f},
        {{0.1f, kNaN, 0.2f, 0.3f, kNaN, 0.25f, -0.05f}, 0.3f},
        {{kNaN, kNaN, kNaN, kNaN, kNaN}, 0.0f},
        {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, -0.8f, 0.75f}, 0.8f},
        {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.5f}, 1.5f},  // in the scalar tail
        // One infinity in a block must not read as a level for good, in the vector part or the tail.
        {{0.1f, kInf, 0.2f, -kInf, 0.3f, 0.25f, -0.05f, 0.0f}, 0.3f},
        {{0.1f, 0.2f, 0.3f, 0.4f, kInf, -kInf}, 0.4f},
        {{kInf, -kInf, kNaN, kInf, kInf}, 0.0f},
        {{std::numeric_limits<float>::max(), 0.5f}, std::numeric_limits<float>::max()},  // finite stays
    };
    // Exact equality works because the peak is the magnitude of one of the inputs, not a computed
    // value.
    for (const auto& c : cases) EXPECT_EQ(tidewarden::audio::peakAbs(c.x.data(), c.x.size()), c.peak);
}
