/*
 * Drives VariableResampler with interleaved sine waves and judges the output by its length, pitch,
 * smoothness and level. The run helper feeds a whole signal through process() block by block,
 * moving the input on by the frames each call reports as used, and the tests measure what it
 * collected. The resampler keeps filter state between calls, so blocks must go in order through
 * one object, and the last frames come out only when process() is told that the input has ended.
 */
#include "audio/VariableResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using tidewarden::audio::VariableResampler;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kBlock = 480;

// Every channel carries the same wave at 48000 Hz with amplitude 0.5, so measuring channel 0 is
// enough.
std::vector<float> sine(double hz, std::size_t frames, std::size_t channels) {
    std::vector<float> s(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            s[f * channels + c] = 0.5f * static_cast<float>(std::sin(2 * kPi * hz * static_cast<double>(f) / 48000.0));
    return s;
}

// Runs all of `in` through r in 480-frame blocks at speed(block); the output and the input used.
struct Run {
    // Interleaved samples, whereas used counts frames.
    std::vector<float> out;
    std::size_t used = 0;
};
template <typename Speed>
Run run(tidewarden::audio::VariableResampler& r, const std::vector<float>& in, Speed speed) {
    const std::size_t ch = r.channels();
    const std::size_t frames = in.size() / ch;
    Run result;
    // Slower speeds make more output than input: 480 / 0.999 is about 480.5 frames. The 8 spare
    // frames leave room for that.
    std::vector<float> block((kBlock + 8) * ch);
    for (std::size_t b = 0; result.used < frames; ++b) {
        const std::size_t take = std::min(kBlock, frames - result.used);
        const auto step = r.process(in.data() + result.used * ch, take, block.data(), kBlock + 8, speed(b), false);
        // A call that neither takes nor makes anything would repeat forever, as the loop ends only
        // when used reaches frames.
        if (step.used == 0 && step.produced == 0) break;
        result.used += step.used;
        result.out.insert(result.out.end(), block.begin(),
                          block.begin() + static_cast<std::ptrdiff_t>(step.produced * ch));
    }
    return result;
}

// Rising zero crossings of channel 0 per second, over whole periods.
double pitch(const std::vector<float>& s, std::size_t channels, double rate) {
    std::vector<double> crossings;
    for (std::size_t f = 1; f < s.size() / channels; ++f) {
        const float a = s[(f - 1) * channels], b = s[f * channels];
        // The crossing is placed between two samples by a straight line. With a = -0.1 and b = 0.3
        // it lies 0.25 of a frame after f - 1, which gives the pitch far finer resolution than
        // whole frames.
        if (a < 0 && b >= 0) crossings.push_back(static_cast<double>(f - 1) + a / (a - b));
    }
    // One crossing encloses no period, and the division below would be by zero.
    if (crossings.size() < 2) return 0;
    // N crossings enclose N - 1 periods. Crossings at 10, 58 and 106 give 2 / 96 * 48000 = 1000
    // Hz.
    return static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front()) * rate;
}

}  // namespace

TEST(VariableResampler, SpeedSetsHowMuchInputEachOutputFrameTakes) {
    struct Case {
        double speed;
        std::size_t channels;
        tidewarden::audio::VariableResampler::Quality quality;
    };
    const Case cases[] = {
        {1.0, 2, tidewarden::audio::VariableResampler::Quality::sinc},
        {1.001, 2, tidewarden::audio::VariableResampler::Quality::sinc},
        {0.999, 12, tidewarden::audio::VariableResampler::Quality::sinc},
        {1.001, 1, tidewarden::audio::VariableResampler::Quality::linear},
        {0.999, 1, tidewarden::audio::VariableResampler::Quality::linear},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        tidewarden::audio::VariableResampler r(c.channels, c.quality);
        ASSERT_TRUE(r.valid());
        const auto in = sine(1000, 96000, c.channels);
        const auto result = run(r, in, [&](std::size_t) { return c.speed; });
        const double produced = static_cast<double>(result.out.size() / c.channels);
        // All input was taken; what it made is input / speed, short of what the filter holds back.
        EXPECT_EQ(result.used, 96000u);
        // At 0.999 the target is about 96096 frames. A resampler that ignored the speed would make
        // at most 96000 and miss by more than the 80 allowed for the filter's delay.
        EXPECT_NEAR(produced, 96000 / c.speed, 80);
        // Played at the same rate, a faster speed raises the pitch by the same fraction.
        EXPECT_NEAR(pitch(result.out, c.channels, 48000), 1000 * c.speed, 0.05);
    }
}

