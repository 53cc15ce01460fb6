#include "audio/PlayoutBuffer.h"

#include "tests/audio/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

using tidewarden::audio::PlayoutBuffer;
using tidewarden::audio::VariableResampler;

namespace {

constexpr std::size_t kPacket = 480;
constexpr double kPacketSeconds = 0.01;

// A mono player with the linear resampler: the ramp pushed in (frame n carries n + 1, so 0 is
// silence) comes out as the input position being played.
struct Fixture {
    explicit Fixture(double target = 0.06, tidewarden::audio::VariableResampler::Quality quality =
                                               tidewarden::audio::VariableResampler::Quality::linear)
        : player(settings(target, quality)) {}
    static tidewarden::audio::PlayoutBuffer::Settings settings(double target,
                                                               tidewarden::audio::VariableResampler::Quality quality) {
        tidewarden::audio::PlayoutBuffer::Settings s;
        s.channels = 1;
        s.targetSeconds = target;
        s.quality = quality;
        return s;
    }
    void push(std::size_t packets) {
        for (std::size_t p = 0; p < packets; ++p) {
            for (std::size_t f = 0; f < kPacket; ++f) packet[f] = static_cast<float>(++pushed);
            now += kPacketSeconds;
            player.push(packet.data(), kPacket, now);
        }
    }
    // One 10 ms device block at the current time (the device holding `device` seconds).
    const std::vector<float>& render(double device = 0.0) {
        player.render(block.data(), kPacket, device, now);
        return block;
    }
    // The target's worth, then half a second of steady playing.
    void startPlaying() {
        push(6);
        stream(50);
    }
    // Pushes and renders one packet each, `count` times.
    void stream(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            push(1);
            render();
        }
    }

    // Pushes one packet that the schedule wants heard `latency` after it arrived, renders a block
    // with the device holding `device`, and returns the input frame number at the output (the
    // ramp carries frame n as n + 1).
    double scheduledStep(double latency, double device = 0.01) {
        const auto first = player.pushedFrames();
        push(1);
        player.schedule(first, now + latency);
        return static_cast<double>(render(device)[0]) - 1.0;
    }
    // The frame whose due time is `when`, on a schedule of `latency` after arrival: packet k (its
    // first frame k * 480) arrives at (k + 1) * 10 ms.
    static double frameDueAt(double when, double latency) { return (when - latency - kPacketSeconds) * 48000.0; }

    tidewarden::audio::PlayoutBuffer player;
    std::vector<float> packet = std::vector<float>(kPacket), block = std::vector<float>(kPacket);
    std::uint64_t pushed = 0;
    double now = 0;
};

bool silent(const std::vector<float>& block) {
    for (float s : block)
        if (s != 0.0f) return false;
    return true;
}

}  // namespace

TEST(PlayoutBuffer, SilenceUntilTheTargetThenTheNewestTargetsWorth) {
    Fixture f;
    f.push(3);  // 30 ms: below the 60 ms target
    EXPECT_TRUE(silent(f.render()));
    EXPECT_FALSE(f.player.stats().playing);
    f.push(17);  // 200 ms arrived while nothing played: 140 ms of it is never heard
    const auto& block = f.render();
    EXPECT_TRUE(f.player.stats().playing);
    // The first frame played lies 60 ms (2880 frames) before the newest; the linear filter adds a frame.
    EXPECT_NEAR(block[0], static_cast<double>(f.pushed) - 2880, 2.0);
    EXPECT_EQ(f.player.stats().underruns, 0u);
    EXPECT_EQ(f.player.stats().overruns, 0u);
}

TEST(PlayoutBuffer, AStarvedDeviceGetsSilenceOnceAndWaitsForTheTargetAgain) {
    Fixture f;
    f.startPlaying();
    ASSERT_TRUE(f.player.stats().playing);
    // The sender stops: the 60 ms run out, the rest is silence, counted once.
    for (int i = 0; i < 20; ++i) {
        f.now += kPacketSeconds;
        f.render();
    }
    EXPECT_TRUE(silent(f.block));
    EXPECT_EQ(f.player.stats().underruns, 1u);
    EXPECT_FALSE(f.player.stats().playing);
    // Back: silent until 60 ms are in, then playing again, without another count.
    f.push(3);
    EXPECT_TRUE(silent(f.render()));
    f.push(3);
    EXPECT_FALSE(silent(f.render()));
    f.stream(20);
    EXPECT_EQ(f.player.stats().underruns, 1u);
    EXPECT_EQ(f.player.stats().overruns, 0u);
}

