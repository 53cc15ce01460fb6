#include "audio/DeviceTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using tidewarden::DeviceTimeline;

namespace {

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 480;

// A device whose clock runs `ppm` off ours, written 10 ms blocks as it asks for them. What it says
// it holds is what a sound server's client library says: interpolated since the server's last
// timing report, off by an error that grows between reports (every 1.5 s) and is corrected at each,
// plus the reading's own jitter. The error is taken about its mean: a lasting bias of the readings
// is no line's to find (and the same for every stream on one server).
struct Device {
    double ppm = 0, sawPerSecond = 0, jitter = 0;
    double now = 0.5, heardFirst = 0.55;  // when frame 0 is heard
    std::uint64_t written = 0;
    std::mt19937 random{7};

    double heard(std::uint64_t frame) const { return heardFirst + static_cast<double>(frame) / (kRate * (1 + ppm * 1e-6)); }
    double reading() {
        const double sinceReport = std::fmod(now, 1.5) - 0.75;
        std::uniform_real_distribution<double> noise(-jitter, jitter);
        return heard(written) - now + sawPerSecond * sinceReport + noise(random);
    }
    // Writes a block: the timeline's answer, the truth, and what the reading alone said.
    struct Written {
        DeviceTimeline::Heard answer;
        double truth, raw;
    };
    Written write(DeviceTimeline& timeline) {
        const double device = reading();
        const Written w{timeline.write(kBlock, device, now), heard(written), now + device};
        written += kBlock;
        now += 0.01;
        return w;
    }
};

}  // namespace

// Between the server's reports the readings saw by up to +-300 us; the line through 6 s of them
// says when a block is heard within 40 us, whatever the device's clock.
TEST(DeviceTimeline, TheLineThroughTheReadingsIsCloserThanAnyReading) {
    struct Case {
        double ppm, sawPerSecond;
    };
    for (const Case c : {Case{0, 400e-6}, Case{300, -400e-6}, Case{-300, 400e-6}, Case{50, 0}}) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, saw " << c.sawPerSecond * 1e6 << " us/s");
        Device device;
        device.ppm = c.ppm;
        device.sawPerSecond = c.sawPerSecond;
        device.jitter = 30e-6;
        DeviceTimeline timeline(kRate);
        double worst = 0, worstReading = 0;
        for (int block = 0; block < 4000; ++block) {
            const auto w = device.write(timeline);
            EXPECT_EQ(w.answer.step, DeviceTimeline::Step::none) << "block " << block;
            if (device.now > 14.0) {
                worst = std::max(worst, std::abs(w.answer.at - w.truth));
                worstReading = std::max(worstReading, std::abs(w.raw - w.truth));
            }
        }
        EXPECT_LT(worst, 40e-6);
        if (c.sawPerSecond != 0) {
            EXPECT_GT(worstReading, 250e-6);  // what following each reading would cost
        }
    }
}

// The device ran dry (what follows is heard later) or dropped audio (sooner): said on the third
// reading that agrees, and the answer is right from then on. A move within the readings' noise is
// no step, nor is one stray reading far off (the server's report caught its device mid-block).
TEST(DeviceTimeline, AStepIsSaidOnceReadingsAgreeAndFollowed) {
    struct Case {
        const char* name;
        double move;
        int blocks;  // how long the move lasts (0: for good)
        DeviceTimeline::Step step;
    };
    for (const Case c : {Case{"ran dry", 0.015, 0, DeviceTimeline::Step::later},
                         Case{"dropped audio", -0.005, 0, DeviceTimeline::Step::earlier},
                         Case{"a small move", 0.0005, 0, DeviceTimeline::Step::none},
                         Case{"a stray reading", 0.007, 1, DeviceTimeline::Step::none},
                         Case{"two stray readings", -0.007, 2, DeviceTimeline::Step::none}}) {
        SCOPED_TRACE(c.name);
        Device device;
        device.ppm = 100;
        DeviceTimeline timeline(kRate);
        for (int block = 0; block < 500; ++block) device.write(timeline);
        device.heardFirst += c.move;
        std::vector<Device::Written> after;
        for (int block = 0; block < 1300; ++block) {
            if (c.blocks > 0 && block == c.blocks) device.heardFirst -= c.move;
            after.push_back(device.write(timeline));
        }
        for (int block = 0; block < 1300; ++block) {
            const auto expected = block == DeviceTimeline::kStepReadings - 1 ? c.step : DeviceTimeline::Step::none;
            EXPECT_EQ(after[block].answer.step, expected) << "block " << block;
        }
        const auto& said = after[DeviceTimeline::kStepReadings - 1];
        if (c.step != DeviceTimeline::Step::none) {
            EXPECT_NEAR(said.answer.at, said.truth, 1e-6);
        }
        if (c.blocks > 0) {  // the stray readings moved nothing
            for (int block = 0; block < 10; ++block) EXPECT_NEAR(after[block].answer.at - after[block].truth,
                                                                 block < c.blocks ? -c.move : 0.0, 1e-6);
        }
        // A small move is taken in as the window passes over it.
        EXPECT_LT(std::abs(after.back().answer.at - after.back().truth), 1e-6);
    }
}

// A new device stream starts a new line: the old readings say nothing of it.
TEST(DeviceTimeline, ResetStartsANewLine) {
    Device device;
    DeviceTimeline timeline(kRate);
    for (int block = 0; block < 300; ++block) device.write(timeline);
    timeline.reset();
    Device other;
    other.heardFirst = 2.0;  // far from the first stream's line
    other.now = device.now;
    const auto w = other.write(timeline);
    EXPECT_EQ(w.answer.step, DeviceTimeline::Step::none);
    EXPECT_NEAR(w.answer.at, w.truth, 1e-9);
}