TEST(VariableResampler, ChangingTheSpeedEveryBlockDoesNotClick) {
    // A 440 Hz sine whose speed jumps between the limits every block: the output's largest step
    // between neighbouring samples stays that of the sine itself, and its level stays.
    tidewarden::audio::VariableResampler r(2, tidewarden::audio::VariableResampler::Quality::sinc);
    const auto in = sine(440, 48000 * 4, 2);
    const auto result = run(r, in, [](std::size_t block) { return block % 2 ? 1.001 : 0.999; });
    // The steepest slope of a sine is its amplitude times its phase step, here about 0.0288 per
    // sample. The 1% margin below covers the 0.1% rise in pitch at speed 1.001.
    const double sineStep = 0.5 * 2 * kPi * 440 / 48000;
    double worstStep = 0, peak = 0;
    for (std::size_t f = 4800; f + 1 < result.out.size() / 2; ++f) {  // after the filter's onset
        worstStep = std::max(worstStep, static_cast<double>(std::abs(result.out[(f + 1) * 2] - result.out[f * 2])));
        peak = std::max(peak, static_cast<double>(std::abs(result.out[f * 2])));
    }
    EXPECT_LT(worstStep, sineStep * 1.01);
    EXPECT_NEAR(peak, 0.5, 0.005);
}

// The first call takes all 4800 frames but returns fewer, since the filter still waits for later
// input. A call with no input and the end flag set brings out the rest, written right after the
// first part, so the total comes within 2 frames of the input. A second end call must give
// nothing, or a caller draining in a loop would never finish.
TEST(VariableResampler, EndOfInputFlushesWhatTheFilterHolds) {
    tidewarden::audio::VariableResampler r(2, tidewarden::audio::VariableResampler::Quality::sinc);
    const auto in = sine(440, 4800, 2);
    std::vector<float> out(6000 * 2);
    const auto first = r.process(in.data(), 4800, out.data(), 6000, 1.0, false);
    EXPECT_EQ(first.used, 4800u);
    EXPECT_LT(first.produced, 4800u);
    const auto rest = r.process(in.data(), 0, out.data() + first.produced * 2, 6000 - first.produced, 1.0, true);
    EXPECT_NEAR(static_cast<double>(first.produced + rest.produced), 4800, 2);
    EXPECT_EQ(r.process(in.data(), 0, out.data(), 6000, 1.0, true).produced, 0u);
}

// An object built with 0 or 65 channels reports itself invalid, and process() on it must take and
// make nothing. A bad speed is refused per call on a valid object. NaN needs its own case because
// it compares false with everything, so a test for speed <= 0 would let it through.
TEST(VariableResampler, RefusedShapesProduceNothing) {
    for (std::size_t channels : {std::size_t{0}, std::size_t{65}}) {
        tidewarden::audio::VariableResampler r(channels, tidewarden::audio::VariableResampler::Quality::sinc);
        EXPECT_FALSE(r.valid());
        float in[4] = {}, out[4] = {};
        const auto step = r.process(in, 1, out, 1, 1.0, false);
        EXPECT_EQ(step.used, 0u);
        EXPECT_EQ(step.produced, 0u);
    }
    tidewarden::audio::VariableResampler r(1, tidewarden::audio::VariableResampler::Quality::sinc);
    float in[4] = {}, out[4] = {};
    for (double speed : {0.0, -1.0, std::nan("")}) EXPECT_EQ(r.process(in, 4, out, 4, speed, false).used, 0u);
}
