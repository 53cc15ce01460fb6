/*
 * Checks the multichannel resampler in three ways: against reference values computed here from the
 * filter formula or an ideal tone, against frame counts derived from the rate ratio, and bit for
 * bit against another run of the resampler itself. Signals are interleaved floats made by a seeded
 * generator or a formula, and a helper feeds them in a chosen cycle of chunk sizes while
 * collecting the output. No step flushes the resampler, so at unequal rates the expected counts
 * leave out the last input frames, which are still waiting for their right-hand neighbours.
 */
#include "audio/MultichannelResampler.h"

#include "tests/audio/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

using tidewarden::audio::MultichannelResampler;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved samples, frames * channels of them. The same seed gives the same signal within a
// run, and tests compare outputs only with each other, so the exact values don't matter.
std::vector<float> noise(std::size_t frames, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(frames * static_cast<std::size_t>(channels));
    for (auto& x : v) x = dist(rng);
    return v;
}

// Feeds `input` in chunks taken in turn from `chunks` (cycling), returns everything produced.
std::vector<float> run(tidewarden::audio::MultichannelResampler& r, const std::vector<float>& input,
                       const std::vector<std::size_t>& chunks) {
    // The sample count must be a multiple of the channel count: the division below drops a partial
    // frame.
    const std::size_t ch = static_cast<std::size_t>(r.channels);
    const std::size_t frames = input.size() / ch;
    std::vector<float> out;
    std::size_t done = 0;
    for (std::size_t i = 0; done < frames; ++i) {
        // The last chunk is cut to what is left. `chunks` must not be empty and needs a non-zero
        // entry, or the loop would not end.
        const std::size_t n = std::min(chunks[i % chunks.size()], frames - done);
        r.process(input.data() + done * ch, n, out);
        done += n;
    }
    return out;
}

// The lower bound of 1 means each step of a run moves forward; `maxChunk` must be at least 1.
std::vector<std::size_t> randomChunks(unsigned seed, std::size_t maxChunk) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> dist(1, maxChunk);
    std::vector<std::size_t> v(97);
    for (auto& x : v) x = dist(rng);
    return v;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Compares bytes because == on floats would reject equal NaNs and accept -0.0 for 0.0. The
    // size test comes first so that memcmp stays inside both buffers.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(MultichannelResampler, EqualRatesPassSamplesThroughBitForBit) {
    std::vector<float> input = noise(3000, 2, 1);
    // Values that filter arithmetic would not hand back unchanged: they fill the first two stereo
    // frames, so even a multiplication and sum with neighbours would show.
    input[0] = std::numeric_limits<float>::quiet_NaN();
    input[1] = -0.0f;
    input[2] = std::numeric_limits<float>::denorm_min();
    input[3] = -std::numeric_limits<float>::infinity();
    // The second rate is off by about 8e-12 of itself and still counts as equal; the 48000.000002
    // below is off by about 4e-11 and must not.
    for (const double inRate : {48000.0, 48000.0000004}) {
        tidewarden::audio::MultichannelResampler r(inRate, 48000.0, 2);
        EXPECT_TRUE(r.passthrough);
        EXPECT_TRUE(r.coefficients().empty());
        for (const auto& chunks : {std::vector<std::size_t>{1}, {7}, {480}, {1024}, {3000}}) {
            r.reset();
            EXPECT_TRUE(sameBits(run(r, input, chunks), input)) << inRate << " Hz, chunk " << chunks[0];
        }
    }
    EXPECT_FALSE(tidewarden::audio::MultichannelResampler(48000.000002, 48000.0, 2).passthrough);
}

