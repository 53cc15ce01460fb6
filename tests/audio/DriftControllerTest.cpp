#include "audio/DriftController.h"

#include <gtest/gtest.h>

#include <cmath>

using tidewarden::audio::DriftController;

namespace {

constexpr double kTick = 0.01;  // one reading per 10 ms block
constexpr double kMax = tidewarden::audio::DriftController::kMaxCorrection;

// A buffer whose level moves by (drift - correction) seconds per second, steered by `c`.
struct Plant {
    double level;
    double drift;
    double step(tidewarden::audio::DriftController& c) {
        const double correction = c.update(level, kTick);
        level += (drift - correction) * kTick;
        return correction;
    }
};

}  // namespace

TEST(DriftController, SteersTowardsTheTargetWithinTheLimit) {
    struct Case {
        double level;
        int sign;
        bool pinned;  // so far off that the correction sits at its limit
    };
    const Case cases[] = {
        {0.060, 0, false}, {0.062, +1, false}, {0.058, -1, false}, {0.5, +1, true}, {0.0, -1, true},
    };
    for (const auto& c : cases) {
        tidewarden::audio::DriftController controller(0.06);
        double correction = 0;
        for (int i = 0; i < 100; ++i) correction = controller.update(c.level, kTick);
        SCOPED_TRACE(c.level);
        if (c.sign == 0) {
            EXPECT_EQ(correction, 0.0);
        } else {
            EXPECT_EQ(correction > 0, c.sign > 0);
        }
        EXPECT_LE(std::abs(correction), kMax);
        if (c.pinned) {
            EXPECT_EQ(std::abs(correction), kMax);
        }
    }
}

TEST(DriftController, LearnsTheClockDifferenceAndHoldsTheLevel) {
    for (double ppm : {-900.0, -300.0, -20.0, 20.0, 300.0, 900.0}) {
        SCOPED_TRACE(ppm);
        tidewarden::audio::DriftController controller(0.06);
        Plant plant{0.06, ppm * 1e-6};
        double worst = 0;
        for (int i = 0; i < 30000; ++i) {  // 300 s
            plant.step(controller);
            worst = std::max(worst, std::abs(plant.level - 0.06));
        }
        EXPECT_NEAR(controller.drift() * 1e6, ppm, 1.0);
        EXPECT_NEAR(plant.level, 0.06, 0.0002);
        EXPECT_LT(worst, 0.006);
    }
}

TEST(DriftController, ALongExcursionLeavesNothingToUnwind) {
    // Thirty seconds far above the target pin the correction at its limit; the integral must not
    // have wound up meanwhile, or the level would overshoot far below the target afterwards.
    tidewarden::audio::DriftController controller(0.06);
    for (int i = 0; i < 3000; ++i) controller.update(0.5, kTick);
    EXPECT_LE(controller.drift(), kMax);
    Plant plant{0.07, 0.0};
    controller.restartAt(plant.level);
    double lowest = plant.level;
    for (int i = 0; i < 30000; ++i) {
        plant.step(controller);
        lowest = std::min(lowest, plant.level);
    }
    EXPECT_GT(lowest, 0.055);
    EXPECT_NEAR(plant.level, 0.06, 0.0005);
}

TEST(DriftController, ResetForgetsWhatRestartKeeps) {
    tidewarden::audio::DriftController controller(0.06);
    Plant plant{0.06, 300e-6};
    for (int i = 0; i < 30000; ++i) plant.step(controller);
    ASSERT_NEAR(controller.drift(), 300e-6, 1e-6);

    // Refilled to the target: the learned difference stays and is applied at once.
    controller.restartAt(0.06);
    EXPECT_NEAR(controller.drift(), 300e-6, 1e-6);
    EXPECT_NEAR(controller.correction(), 300e-6, 1e-6);
    EXPECT_EQ(controller.smoothedLevel(), 0.06);

    // Another stream: nothing learned survives, and the first reading is taken as it is.
    controller.reset();
    EXPECT_EQ(controller.drift(), 0.0);
    EXPECT_EQ(controller.correction(), 0.0);
    controller.update(0.04, kTick);
    EXPECT_EQ(controller.smoothedLevel(), 0.04);
}