TEST(PlayoutBuffer, AFloodIsCutBackToTheTargetAndCounted) {
    Fixture f;
    f.startPlaying();
    const double before = f.render()[0];
    f.push(30);  // 300 ms more than the device takes: over target + max(target, 100 ms)
    const double after = f.render()[0];
    EXPECT_EQ(f.player.stats().overruns, 1u);
    EXPECT_NEAR(f.player.stats().levelSeconds, 0.06, 0.011);
    // What the resampler had taken in before the cut still comes first (under a millisecond).
    EXPECT_NEAR(after, static_cast<double>(f.pushed) - 2880, 48.0);
    EXPECT_GT(after - before, 240 * 48.0);
    // A smaller surplus is left to the ratio.
    f.push(8);
    f.render();
    EXPECT_EQ(f.player.stats().overruns, 1u);
}

TEST(PlayoutBuffer, APushWithoutRoomIsDroppedAndCountedWhilePlaying) {
    Fixture f(0.03);  // room: 30 ms + 100 ms + 2 s
    f.push(3);
    f.stream(5);
    ASSERT_TRUE(f.player.stats().playing);
    f.push(300);  // a device stalled for three seconds
    f.render();
    // The pushes beyond the room and the cut back to the target make one overrun.
    EXPECT_EQ(f.player.stats().overruns, 1u);
    EXPECT_NEAR(f.player.stats().levelSeconds, 0.03, 0.011);
}

TEST(PlayoutBuffer, FinishPlaysOutEverythingWithoutAnUnderrun) {
    struct Case {
        std::size_t packets;  // a stream shorter than the target is played too
        tidewarden::audio::VariableResampler::Quality quality;
    };
    for (const auto& c : {Case{2, tidewarden::audio::VariableResampler::Quality::linear},
                          Case{40, tidewarden::audio::VariableResampler::Quality::linear},
                          Case{40, tidewarden::audio::VariableResampler::Quality::sinc}}) {
        SCOPED_TRACE(c.packets);
        Fixture f(0.06, c.quality);
        f.push(c.packets);
        f.player.finish();
        double last = 0;
        std::size_t heard = 0;
        for (int i = 0; i < 100 && !f.player.finished(); ++i)
            for (float s : f.render())
                if (s != 0.0f) {
                    ++heard;
                    last = s;
                }
        EXPECT_TRUE(f.player.finished());
        // Everything came out, up to 0.1 % faster (the level was above the target) and give or take
        // the filter's edges.
        EXPECT_NEAR(static_cast<double>(heard), static_cast<double>(f.pushed),
                    0.001 * static_cast<double>(f.pushed) + 64);
        if (c.quality == tidewarden::audio::VariableResampler::Quality::linear) {
            EXPECT_NEAR(last, static_cast<double>(f.pushed), 1.0);
        }
        EXPECT_EQ(f.player.stats().underruns, 0u);
        EXPECT_TRUE(silent(f.render()));
    }
}

TEST(PlayoutBuffer, ResumeStartsTheControlLoopAgain) {
    Fixture f;
    f.push(6);
    // One packet more every 2000 (a sender 500 ppm fast) for two minutes teaches the controller a
    // clock difference.
    for (int i = 1; i <= 12000; ++i) {
        f.push(i % 2000 == 0 ? 2 : 1);
        f.render();
    }
    ASSERT_GT(f.player.stats().drift, 0.0003);
    f.player.resume();
    f.stream(1);
    EXPECT_LT(std::abs(f.player.stats().drift), 0.00001);
}

TEST(PlayoutBuffer, ADeviceHoldingMoreThanTheTargetRaisesIt) {
    Fixture f;
    f.push(1);
    f.render(0.1);  // 10 ms here + 100 ms in the device: a 60 ms target cannot be had
    EXPECT_NEAR(f.player.stats().targetSeconds, 0.1 + tidewarden::audio::PlayoutBuffer::kMinQueueSeconds, 1e-9);
    EXPECT_FALSE(f.player.stats().playing);
    f.push(2);
    f.render(0.1);
    EXPECT_TRUE(f.player.stats().playing);
    for (int i = 0; i < 3000; ++i) {
        f.push(1);
        f.render(0.1);
    }
    EXPECT_EQ(f.player.stats().underruns, 0u);
    EXPECT_NEAR(f.player.stats().levelSeconds, 0.1 + tidewarden::audio::PlayoutBuffer::kMinQueueSeconds, 0.011);
}

