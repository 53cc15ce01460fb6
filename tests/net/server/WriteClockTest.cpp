// The producer's timeline as the server's queue infers it from the ring's write count, seen only
// when it wakes: the queue driven by the write clock against simulated producers of several block
// sizes, rates, callback jitters and clock drifts, and producers that stall and come back.

#include "net/server/WriteClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace tidewarden::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A producer that writes `block` frames at a time at `rate` frames per second of its own clock
// (`ppm` fast against the steady clock), each write up to `jitterUs` after its place on its
// timeline (the time a host's callback takes), with an optional stall.
struct Producer {
    std::vector<Clock::time_point> writes;  // when each block was written
    std::uint64_t block = 0;

    Producer(Clock::time_point start, double rate, std::uint64_t blockFrames, double jitterUs, double ppm,
             double seconds, double stallAt = -1.0, double stallSeconds = 0.0)
        : block(blockFrames) {
        std::mt19937 random(11);
        std::uniform_real_distribution<double> jitter(0.0, jitterUs * 1e-6);
        const double realRate = rate * (1.0 + ppm * 1e-6);
        const auto blocks = static_cast<std::size_t>(seconds * rate / static_cast<double>(block));
        for (std::size_t b = 0; b < blocks; ++b) {
            double at = static_cast<double>((b + 1) * block) / realRate + jitter(random);
            if (stallAt >= 0.0 && at > stallAt) at += stallSeconds;
            writes.push_back(start + duration_cast<Clock::duration>(duration<double>(at)));
            if (b > 0) writes[b] = std::max(writes[b], writes[b - 1]);
        }
    }
    std::uint64_t countAt(Clock::time_point t) const {
        return static_cast<std::uint64_t>(std::upper_bound(writes.begin(), writes.end(), t) - writes.begin()) * block;
    }
    Clock::time_point writeOf(std::uint64_t count) const { return writes[(count + block - 1) / block - 1]; }
    Clock::time_point end() const { return writes.back(); }
};

// The queue: wakes when the write clock says, sends every complete packet, and notes how long
// after its last frame was written each packet left.
struct Queue {
    Queue(double r, std::uint64_t frames, Clock::time_point firstWake)
        : rate(r), framesPerPacket(frames), t(firstWake) {}
    WriteClock clock;
    double rate;
    std::uint64_t framesPerPacket;
    std::uint64_t consumed = 0, packets = 0, wakes = 0;
    std::vector<double> lateMs;
    Clock::time_point t;

    void runUntil(const Producer& producer, Clock::time_point until, std::uint64_t skipPackets = 0) {
        while (t < until) {
            ++wakes;
            const auto count = producer.countAt(t);
            while (count - consumed >= framesPerPacket) {
                consumed += framesPerPacket;
                if (++packets > skipPackets)
                    lateMs.push_back(duration<double, std::milli>(t - producer.writeOf(consumed)).count());
            }
            const auto wait = clock.untilWritten(t, count, consumed + framesPerPacket, rate);
            ASSERT_GT(wait.count(), 0);
            t += wait;
        }
    }
    double percentile(double p) const {
        auto sorted = lateMs;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
    }
};

TEST(WriteClock, WakesAboutOncePerPacketAndSendsSoonAfterTheLastFrame) {
    struct Case {
        double rate;
        std::uint64_t block;
        double jitterUs;
        double ppm;
    };
    const Case cases[] = {
        {48000, 256, 300, 0}, {48000, 256, 300, 300}, {48000, 256, 300, -300},  {48000, 512, 1000, 0},
        {44100, 128, 150, 0}, {96000, 64, 100, 0},    {48000, 960, 500, 100},   {48000, 32, 50, 0},
        {48000, 480, 20, 0},  {44100, 1024, 2000, 0}, {192000, 4096, 500, -50},
    };
    for (const auto& c : cases) {
        const auto start = Clock::time_point{} + std::chrono::hours(1);
        const Producer producer(start, c.rate, c.block, c.jitterUs, c.ppm, 30.0);
        Queue queue(c.rate, static_cast<std::uint64_t>(std::ceil(480.0 * c.rate / 48000.0)), start + microseconds(700));
        queue.runUntil(producer, producer.end(), 300);  // the first 3 s settle the timeline
        const double perPacket = static_cast<double>(queue.wakes) / static_cast<double>(queue.packets);
        const std::string what = std::to_string(static_cast<int>(c.rate)) + " Hz, blocks of " +
                                 std::to_string(c.block) + ", jitter " + std::to_string(static_cast<int>(c.jitterUs)) +
                                 " us, " + std::to_string(static_cast<int>(c.ppm)) + " ppm";
        // Packets longer than a block take a wake each and a second look now and then; blocks
        // longer than a packet carry several packets per wake.
        EXPECT_LT(perPacket, 1.3) << what;
        // Never later than a late block's second look plus the jitter itself: the timeline does
        // not creep later over a long run, whatever the drift.
        EXPECT_LT(queue.percentile(0.99), 0.6 + c.jitterUs * 1e-3) << what;
        EXPECT_LT(queue.percentile(1.0), 1.2 + c.jitterUs * 1e-3) << what;
    }
}