// The table against an independent evaluation: Bessel function from the standard library,
// windowed sinc with the cutoff at 0.94 of the lower Nyquist frequency, unit DC gain per phase.
TEST(MultichannelResampler, CoefficientsAreNormalisedKaiserWindowedSinc) {
    for (const double inRate : {44100.0, 88200.0, 96000.0, 22050.0}) {
        tidewarden::audio::MultichannelResampler r(inRate, 48000.0, 2);
        const auto& table = r.coefficients();
        // Phases run from 0 to 256 inclusive, 64 taps each. Row 256 is one whole input frame on,
        // so it repeats row 0 moved by one tap. The assertion has to stop the test, since the
        // loops below index the table up to its last entry.
        ASSERT_EQ(table.size(), 257u * 64u);
        // Cutoff as a fraction of the input's Nyquist frequency: 0.94 for 44100 Hz, but 0.5 * 0.94
        // = 0.47 for 96000 Hz, where the output rate is the lower one.
        const double c = std::min(48000.0 / inRate, 1.0) * 0.94;
        double worst = 0.0;
        for (int p = 0; p <= 256; ++p) {
            double ref[64];
            double sum = 0.0;
            double tableSum = 0.0;
            for (int k = 0; k < 64; ++k) {
                // Distance in input frames from the output time to tap k. At phase 0 tap 31 is the
                // centre; at phase 128 the centre lies midway between taps 31 and 32 (t = -0.5 and
                // 0.5).
                const double t = (k - 31) - p / 256.0;
                const double x = t / 32.0;
                const double sinc = t == 0.0 ? 1.0 : std::sin(kPi * c * t) / (kPi * c * t);
                // Only tap 63 of phase 0 and tap 0 of phase 256 reach the window's edge. They
                // count as zero, where the Bessel formula would give 1 / I0(8.6).
                const double w = std::abs(x) >= 1.0 ? 0.0
                                                    : std::cyl_bessel_i(0.0, 8.6 * std::sqrt(1.0 - x * x)) /
                                                          std::cyl_bessel_i(0.0, 8.6);
                ref[k] = sinc * c * w;
                sum += ref[k];
                tableSum += table[p * 64 + k];
            }
            // Dividing by the row's sum gives each phase unit gain for a constant input; without
            // it the gain would vary slightly with the phase.
            for (int k = 0; k < 64; ++k) worst = std::max(worst, std::abs(table[p * 64 + k] - ref[k] / sum));
            EXPECT_NEAR(tableSum, 1.0, 1e-6) << "phase " << p;
        }
        EXPECT_LT(worst, 1e-7) << inRate;
    }
}

// Output frame m is the input's value at time m * ratio: a low tone comes out as the same tone
// sampled at the output rate, with no delay.
TEST(MultichannelResampler, OutputIsTheInputSampledAtTheOutputTimes) {
    for (const double inRate : {44100.0, 88200.0, 96000.0, 32000.0}) {
        const double f = 1000.0;
        std::vector<float> input(static_cast<std::size_t>(inRate / 2) * 2);
        for (std::size_t j = 0; j < input.size() / 2; ++j) {
            // The channels differ in amplitude and phase, so swapped or mixed channels fail as
            // well as a wrong time.
            input[2 * j] = static_cast<float>(0.5 * std::sin(2 * kPi * f * j / inRate));
            input[2 * j + 1] = static_cast<float>(0.25 * std::cos(2 * kPi * f * j / inRate));
        }
        tidewarden::audio::MultichannelResampler r(inRate, 48000.0, 2);
        const auto out = run(r, input, {480});
        double worst = 0.0;
        // The first frames are skipped because their filter reaches back before the input begins.
        // At 44100 Hz frame 40 is centred on 36.75, so its first tap is input frame 36 - 31 = 5.
        for (std::size_t m = 40; m < out.size() / 2; ++m) {
            worst = std::max(worst, std::abs(out[2 * m] - 0.5 * std::sin(2 * kPi * f * m / 48000.0)));
            worst = std::max(worst, std::abs(out[2 * m + 1] - 0.25 * std::cos(2 * kPi * f * m / 48000.0)));
        }
        EXPECT_LT(worst, 5e-5) << inRate;  // a one-frame shift would be about 0.065
    }
}