TEST(PlayoutBuffer, PushAndRenderAllocateNothing) {
    for (std::size_t channels : {std::size_t{2}, std::size_t{12}}) {
        tidewarden::audio::PlayoutBuffer::Settings s;
        s.channels = channels;
        tidewarden::audio::PlayoutBuffer player(s);
        std::vector<float> packet(kPacket * channels, 0.25f), block(kPacket * channels);
        double now = 0;
        const long before = tidewarden::test::allocationCount();
        for (int i = 0; i < 500; ++i) {  // priming, playing, an overrun, an underrun, a resume
            now += kPacketSeconds;
            if (i == 200) player.resume();
            if (i < 300) player.push(packet.data(), kPacket, now);
            if (i == 100)
                for (int k = 0; k < 40; ++k) player.push(packet.data(), kPacket, now);
            player.render(block.data(), kPacket, 0.02, now);
        }
        EXPECT_EQ(tidewarden::test::allocationCount() - before, 0) << channels;
        EXPECT_EQ(player.stats().overruns, 1u);
        EXPECT_EQ(player.stats().underruns, 1u);
    }
}

TEST(PlayoutBuffer, AReceiverAndADeviceThreadShareIt) {
    // The receiver pushes a ramp on its own thread, at most ten packets ahead of the device's
    // blocks; the device renders on this one. What is played is the ramp, rising, never a torn or
    // repeated frame, to its last frame. (A restart from silence is not compared: the linear
    // filter starts by repeating its first frame.)
    Fixture f(0.06);
    constexpr std::uint64_t kPackets = 2000;
    std::atomic<std::uint64_t> rendered{0}, sent{0};
    std::thread receiver([&] {
        std::vector<float> packet(kPacket);
        std::uint64_t n = 0;
        for (std::uint64_t p = 0; p < kPackets; ++p) {
            while (p > rendered.load() + 10) std::this_thread::yield();
            for (std::size_t i = 0; i < kPacket; ++i) packet[i] = static_cast<float>(++n);
            f.player.push(packet.data(), kPacket, static_cast<double>(p) * kPacketSeconds);
            sent.store(p + 1);
        }
        f.player.finish();
    });
    std::vector<float> block(kPacket);
    double previous = 0;
    bool rising = true;
    int sounding = 0;  // frames in a row
    for (std::uint64_t r = 0; !f.player.finished(); ++r) {
        while (r > sent.load() + 2 && sent.load() < kPackets) std::this_thread::yield();
        f.player.render(block.data(), kPacket, 0.0, static_cast<double>(r) * kPacketSeconds);
        rendered.store(r + 1);
        for (float s : block) {
            if (s != 0.0f) {
                rising = rising && (sounding < 2 || s > previous);
                previous = s;
            }
            sounding = s != 0.0f ? sounding + 1 : 0;
        }
    }
    receiver.join();
    EXPECT_TRUE(rising);
    EXPECT_NEAR(previous, static_cast<double>(kPackets * kPacket), 1.0);
}

