// The computer-audio capture against a private PulseAudio (scripts/pulse-test-server) whose null
// sink, the default output, runs at 44.1 kHz: what is played into the sink comes out of the
// callback at the sink's rate, level and pitch, side by side.

#include "audio/ComputerAudioCapture.h"
#include "audio/SoundServer.h"
#include "tests/cli/PulseTestServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPactl = "/usr/bin/pactl";
constexpr unsigned kSinkRate = 44100;
constexpr std::size_t kCapacity = kSinkRate * 30;
constexpr ToneChannel kLeft{440.0, 0.5f}, kRight{660.0, 0.25f};

// What the callback saw, written by the capture thread only.
struct Captured {
    std::vector<float> left = std::vector<float>(kCapacity), right = std::vector<float>(kCapacity);
    std::atomic<std::size_t> frames{0};  // published with release: left/right below it are final
    std::atomic<std::size_t> calls{0}, badBlocks{0}, threadChanges{0};
    std::atomic<bool> sidesShared{false}, inCallback{false};
    std::atomic<std::thread::id> thread{};
};

void onBlock(void* context, const float* left, const float* right, int numFrames) {
    auto& c = *static_cast<Captured*>(context);
    c.inCallback.store(true);
    if (c.thread.exchange(std::this_thread::get_id()) != std::this_thread::get_id()) c.threadChanges.fetch_add(1);
    if (numFrames <= 0 || numFrames > 8192) c.badBlocks.fetch_add(1);
    if (left == right) c.sidesShared.store(true);
    const std::size_t at = c.frames.load(std::memory_order_relaxed);
    const std::size_t take = std::min(static_cast<std::size_t>(std::max(numFrames, 0)), kCapacity - at);
    std::copy(left, left + take, c.left.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(right, right + take, c.right.begin() + static_cast<std::ptrdiff_t>(at));
    c.frames.store(at + take, std::memory_order_release);
    c.calls.fetch_add(1);
    c.inCallback.store(false);
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ComputerAudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("tidewarden-capture-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        pulse = std::make_unique<PulseTestServer>(folder);
    }
    void TearDown() override {
        capture.stop();  // before the server and the player go
        player.reset();
        pulse.reset();
        fs::remove_all(folder);
    }

    // The private server with its sink at 44.1 kHz; skips the test when it cannot run here.
    void startServer() {
        std::string why;
        if (!pulse->start(&why, kSinkRate)) GTEST_SKIP() << "a private PulseAudio could not start here: " << why;
    }
    // The server, and a capture running on it with its first blocks delivered.
    void startCapturing() {
        ASSERT_NO_FATAL_FAILURE(startServer());
        if (IsSkipped()) return;
        std::string error;
        ASSERT_TRUE(capture.start(error)) << error;
        ASSERT_TRUE(callsGrowBy(5));
    }
    bool callsGrowBy(std::size_t n) {
        const auto before = captured.calls.load();
        return waitUntil([&] { return captured.calls.load() >= before + n; }, 10s);
    }

    fs::path folder;
    std::unique_ptr<PulseTestServer> pulse;
    std::unique_ptr<ChildProcess> player;
    Captured captured;
    ComputerAudioCapture capture{onBlock, &captured};
};

TEST_F(ComputerAudioCaptureTest, ToneOnTheOutputArrivesAtTheMonitorsRateLevelAndPitch) {
    if (!fs::exists(kPacat)) GTEST_SKIP() << "pacat is not installed";
    ASSERT_NO_FATAL_FAILURE(startServer());
    if (IsSkipped()) return;
    EXPECT_TRUE(ComputerAudioCapture::isSupported());
    EXPECT_EQ(capture.sampleRate(), 48000.0);

    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    EXPECT_TRUE(capture.isRunning());
    EXPECT_EQ(capture.sampleRate(), 44100.0);
    // 48 kHz played into the 44.1 kHz sink: the server converts, pitch and level stay.
    player = playTone((folder / "tone.raw").string(), kLeft, kRight, 20);

    // The null sink starts late (silence first): a second of audio after the tone's first tenth
    // of a second is what gets measured.
    std::size_t scanned = 0, toneStart = kCapacity;
    const bool heard = waitUntil(
        [&] {
            const auto frames = captured.frames.load(std::memory_order_acquire);
            for (; scanned < frames && toneStart == kCapacity; ++scanned)
                if (std::fabs(captured.left[scanned]) > kLeft.amplitude / 2) toneStart = scanned;
            return toneStart != kCapacity && frames >= toneStart + kSinkRate / 10 + kSinkRate;
        },
        15s);
    capture.stop();
    ASSERT_TRUE(heard) << "the tone did not arrive; frames captured: " << captured.frames.load();

    // Each side at its own pitch and level, timed by the rate the capture reports: a capture at
    // another rate would be about 9 % off.
    const std::size_t from = toneStart + kSinkRate / 10;
    for (const auto& [side, samples, tone] : {std::tuple{"left", &captured.left, kLeft}, std::tuple{"right", &captured.right, kRight}}) {
        const auto m = measureTone(samples->data() + from, kSinkRate, 1, capture.sampleRate());
        EXPECT_NEAR(m.hz, tone.hz, tone.hz / 100) << side;
        EXPECT_NEAR(m.rms, tone.amplitude / std::sqrt(2.0), 0.01) << side;
        EXPECT_GT(m.periods, tone.hz / 2) << side << ": less than half a second of whole periods";
    }
    EXPECT_EQ(captured.badBlocks.load(), 0u) << "a block was empty or longer than 8192 frames";
    EXPECT_FALSE(captured.sidesShared.load());
}

TEST_F(ComputerAudioCaptureTest, StartingTwiceKeepsOneCaptureAndStopEndsTheCallbacks) {
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    if (IsSkipped()) return;
    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    EXPECT_TRUE(capture.isRunning());
    ASSERT_TRUE(callsGrowBy(5));
    EXPECT_EQ(captured.threadChanges.load(), 1u) << "a second capture thread ran";
    const auto streams = runToEnd(kPactl, {"list", "short", "source-outputs"}, 10s);
    EXPECT_EQ(std::count(streams.out.begin(), streams.out.end(), '\n'), 1) << "record streams:\n" << streams.out;

    capture.stop();
    EXPECT_FALSE(capture.isRunning());
    EXPECT_FALSE(captured.inCallback.load());
    const auto calls = captured.calls.load();
    std::this_thread::sleep_for(100ms);  // ten blocks' worth
    EXPECT_EQ(captured.calls.load(), calls) << "a callback ran after stop() returned";
    capture.stop();

    // Stopped is not finished: the same object starts again.
    ASSERT_TRUE(capture.start(error)) << error;
    EXPECT_TRUE(capture.isRunning());
    EXPECT_TRUE(callsGrowBy(5));
}

TEST_F(ComputerAudioCaptureTest, TheServerGoingAwayEndsTheCapture) {
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    if (IsSkipped()) return;

    pulse->stop();
    EXPECT_TRUE(waitUntil([&] { return !capture.isRunning(); }, 10s)) << "the capture still runs without a server";
    std::string error;
    EXPECT_FALSE(capture.start(error));
    EXPECT_EQ(error.rfind("Connecting to the sound server failed (", 0), 0u) << error;
    EXPECT_FALSE(capture.isRunning());
}

TEST_F(ComputerAudioCaptureTest, WithoutAnOutputStartFailsAtFindingIt) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    if (IsSkipped()) return;
    const auto unloaded = runToEnd(kPactl, {"unload-module", "module-null-sink"}, 10s);
    if (unloaded.status != 0) GTEST_SKIP() << "pactl could not remove the output: " << unloaded.err;

    EXPECT_TRUE(ComputerAudioCapture::isSupported());
    std::string error;
    EXPECT_FALSE(capture.start(error));
    EXPECT_EQ(error, "Finding the output device failed (No such entity)");
    EXPECT_FALSE(capture.isRunning());
}

TEST_F(ComputerAudioCaptureTest, WithoutASoundServerStartFailsQuicklyAndItIsNotSupported) {
    ::setenv("PULSE_SERVER", ("unix:" + (folder / "no-server-here").string()).c_str(), 1);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(ComputerAudioCapture::isSupported());
    std::string error;
    EXPECT_FALSE(capture.start(error));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kSoundServerPatienceMs));
    EXPECT_EQ(error.rfind("Connecting to the sound server failed (", 0), 0u) << error;
    EXPECT_EQ(error.back(), ')') << error;
    EXPECT_FALSE(capture.isRunning());
    EXPECT_EQ(capture.sampleRate(), 48000.0);
    EXPECT_EQ(captured.calls.load(), 0u);
}

}  // namespace
}  // namespace tidewarden::test