TEST(MultichannelResampler, ConvertsFortyFourOneToFortyEightWithThirtyFourFramesHeldBack) {
    const std::vector<float> ones(44100 * 2, 1.0f);
    tidewarden::audio::MultichannelResampler whole(44100.0, 48000.0, 2);
    EXPECT_DOUBLE_EQ(whole.ratio, 0.91875);
    const auto reference = run(whole, ones, {44100});
    // ceil((44100 - 32) / 0.91875) = 47966, which is 34 short of the 48000 frames that one second
    // would make.
    ASSERT_EQ(reference.size(), 47966u * 2);
    // Frame 34 is centred on 31.24, so its first tap is input frame 0: the first output whose
    // whole filter lies on ones. Frame 33 still reaches one frame before the input.
    for (std::size_t m = 34; m < 47966; ++m) {
        ASSERT_NEAR(reference[2 * m], 1.0f, 1e-6f) << m;
        ASSERT_NEAR(reference[2 * m + 1], 1.0f, 1e-6f) << m;
    }
    for (const auto& chunks : {std::vector<std::size_t>{1}, {7}, {480}, {1024}, randomChunks(3, 2000)}) {
        tidewarden::audio::MultichannelResampler r(44100.0, 48000.0, 2);
        EXPECT_TRUE(sameBits(run(r, ones, chunks), reference)) << "chunk " << chunks[0];
        EXPECT_EQ(r.producedFrames(), 47966u);
    }
}

// Output frame 0 needs input frames up to its centre + 32: nothing comes out of 32 frames; the
// 33rd releases every frame whose centre lies before the second input frame.
TEST(MultichannelResampler, FirstFramesWaitForThirtyThreeInputFrames) {
    struct Case {
        double inRate;
        std::size_t framesFrom33;
    };
    // At 44100 Hz the centres are 0, 0.919 and 1.84, so two lie before input frame 1; at 22050 Hz
    // they are 0, 0.459, 0.919 and 1.38, so three do.
    for (const Case c : {Case{44100.0, 2}, Case{96000.0, 1}, Case{88200.0, 1}, Case{22050.0, 3}}) {
        tidewarden::audio::MultichannelResampler r(c.inRate, 48000.0, 2);
        std::vector<float> out;
        const auto input = noise(33, 2, 4);
        r.process(input.data(), 32, out);
        EXPECT_TRUE(out.empty()) << c.inRate;
        // Sample 64 is the start of frame 32 in stereo.
        r.process(input.data() + 64, 1, out);
        EXPECT_EQ(out.size(), c.framesFrom33 * 2) << c.inRate;
    }
}

// Over a long run in arbitrary chunks the output count follows the rate ratio exactly: after N
// input frames, ceil((N - 32) / ratio) frames have come out, whatever the chunking, and history
// stays bounded.
TEST(MultichannelResampler, LongRunsFollowTheRateRatioWithoutDrift) {
    for (const double inRate : {44100.0, 88200.0, 96000.0, 22050.0, 8000.0, 192000.0, 47999.5}) {
        tidewarden::audio::MultichannelResampler r(inRate, 48000.0, 2);
        const auto chunks = randomChunks(static_cast<unsigned>(inRate), 1500);
        // Each chunk is read from the start of this one block, as only the counts matter here. Its
        // 1500 frames must be no fewer than the largest chunk drawn above.
        const auto block = noise(1500, 2, 5);
        const std::size_t total = static_cast<std::size_t>(inRate * 60);  // one minute
        std::vector<float> out;
        std::size_t fed = 0;
        std::size_t produced = 0;
        for (std::size_t i = 0; fed < total; ++i) {
            const std::size_t n = std::min(chunks[i % chunks.size()], total - fed);
            // Emptied for each call, so that the size checked below is what this call alone
            // produced.
            out.clear();
            r.process(block.data(), n, out);
            fed += n;
            ASSERT_LE(out.size(), r.maxOutputFrames(n) * 2);
            // With 64 taps, 64 frames from the start of the next filter position would already be
            // enough for another output, so at most 63 can remain.
            ASSERT_LE(r.historyFrames(), 63u);
            produced += out.size() / 2;
        }
        EXPECT_EQ(r.producedFrames(), produced);
        // The tolerance covers rounding up to a whole frame and doesn't grow with the length: one
        // frame in about 2.88 million, so even a tiny error in the step would add up and show.
        EXPECT_NEAR(static_cast<double>(produced), (static_cast<double>(total) - 32.0) / r.ratio, 1.0) << inRate;
    }
}