// With a schedule, each frame is heard when it is due (the device's share included), whatever the
// level target says: a receiver plays the computer's position at an agreed moment.
TEST(PlayoutBuffer, ScheduledFramesAreHeardWhenTheyAreDue) {
    struct Case {
        const char* name;
        double latency, device;
    };
    for (const Case c : {Case{"short", 0.045, 0.01}, Case{"long", 0.15, 0.02}, Case{"device heavy", 0.08, 0.05}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        double heard = 0;
        for (int i = 0; i < 300; ++i) heard = f.scheduledStep(c.latency, c.device);
        EXPECT_TRUE(f.player.stats().scheduled);
        EXPECT_NEAR(heard, Fixture::frameDueAt(f.now + c.device, c.latency), 24.0);  // 0.5 ms
        EXPECT_LT(std::abs(f.player.stats().scheduleError), 0.0005);
        EXPECT_EQ(f.player.stats().underruns, 0u);
        EXPECT_EQ(f.player.stats().overruns, 0u);
    }
}

// A schedule that arrives while the level rules (the clock model's first answer), or one that
// jumps (the offset stepped), is met at once: late audio is dropped, early audio waits in silence.
TEST(PlayoutBuffer, ANewOrMovedScheduleIsMetAtOnce) {
    struct Case {
        const char* name;
        double latency;
    };
    for (const Case c : {Case{"earlier than the level", 0.03}, Case{"later than the level", 0.12}}) {
        SCOPED_TRACE(c.name);
        Fixture f;  // a 60 ms level target
        f.startPlaying();
        // Met within the time the schedule asks to wait (late audio at once).
        for (int i = 0; i * kPacketSeconds < std::max(0.0, c.latency - 0.06) + 0.02; ++i) f.scheduledStep(c.latency);
        double heard = f.scheduledStep(c.latency);
        EXPECT_NEAR(heard, Fixture::frameDueAt(f.now + 0.01, c.latency), 24.0);
        // Later the schedule moves by 20 ms: met again within a second.
        for (int i = 0; i < 100; ++i) f.scheduledStep(c.latency + 0.02);
        heard = f.scheduledStep(c.latency + 0.02);
        EXPECT_NEAR(heard, Fixture::frameDueAt(f.now + 0.01, c.latency + 0.02), 24.0);
        EXPECT_EQ(f.player.stats().underruns, 0u);
    }
}

// A sender whose clock runs off ours, or a device whose clock does, keeps its schedule by the
// ratio alone: no jump, no underrun, and the error stays under half a millisecond; once both rates
// are measured (a few seconds), under a tenth of one, as two rooms playing together need.
TEST(PlayoutBuffer, AScheduleIsKeptAcrossClockDriftWithoutJumps) {
    struct Case {
        int senderPpm, devicePpm;  // how much faster than our clock each runs
    };
    for (const Case c : {Case{300, 0}, Case{-300, 0}, Case{0, 300}, Case{0, -300}, Case{300, -300}, Case{-250, 250}}) {
        SCOPED_TRACE(testing::Message() << "sender " << c.senderPpm << " ppm, device " << c.devicePpm << " ppm");
        Fixture f;
        const double latency = 0.06;
        // The sender's 10 ms packets arrive every 10 ms / (1 + ppm) of our time, and the device takes a
        // 10 ms block every 10 ms / (1 + its ppm).
        const double interval = kPacketSeconds / (1.0 + c.senderPpm * 1e-6);
        const double blockInterval = kPacketSeconds / (1.0 + c.devicePpm * 1e-6);
        double nextPacket = interval, nextBlock = 0.005, worst = 0, worstSettled = 0;
        int packets = 0;
        while (f.now < 60.0) {
            if (nextPacket <= nextBlock) {
                f.now = nextPacket;
                const auto first = f.player.pushedFrames();
                for (std::size_t s = 0; s < kPacket; ++s) f.packet[s] = static_cast<float>(++f.pushed);
                f.player.push(f.packet.data(), kPacket, f.now);
                ++packets;
                f.player.schedule(first, packets * interval + latency);  // sent on the sender's timeline
                nextPacket += interval;
            } else {
                f.now = nextBlock;
                // What is heard against when it was due: the frame at the output plays after what the
                // device holds, and frame n was sent at (n / 480 + 1) packets of the sender's time.
                const double heard = static_cast<double>(f.render(0.01)[0]) - 1.0;
                const double due = (heard / 480.0 + 1.0) * interval + latency;
                const double error = f.now + 0.01 - due;
                if (heard >= 0.0 && f.now > 5.0) worst = std::max(worst, std::abs(f.player.stats().scheduleError));
                if (heard >= 0.0 && f.now > 15.0) worstSettled = std::max(worstSettled, std::abs(error));
                nextBlock += blockInterval;
            }
        }
        EXPECT_LT(worst, 0.0005);
        EXPECT_LT(f.player.stats().worstScheduleError, 0.0005);
        EXPECT_LT(worstSettled, 0.0001);
        EXPECT_EQ(f.player.stats().underruns, 0u);
        EXPECT_EQ(f.player.stats().overruns, 0u);
    }
}

// The sound server ran dry for a moment and played silence: from then on the device holds 15 ms
// more, and what is written is heard that much later. The player drops those 15 ms at once (within
// a block), not once its smoothed error has grown past the realign bound, and nothing runs dry.
TEST(PlayoutBuffer, ADeviceThatRanDryIsMetAtOnce) {
    Fixture f;
    const double latency = 0.06;
    double device = 0.01, worstAfter = 0;
    for (int i = 0; i < 2000; ++i) {
        if (i == 1000) device = 0.025;
        const double heard = f.scheduledStep(latency, device);
        // Frame n is due at n / 48000 + latency + one packet (see frameDueAt).
        const double error = f.now + device - (heard / 48000.0 + latency + kPacketSeconds);
        if (i > 1001) worstAfter = std::max(worstAfter, std::abs(error));
    }
    EXPECT_LT(worstAfter, 0.0005);
    EXPECT_EQ(f.player.stats().underruns, 0u);
    EXPECT_EQ(f.player.stats().overruns, 0u);
}

// After a resume (another connection) the old schedule is void: the level rules until a new one.
TEST(PlayoutBuffer, ResumeForgetsTheSchedule) {
    Fixture f;
    for (int i = 0; i < 100; ++i) f.scheduledStep(0.05);
    ASSERT_TRUE(f.player.stats().scheduled);
    f.player.resume();
    f.stream(5);
    EXPECT_FALSE(f.player.stats().scheduled);
}
