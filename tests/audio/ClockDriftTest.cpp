// The player's clock-drift control end to end on simulated clocks: the real PlayoutBuffer with its
// controller and resampler, a sender whose clock runs fast or slow against the device's, and the
// delay to the ear read back from the audio itself (tests/audio/DriftSimulation.h). Thirty
// simulated minutes run in about a second with the linear resampler (the level depends on frame
// counts, not on the filter); the band-limited one that plays runs a shorter stretch.

#include "tests/audio/DriftSimulation.h"

#include <gtest/gtest.h>

namespace tidewarden::test {
namespace {

constexpr double kMaxCorrection = audio::DriftController::kMaxCorrection;

TEST(ClockDrift, HoldsTheDelayAtTheTargetForHalfAnHourAgainstFastAndSlowSenders) {
    struct Case {
        const char* name;
        DriftScenario scenario;
    };
    const auto sinc = audio::VariableResampler::Quality::sinc;
    const Case cases[] = {
        {"300 ppm fast", {.ppm = 300, .seconds = 1800}},
        {"300 ppm slow", {.ppm = -300, .seconds = 1800}},
        {"a short latency, 300 ppm slow", {.ppm = -300, .seconds = 600, .targetSeconds = 0.04, .deviceSeconds = 0.01}},
        {"a device slower than the target, 300 ppm slow", {.ppm = -300, .seconds = 600, .deviceSeconds = 0.08}},
        {"stereo, band-limited, 300 ppm fast", {.ppm = 300, .seconds = 120, .channels = 2, .quality = sinc}},
        {"stereo, band-limited, 300 ppm slow", {.ppm = -300, .seconds = 120, .channels = 2, .quality = sinc}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = simulateDrift(c.scenario, 10);
        EXPECT_EQ(t.underruns, 0u);
        EXPECT_EQ(t.overruns, 0u);
        // Nearly every block was located on the ramp, so the delay was really measured.
        EXPECT_GT(static_cast<double>(t.delayReadings), 0.99 * c.scenario.seconds * 100);
        EXPECT_LT(t.worstDelayError, 0.005);
        EXPECT_LT(t.worstLevelError, 0.005);
        EXPECT_LE(t.maxAbsCorrection, kMaxCorrection);
        EXPECT_NEAR(t.learnedDrift * 1e6, c.scenario.ppm, 3.0);
        EXPECT_LT(t.settleSeconds, 60.0);
    }
}

TEST(ClockDrift, BurstsAndJitterNeitherStarveNorSwingTheRatio) {
    struct Case {
        const char* name;
        DriftScenario scenario;
    };
    const Case cases[] = {
        {"bursts of three packets", {.ppm = 300, .seconds = 600, .burstPackets = 3}},
        {"bursts of eight packets at 150 ms", {.ppm = -300, .seconds = 600, .targetSeconds = 0.15, .burstPackets = 8}},
        {"each packet 0 to 20 ms late", {.ppm = -300, .seconds = 600, .randomDelaySeconds = 0.02}},
        {"a 20 ms stall every 7 s",
         {.ppm = 300, .seconds = 600, .randomDelaySeconds = 0.005, .stallEverySeconds = 7, .stallSeconds = 0.02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Once settled (a minute), the ratio stays within a narrow band: the controller follows the
        // clocks, not the network. 400 ppm peak to peak is under a cent.
        const auto t = simulateDrift(c.scenario, 60);
        EXPECT_EQ(t.underruns, 0u);
        EXPECT_EQ(t.overruns, 0u);
        EXPECT_LT(t.worstLevelError, 0.005);
        EXPECT_LT(t.maxCorrectionAfter - t.minCorrectionAfter, 0.0004);
        EXPECT_NEAR(t.learnedDrift * 1e6, c.scenario.ppm, 30.0);
    }
}

}  // namespace
}  // namespace tidewarden::test