TEST(WriteClock, AStalledProducerIsLookedAtEvery5MsAndFollowedAgainWhenItComesBack) {
    const auto start = Clock::time_point{} + std::chrono::hours(1);
    // 10 s of a 256-frame host, silent for 3 s from the 4th second (a stopped host, a device
    // that went away), then writing again on a timeline 3 s later.
    const Producer producer(start, 48000, 256, 300, 0, 10.0, 4.0, 3.0);
    Queue queue(48000, 480, start + microseconds(300));
    queue.runUntil(producer, start + std::chrono::milliseconds(4000));
    const auto wakesBefore = queue.wakes;
    queue.runUntil(producer, start + std::chrono::milliseconds(7000));
    const auto stalledWakes = queue.wakes - wakesBefore;
    EXPECT_GE(stalledWakes, 500u);  // still looking...
    EXPECT_LE(stalledWakes, 650u);  // ...every 5 ms, never in a spin
    queue.lateMs.clear();
    queue.runUntil(producer, producer.end());
    // Within a second of coming back, packets leave as soon as they are complete again.
    const std::vector<double> settled(queue.lateMs.begin() + 100, queue.lateMs.end());
    ASSERT_FALSE(settled.empty());
    EXPECT_LT(*std::max_element(settled.begin(), settled.end()), 1.5);
    // The first packets after the stall wait at most a stalled look.
    EXPECT_LE(queue.lateMs.front(), 5.5);
}

// The first sighting anchors the timeline, but the producer may start well after it (the queue
// woke before the host's first block), or the sighting may come long after the write: either way
// the packets leave on time again from the third on, not after seconds of creeping.
TEST(WriteClock, AProducerSeenFirstTooEarlyOrTooLateIsFollowedWithinAFewPackets) {
    const auto start = Clock::time_point{} + std::chrono::hours(1);
    for (const int firstWakeUs : {-30000, -15000, -3000, 0, 2000, 4900, 9000}) {
        const Producer producer(start, 48000, 256, 300, 0, 1.0);
        Queue queue(48000, 480, start + microseconds(firstWakeUs));
        queue.runUntil(producer, producer.end());
        ASSERT_GT(queue.lateMs.size(), 10u);
        const double worst = *std::max_element(queue.lateMs.begin() + 2, queue.lateMs.end());
        EXPECT_LT(worst, 1.3) << "first wake " << firstWakeUs << " us from the producer's start";
    }
}

TEST(WriteClock, LooksOftenUntilANewCountThenSleepsUntilTheTargetAndForgetsOnANewRate) {
    WriteClock clock;
    const auto t = Clock::time_point{} + std::chrono::hours(1);
    EXPECT_FALSE(clock.dueFor(480));
    // No rate: nothing to go on, looked at again in 5 ms.
    EXPECT_EQ(clock.untilWritten(t, 0, 480, 0.0), WriteClock::kStalledPoll);
    // The count is there already: no sleep at all.
    EXPECT_EQ(clock.untilWritten(t, 512, 480, 48000).count(), 0);
    // One count says nothing of where the blocks fall: looked at every half millisecond for a
    // while, then every 5 ms (a producer that has not started).
    EXPECT_EQ(clock.untilWritten(t, 512, 992, 48000), WriteClock::kLateRetry);
    EXPECT_EQ(clock.untilWritten(t + milliseconds(40), 512, 992, 48000), WriteClock::kLateRetry);
    EXPECT_EQ(clock.untilWritten(t + milliseconds(60), 512, 992, 48000), WriteClock::kStalledPoll);
    EXPECT_FALSE(clock.dueFor(992));
    // The next count, seen 0.4 ms after a wake that did not see it: 480 frames on from the
    // earlier wake is 10 ms on from it.
    const auto wait = clock.untilWritten(t + microseconds(60400), 768, 1248, 48000);
    const double waitMs = duration<double, std::milli>(wait).count();
    EXPECT_NEAR(waitMs, 10.0 - 0.4, 1e-2);
    ASSERT_TRUE(clock.dueFor(1248));
    // A new rate is a new timeline.
    EXPECT_EQ(clock.untilWritten(t + milliseconds(80), 1024, 1500, 44100), WriteClock::kLateRetry);
    EXPECT_FALSE(clock.dueFor(1500));
    EXPECT_EQ(clock.blockFrames(), 0u);
    clock.reset();
    EXPECT_FALSE(clock.dueFor(1));
}

}  // namespace
}  // namespace tidewarden::server
