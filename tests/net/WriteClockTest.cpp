// The producer's timeline as the server's queue infers it from the ring's write count, seen only
// when it wakes: simulated producers of several block sizes and rates, sighted at odd moments.

#include "net/WriteClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tidewarden::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::duration_cast;

// A producer that writes `block` frames at a time at `rate`, the first block at `start`.
struct Producer {
    Clock::time_point start;
    double rate;
    std::uint64_t block;
    // The write count at time t.
    std::uint64_t countAt(Clock::time_point t) const {
        if (t < start) return 0;
        const double seconds = duration<double>(t - start).count();
        return (static_cast<std::uint64_t>(std::floor(seconds * rate / static_cast<double>(block) + 1e-9)) + 1) * block;
    }
    // When the count first reaches `count`.
    Clock::time_point reaches(std::uint64_t count) const {
        const std::uint64_t blocks = (count + block - 1) / block;
        return start + duration_cast<Clock::duration>(duration<double>(static_cast<double>((blocks - 1) * block) / rate));
    }
};

TEST(WriteClock, PredictsWhenTheBlockHoldingACountIsWritten) {
    struct Case {
        double rate;
        std::uint64_t block;
        double wakeMs;  // mean time between the queue's sightings
    };
    const Case cases[] = {{48000, 256, 5.0}, {48000, 512, 5.0}, {48000, 480, 10.0}, {44100, 441, 5.0},
                          {96000, 64, 5.0},  {48000, 2048, 5.0}, {48000, 256, 10.0}};
    std::mt19937 random(7);
    for (const auto& c : cases) {
        const Producer producer{Clock::time_point{} + std::chrono::hours(1), c.rate, c.block};
        WriteClock clock;
        auto t = producer.start + std::chrono::microseconds(300);
        std::uniform_real_distribution<double> jitter(0.2, 1.8);
        double worstLate = 0.0;
        for (int wake = 0; wake < 400; ++wake) {
            const auto count = producer.countAt(t);
            clock.observe(t, count, c.rate);
            if (wake >= 40) {
                // The next packet's last frame: 480 frames on from what was consumed.
                const auto target = count + 480;
                const auto due = clock.dueFor(target);
                ASSERT_TRUE(due);
                const double errorMs = duration<double, std::milli>(*due - producer.reaches(target)).count();
                // Never early (a wake that finds nothing costs a wake), and late by less than a
                // millisecond (what the queue adds to the stream's latency).
                ASSERT_GE(errorMs, -1e-3) << c.rate << " Hz, blocks of " << c.block << ", wake " << wake;
                worstLate = std::max(worstLate, errorMs);
            }
            t += duration_cast<Clock::duration>(duration<double, std::milli>(c.wakeMs * jitter(random)));
        }
        EXPECT_LT(worstLate, 1.0) << c.rate << " Hz, blocks of " << c.block;
        // Blocks shorter than the time between sightings are seen a few at a time.
        EXPECT_EQ(clock.blockFrames() % c.block, 0u) << clock.blockFrames();
    }
}

TEST(WriteClock, KnowsNothingUntilTwoCountsAndForgetsOnResetOrANewRate) {
    WriteClock clock;
    const auto t = Clock::time_point{} + std::chrono::hours(1);
    EXPECT_FALSE(clock.dueFor(480));
    clock.observe(t, 256, 48000);
    clock.observe(t + std::chrono::milliseconds(1), 256, 48000);  // the same count: no news
    EXPECT_FALSE(clock.dueFor(480));
    clock.observe(t + std::chrono::microseconds(5400), 512, 48000);
    ASSERT_TRUE(clock.dueFor(1000));
    clock.observe(t + std::chrono::milliseconds(20), 1024, 44100);
    EXPECT_FALSE(clock.dueFor(1500));
    clock.reset();
    EXPECT_EQ(clock.blockFrames(), 0u);
    clock.observe(t, 0, 0.0);  // no rate: ignored
    EXPECT_FALSE(clock.dueFor(1));
}

// The producer's clock runs 0.1 % fast against the steady clock: the estimate follows it, because
// only recent sightings count.
TEST(WriteClock, FollowsAProducerWhoseClockDrifts) {
    const Producer producer{Clock::time_point{} + std::chrono::hours(1), 48000 * 1.001, 256};
    WriteClock clock;
    auto t = producer.start + std::chrono::microseconds(100);
    double worstLate = 0.0;
    for (int wake = 0; wake < 4000; ++wake) {  // 20 s
        const auto count = producer.countAt(t);
        clock.observe(t, count, 48000);
        if (wake >= 40) {
            const auto due = clock.dueFor(count + 480);
            ASSERT_TRUE(due);
            worstLate = std::max(worstLate, duration<double, std::milli>(*due - producer.reaches(count + 480)).count());
        }
        t += std::chrono::microseconds(wake % 3 == 0 ? 4100 : 5300);
    }
    EXPECT_LT(worstLate, 2.0);
}

}  // namespace
}  // namespace tidewarden::server