TEST(MultichannelResampler, ChunkingNeverChangesTheOutput) {
    for (const double inRate : {44100.0, 96000.0}) {
        for (const int channels : {1, 2, 6, 8, 12}) {
            const auto input = noise(5000, channels, 6);
            tidewarden::audio::MultichannelResampler once(inRate, 48000.0, channels);
            const auto reference = run(once, input, {5000});
            // Two empty outputs would compare equal and prove nothing.
            ASSERT_GT(reference.size(), 0u);
            for (const auto& chunks : {std::vector<std::size_t>{1}, {7}, {480}, {1024}, randomChunks(7, 1300)}) {
                tidewarden::audio::MultichannelResampler r(inRate, 48000.0, channels);
                EXPECT_TRUE(sameBits(run(r, input, chunks), reference))
                    << inRate << " Hz, " << channels << " ch, chunk " << chunks[0];
            }
        }
    }
}

TEST(MultichannelResampler, VectorKernelsMatchThePlainLoopBitForBit) {
    for (const double inRate : {44100.0, 88200.0, 96000.0}) {
        for (const int channels : {1, 2, 3, 6, 8, 9, 10, 11, 12}) {
            const auto input = noise(20000, channels, 8);
            for (const auto& chunks : {std::vector<std::size_t>{1024}, randomChunks(9, 700)}) {
                tidewarden::audio::MultichannelResampler fast(inRate, 48000.0, channels);
                tidewarden::audio::MultichannelResampler plain(inRate, 48000.0, channels);
                // Both instances have the same rates, channels and chunks, so the kernel is the
                // only difference. Bit equality also demands the same rounding: summing in another
                // order would usually change the last bits.
                plain.setPlainKernelOnly(true);
                const auto a = run(fast, input, chunks);
                const auto b = run(plain, input, chunks);
                ASSERT_GT(a.size(), 0u);
                EXPECT_TRUE(sameBits(a, b)) << inRate << " Hz, " << channels << " ch";
            }
        }
    }
}

TEST(MultichannelResampler, ResetRestartsTheTimeline) {
    for (const int channels : {2, 6, 12}) {
        // 777 frames leave the resampler between phases: 811 frames are out and the next is
        // centred on 745.106. A reset that kept either the fraction or the old samples would
        // change the output that follows.
        const auto before = noise(777, channels, 10);
        const auto input = noise(4000, channels, 11);
        tidewarden::audio::MultichannelResampler fresh(44100.0, 48000.0, channels);
        const auto reference = run(fresh, input, {480});

        tidewarden::audio::MultichannelResampler r(44100.0, 48000.0, channels);
        run(r, before, {100});
        r.reset();
        EXPECT_EQ(r.producedFrames(), 0u);
        EXPECT_EQ(r.historyStartFrame(), 0);
        // These 31 frames stand before the first input frame as the left half of the first filter
        // position; 33 new ones complete its 64 taps.
        EXPECT_EQ(r.historyFrames(), 31u);
        EXPECT_TRUE(sameBits(run(r, input, {480}), reference)) << channels << " ch";
    }
}

