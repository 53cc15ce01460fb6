/*
 * The tests compare what the audio sources render with values worked out by hand, and check the
 * table from channel count to layout code. WAV and tone sources are driven directly: the test
 * passes an array of channel pointers and a frame count, and the samples are there when render()
 * returns. Only the last test puts a source behind a PacedProducer, which runs it on a thread of
 * its own until stop().
 */
#include "cli/Sources.h"

#include "audio/AudioRing.h"
#include "cli/PacedProducer.h"
#include "tests/support/ThreadNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

using namespace tidewarden::cli;

TEST(Sources, LayoutForEachChannelCount) {
    struct Case {
        std::size_t channels;
        bool sevenOneTwo;
        std::optional<std::uint8_t> code;
    };
    // Ten channels appear twice because the count alone does not settle the layout: the flag picks
    // code 6 over 5. Counts without a layout, zero among them, must give nullopt.
    const Case cases[] = {{1, false, 2},
                          {2, false, 2},
                          {6, false, 3},
                          {8, false, 4},
                          {10, false, 5},
                          {10, true, 6},
                          {12, false, 7},
                          {3, false, std::nullopt},
                          {4, false, std::nullopt},
                          {0, false, std::nullopt},
                          {16, false, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(layoutForChannels(c.channels, c.sevenOneTwo), c.code) << c.channels;
}

TEST(Sources, MonoWavPlaysOnBothSidesAndLoops) {
    tidewarden::audio::WavData wav;
    wav.sampleRate = 48000;
    wav.channels = 1;
    wav.bitsPerSample = 16;
    wav.samples = {0.1f, 0.2f, 0.3f};
    WavSource source(wav, 2);
    EXPECT_EQ(source.channels(), 2u);
    float l[7], r[7];
    float* planar[2] = {l, r};
    // Seven frames from a three-sample file cross the loop point twice within one call: frame 6 is
    // sample 6 % 3 = 0 again. The comparison is exact, so the samples must come through unscaled.
    source.render(planar, 7);
    const float expected[7] = {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.1f};
    for (int j = 0; j < 7; ++j) {
        EXPECT_EQ(l[j], expected[j]);
        EXPECT_EQ(r[j], expected[j]);
    }
}

TEST(Sources, ToneIsMinus12DbfsWithChannelCAtHzTimesCPlusOne) {
    ToneSource tone(1000.0, 48000.0, 2, 2);
    std::vector<float> a(480), b(480);
    float* planar[2] = {a.data(), b.data()};
    tone.render(planar, 480);
    // The level is that of the sine's peak, not its RMS: 10^(-0.6) is about 0.251.
    const double amplitude = std::pow(10.0, -12.0 / 20.0);
    for (int j = 0; j < 480; ++j) {
        EXPECT_NEAR(a[static_cast<size_t>(j)], amplitude * std::sin(2 * M_PI * 1000.0 * j / 48000.0), 1e-6);
        EXPECT_NEAR(b[static_cast<size_t>(j)], amplitude * std::sin(2 * M_PI * 2000.0 * j / 48000.0), 1e-6);
    }
    tone.render(planar, 480);  // continues where the first block ended
    EXPECT_NEAR(a[0], amplitude * std::sin(2 * M_PI * 1000.0 * 480 / 48000.0), 1e-6);
}

// The thread that paces a source into the ring is named for `top -H` and profilers, and ends with
// the producer.
TEST(Sources, ThePacingThreadIsNamedAndEndsWithTheProducer) {
    // Declared before the producer, so it is destroyed after the producer that was given a
    // reference to it.
    auto ring = std::make_unique<tidewarden::audio::AudioRing>();
    tidewarden::cli::PacedProducer producer(*ring, std::make_unique<tidewarden::cli::ToneSource>(440.0, 48000.0, 2, 2));
    producer.start();
    // The thread names itself first thing; wait for it rather than for a time.
    while (producer.blocksOffered() == 0) std::this_thread::yield();
    EXPECT_EQ(tidewarden::test::threadNames().count("tw-tone"), 1u);
    producer.stop();
    // Checked without waiting, so the thread must be gone by the time stop() returns.
    EXPECT_EQ(tidewarden::test::threadNames().count("tw-tone"), 0u);
}