// 96 kHz to 48 kHz: each output frame advances two input frames; a tone above the output Nyquist
// frequency is suppressed, one inside the pass band is kept.
TEST(MultichannelResampler, HalvingTheRateKeepsThePassBandAndRejectsAliases) {
    tidewarden::audio::MultichannelResampler probe(96000.0, 48000.0, 1);
    EXPECT_DOUBLE_EQ(probe.ratio, 2.0);
    struct Case {
        double f;
        double minGain, maxGain;
    };
    // Sampled at 48 kHz, the 30 kHz and 40 kHz tones would fold to 18 kHz and 8 kHz; the cutoff
    // lies at 0.94 * 24000 = 22560 Hz.
    for (const Case c : {Case{10000.0, 0.999, 1.001}, Case{30000.0, 0.0, 1e-3}, Case{40000.0, 0.0, 1e-3}}) {
        std::vector<float> input(96000);
        for (std::size_t j = 0; j < input.size(); ++j)
            input[j] = static_cast<float>(std::sin(2 * kPi * c.f * j / 96000.0));
        tidewarden::audio::MultichannelResampler r(96000.0, 48000.0, 1);
        const auto out = run(r, input, {1024});
        ASSERT_NEAR(static_cast<double>(out.size()), 47984.0, 1.0);
        double power = 0.0;
        for (std::size_t m = 100; m < out.size(); ++m) power += static_cast<double>(out[m]) * out[m];
        // A sine of amplitude A has a mean square of A * A / 2, so this gives A, and the input's
        // amplitude is 1. For the rejected tones it measures whatever is left, at any frequency.
        const double gain = std::sqrt(2.0 * power / static_cast<double>(out.size() - 100));
        EXPECT_GE(gain, c.minGain) << c.f;
        EXPECT_LE(gain, c.maxGain) << c.f;
    }
}

// With more than 64 input frames per output frame the next output frame may begin beyond the
// newest input frame; history must skip ahead instead of trimming past its end.
TEST(MultichannelResampler, VeryHighSourceRatesSkipUnusedInput) {
    tidewarden::audio::MultichannelResampler r(4800000.0, 48000.0, 2);
    const std::vector<float> ones(1024 * 2, 1.0f);
    std::vector<float> out;
    std::size_t fed = 0;
    // After the first two chunks 65 frames are in and output 0 is out. Output 1 is centred on
    // frame 100 and starts at frame 69, which hasn't arrived yet, so frames 65 to 68 must be
    // passed over when they come.
    for (const std::size_t n : {1u, 64u, 1024u, 100u, 1000u, 3u, 1024u, 1024u}) {
        r.process(ones.data(), n, out);
        fed += n;
        EXPECT_LE(r.historyFrames(), 63u);
    }
    EXPECT_NEAR(static_cast<double>(out.size() / 2), (static_cast<double>(fed) - 32.0) / 100.0, 1.0);
    // Starts at the second stereo frame: the first one's filter reaches back before the input, so
    // it does not settle at 1.
    for (std::size_t i = 2; i < out.size(); ++i) EXPECT_NEAR(out[i], 1.0f, 1e-5f) << i;
}

// Once made, the resampler runs on the stream server's 5 ms tick without touching the heap.
TEST(MultichannelResampler, ProcessingAllocatesNothing) {
    for (const double inRate : {48000.0, 44100.0, 96000.0, 22050.0}) {
        for (const int channels : {1, 2, 6, 12}) {
            tidewarden::audio::MultichannelResampler r(inRate, 48000.0, channels);
            const auto input = noise(5000, channels, 12);
            std::vector<float> out;
            // Room for both calls of one round, since the second appends to the first's output.
            // Reserved before the count is read, so that growth of `out` isn't blamed on the
            // resampler; clear() keeps the capacity.
            out.reserve((r.maxOutputFrames(1024) + r.maxOutputFrames(5000)) * static_cast<std::size_t>(channels));
            const long before = tidewarden::test::allocationCount();
            for (int i = 0; i < 50; ++i) {
                out.clear();
                r.process(input.data(), 1024, out);
                r.process(input.data(), 5000, out);
                // Puts a reset inside the counted span too, with processing continuing after it.
                if (i == 25) r.reset();
            }
            EXPECT_EQ(tidewarden::test::allocationCount(), before) << inRate << " Hz, " << channels << " ch";
        }
    }
}
