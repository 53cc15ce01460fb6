// The computer-audio capture against a private sound server.
//
// PulseAudio (scripts/pulse-test-server) whose null sink, the default output, runs at 44.1 kHz:
// what is played into the sink comes out of the callback at the sink's rate, level and pitch, side
// by side. Outputs that come, go and are chosen, each playing a tone of its own, beside a
// microphone playing another: the capture hears the default output's tone or silence, never the
// microphone, on PulseAudio and once more on PipeWire's PulseAudio server
// (scripts/pipewire-test-server). And a sound server that is missing, goes away or freezes.

#include "audio/ComputerAudioCapture.h"
#include "audio/SoundServer.h"
#include "audio/SoundServerProbe.h"
#include "tests/support/PulseTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <numbers>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using State = audio::ComputerAudioCapture::State;

constexpr unsigned kSinkRate = 44100;
constexpr std::size_t kCapacity = kSinkRate * 30;
constexpr ToneChannel kLeft{440.0, 0.5f}, kRight{660.0, 0.25f};

// The tones of the outputs and of the microphone, told apart in windows of the left side.
constexpr double kSpeakersHz = 440, kHeadphonesHz = 660, kInterfaceHz = 880, kLateHz = 550, kMicrophoneHz = 1000;
constexpr std::array<double, 5> kTones{kSpeakersHz, kHeadphonesHz, kInterfaceHz, kLateHz, kMicrophoneHz};
constexpr std::size_t kWindow = 4096;  // about 90 ms
constexpr std::size_t kMaxWindows = 4096;
constexpr double kPresent = 0.05;  // the amplitude of a tone that is there (every tone plays at 0.25 or more)

std::size_t toneIndex(double hz) {
    return static_cast<std::size_t>(std::find(kTones.begin(), kTones.end(), hz) - kTones.begin());
}

// One window of what the callback saw: each tone's amplitude (Goertzel, Hann window) and the peak.
struct Window {
    double rate = 0;
    float peak = 0;
    std::array<double, kTones.size()> level{};
};

const std::vector<double>& hann() {
    static const std::vector<double> w = [] {
        std::vector<double> v(kWindow);
        for (std::size_t i = 0; i < kWindow; ++i)
            v[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (kWindow - 1));
        return v;
    }();
    return w;
}

Window measureWindow(const float* x, double rate) {
    Window w;
    w.rate = rate;
    const auto& h = hann();
    for (std::size_t i = 0; i < kWindow; ++i) w.peak = std::max(w.peak, std::fabs(x[i]));
    for (std::size_t t = 0; t < kTones.size(); ++t) {
        const double c = 2 * std::cos(2 * std::numbers::pi * kTones[t] / rate);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < kWindow; ++i) {
            const double s0 = x[i] * h[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        w.level[t] = 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / (kWindow * 0.5);
    }
    return w;
}

// What the callback saw, written by the capture thread only.
struct Captured {
    std::vector<float> left = std::vector<float>(kCapacity), right = std::vector<float>(kCapacity);
    std::atomic<std::size_t> frames{0};  // published with release: left/right below it are final
    std::atomic<std::size_t> calls{0}, badBlocks{0}, threadChanges{0}, nonZero{0};
    std::atomic<bool> sidesShared{false}, inCallback{false};
    std::atomic<std::thread::id> thread{};
    // The windows, each measured at the rate the capture reported when it was complete.
    const audio::ComputerAudioCapture* capture = nullptr;
    std::vector<float> pending = std::vector<float>(kWindow);
    std::size_t pendingFrames = 0;
    std::vector<Window> windows = std::vector<Window>(kMaxWindows);
    std::atomic<std::size_t> windowCount{0};  // published with release
};

void onBlock(void* context, const float* left, const float* right, int numFrames) {
    auto& c = *static_cast<Captured*>(context);
    c.inCallback.store(true);
    if (c.thread.exchange(std::this_thread::get_id()) != std::this_thread::get_id()) c.threadChanges.fetch_add(1);
    if (numFrames <= 0 || numFrames > 8192) c.badBlocks.fetch_add(1);
    if (left == right) c.sidesShared.store(true);
    const auto n = static_cast<std::size_t>(std::max(numFrames, 0));
    const std::size_t at = c.frames.load(std::memory_order_relaxed);
    const std::size_t take = std::min(n, kCapacity - at);
    std::copy(left, left + take, c.left.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(right, right + take, c.right.begin() + static_cast<std::ptrdiff_t>(at));
    c.frames.store(at + take, std::memory_order_release);
    for (std::size_t i = 0; i < n; ++i) {
        if (left[i] != 0.0f || right[i] != 0.0f) c.nonZero.fetch_add(1, std::memory_order_relaxed);
        c.pending[c.pendingFrames++] = left[i];
        if (c.pendingFrames < kWindow) continue;
        c.pendingFrames = 0;
        const auto index = c.windowCount.load(std::memory_order_relaxed);
        if (index == kMaxWindows) continue;
        c.windows[index] = measureWindow(c.pending.data(), c.capture != nullptr ? c.capture->sampleRate() : 48000.0);
        c.windowCount.store(index + 1, std::memory_order_release);
    }
    c.calls.fetch_add(1);
    c.inCallback.store(false);
}

// Looks every 10 ms, so the capture's threads have the cores between looks.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
    return tidewarden::test::waitUntil(condition, guard, 10ms);
}

// Quick retries, so a server that comes back is recorded again within a test's patience.
audio::ComputerAudioCapture::Options quickRetries() {
    audio::ComputerAudioCapture::Options options;
    options.retryAfter = 250ms;
    return options;
}

std::string stateName(State state) {
    switch (state) {
        case State::stopped: return "stopped";
        case State::connecting: return "connecting";
        case State::recording: return "recording";
        case State::noOutput: return "noOutput";
        case State::refused: return "refused";
        case State::failed: return "failed";
    }
    return "?";
}

class ComputerAudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        pulse = std::make_unique<PulseTestServer>(folder);
        captured.capture = &capture;
    }
    void TearDown() override {
        capture.stop();  // before the server and the player go
        player.reset();
        pulse.reset();
    }

    // The private server with its sink at sinkRate; skips the test when it cannot run here.
    void startServer(unsigned sinkRate = kSinkRate) {
        std::string why;
        if (!pulse->start(&why, sinkRate)) GTEST_SKIP() << "a private PulseAudio could not start here: " << why;
    }
    // The server, and a capture recording its default output.
    void startCapturing() {
        ASSERT_NO_FATAL_FAILURE(startServer());
        if (IsSkipped()) return;
        std::string error;
        ASSERT_TRUE(capture.start(error)) << error;
        ASSERT_TRUE(reaches(State::recording));
        ASSERT_TRUE(callsGrowBy(5));
    }
    bool callsGrowBy(std::size_t n) {
        const auto before = captured.calls.load();
        return waitUntil([&] { return captured.calls.load() >= before + n; }, 10s);
    }
    bool reaches(State state, std::chrono::milliseconds limit = 15s) {
        const bool reached = waitUntil([&] { return capture.status().state == state; }, limit);
        if (!reached) {
            const auto s = capture.status();
            ADD_FAILURE() << "the capture stayed " << stateName(s.state) << " (" << s.error << "), not "
                          << stateName(state);
        }
        return reached;
    }

    // --- the windows -----------------------------------------------------------------------------
    std::size_t windowsNow() const { return captured.windowCount.load(std::memory_order_acquire); }
    std::size_t windowsWith(double hz, std::size_t from) const {
        const auto to = windowsNow();
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i) n += captured.windows[i].level[toneIndex(hz)] > kPresent;
        return n;
    }
    // Waits until a window from `from` on carries the tone.
    bool hears(double hz, std::size_t from, std::chrono::milliseconds limit = 10s) const {
        return waitUntil([&] { return windowsWith(hz, from) > 0; }, limit);
    }
    // Waits until `count` more windows have arrived after `from`.
    bool windowsArrive(std::size_t from, std::size_t count) const {
        return waitUntil([&] { return windowsNow() >= from + count; }, 20s);
    }
    // What the windows from `from` on carried, for failure messages.
    std::string describe(std::size_t from) const {
        std::ostringstream out;
        const auto to = windowsNow();
        for (std::size_t i = from; i < to; ++i) {
            const auto& w = captured.windows[i];
            out << "\n  window " << i << " @" << w.rate << " Hz, peak " << w.peak << ":";
            for (std::size_t t = 0; t < kTones.size(); ++t)
                if (w.level[t] > kPresent / 5) out << " " << kTones[t] << " Hz=" << w.level[t];
        }
        return out.str();
    }

    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    std::unique_ptr<PulseTestServer> pulse;
    std::unique_ptr<ChildProcess> player;
    Captured captured;
    audio::ComputerAudioCapture capture{onBlock, &captured, quickRetries()};
};

TEST_F(ComputerAudioCaptureTest, ToneOnTheOutputArrivesAtTheMonitorsRateLevelAndPitch) {
    if (!fs::exists(kPacat)) GTEST_SKIP() << "pacat is not installed";
    ASSERT_NO_FATAL_FAILURE(startServer());
    if (IsSkipped()) return;
    EXPECT_TRUE(audio::ComputerAudioCapture::isSupported());
    EXPECT_EQ(capture.sampleRate(), 48000.0);

    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    EXPECT_TRUE(capture.isRunning());
    ASSERT_TRUE(reaches(State::recording));
    EXPECT_EQ(capture.sampleRate(), 44100.0);
    EXPECT_FALSE(capture.status().output.empty()) << "the output is named";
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
    for (const auto& [side, samples, tone] :
         {std::tuple{"left", &captured.left, kLeft}, std::tuple{"right", &captured.right, kRight}}) {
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
    EXPECT_EQ(capture.status().state, State::stopped);
    EXPECT_FALSE(captured.inCallback.load());
    const auto calls = captured.calls.load();
    std::this_thread::sleep_for(100ms);  // ten blocks' worth
    EXPECT_EQ(captured.calls.load(), calls) << "a callback ran after stop() returned";
    capture.stop();

    // Stopped is not finished: the same object starts again.
    ASSERT_TRUE(capture.start(error)) << error;
    EXPECT_TRUE(capture.isRunning());
    EXPECT_TRUE(reaches(State::recording));
    EXPECT_TRUE(callsGrowBy(5));
}

// The server going away leaves the stream alive on silence, says why, and the capture records
// again by itself once the server is back.
TEST_F(ComputerAudioCaptureTest, TheServerGoingAwayLeavesSilenceUntilItIsBack) {
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    if (IsSkipped()) return;

    pulse->stop();
    ASSERT_TRUE(reaches(State::failed));
    // The loss first, then each attempt to connect again.
    const auto failure = capture.status().error;
    EXPECT_TRUE(failure.rfind("Reading the capture stream failed (", 0) == 0 ||
                failure.rfind("Connecting to the sound server failed (", 0) == 0)
        << failure;
    EXPECT_TRUE(capture.isRunning()) << "the capture ended instead of waiting for the server";
    const auto nonZero = captured.nonZero.load();
    EXPECT_TRUE(callsGrowBy(20)) << "no silence while the server is away";
    EXPECT_EQ(captured.nonZero.load(), nonZero) << "anything but silence while the server is away";

    std::string why;
    ASSERT_TRUE(pulse->start(&why, kSinkRate)) << why;
    EXPECT_TRUE(reaches(State::recording)) << "the server came back but the capture did not";
    EXPECT_EQ(capture.sampleRate(), 44100.0);
}

// The sound server ends the recording of an output it still has (as an access-controlled server
// or a limit on streams would): the capture says so in a state of its own, hands out silence, and
// records again when the server allows it.
TEST_F(ComputerAudioCaptureTest, ARecordingTheServerEndsIsRefusedSilenceThenRecordedAgain) {
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    if (IsSkipped()) return;
    const auto streams = runToEnd(kPactl, {"list", "short", "source-outputs"}, 10s);
    ASSERT_EQ(streams.status, 0) << streams.err;
    const auto index = streams.out.substr(0, streams.out.find_first_of(" \t"));
    ASSERT_FALSE(index.empty()) << streams.out;

    // pactl cannot end another client's stream; the server's command line (pacmd) can.
    const auto cli = runToEnd(kPactl, {"load-module", "module-cli-protocol-unix"}, 10s);
    ASSERT_EQ(cli.status, 0) << cli.err;
    const auto killed = runToEnd("/usr/bin/pacmd", {"kill-source-output", index}, 10s,
                                 {"PULSE_RUNTIME_PATH=" + (folder / "pulse-server" / "pulse").string()});
    ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
    ASSERT_TRUE(reaches(State::refused, 5s));
    EXPECT_EQ(capture.status().error.rfind("Recording the output failed (", 0), 0u) << capture.status().error;
    EXPECT_TRUE(capture.isRunning());
    EXPECT_TRUE(callsGrowBy(5)) << "no silence while the recording is refused";
    EXPECT_TRUE(reaches(State::recording, 10s)) << "the capture did not try the output again";
}

TEST_F(ComputerAudioCaptureTest, WithoutASoundServerItSendsSilenceSaysWhyAndIsNotSupported) {
    const test::ScopedEnv noServer("PULSE_SERVER", ("unix:" + (folder / "no-server-here").string()).c_str());
    const auto began = Clock::now();
    EXPECT_FALSE(audio::ComputerAudioCapture::isSupported());
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(audio::kSoundServerPatienceMs));
    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    ASSERT_TRUE(reaches(State::failed));
    const auto failure = capture.status().error;
    EXPECT_EQ(failure.rfind("Connecting to the sound server failed (", 0), 0u) << failure;
    EXPECT_EQ(failure.back(), ')') << failure;
    EXPECT_TRUE(capture.isRunning());
    EXPECT_TRUE(callsGrowBy(10)) << "the stream must stay alive on silence";
    EXPECT_EQ(captured.nonZero.load(), 0u);
    EXPECT_EQ(capture.sampleRate(), 48000.0);
    EXPECT_EQ(captured.badBlocks.load(), 0u);
    EXPECT_FALSE(captured.sidesShared.load());
    capture.stop();  // before the environment is put back: its thread reads it on every try
}

// A server that stops answering (SIGSTOP) while its socket still accepts: nothing the controlling
// thread calls waits for it.
TEST_F(ComputerAudioCaptureTest, AFrozenServerHoldsUpNeitherStopNorStartNorTheProbe) {
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    if (IsSkipped()) return;
    pulse->pause();
    capture.stop();  // with a read that had no time limit, this never returned
    EXPECT_FALSE(capture.isRunning());

    audio::ComputerAudioCapture::Options patient;
    patient.connectPatience = 300ms;
    patient.retryAfter = 250ms;
    Captured frozen;
    audio::ComputerAudioCapture late(onBlock, &frozen, patient);
    frozen.capture = &late;
    std::string error;
    ASSERT_TRUE(late.start(error)) << error;
    EXPECT_NE(late.status().state, State::recording);
    ASSERT_TRUE(waitUntil([&] { return late.status().state == State::failed; }, 10s)) << stateName(late.status().state);
    EXPECT_EQ(late.status().error, "Connecting to the sound server failed (Timeout)");
    EXPECT_TRUE(waitUntil([&] { return frozen.calls.load() >= 10; }, 10s)) << "no silence while the server is frozen";
    {
        audio::SoundServerProbe probe;
        probe.request();
        probe.request();  // one check at a time
        EXPECT_EQ(probe.answer(), audio::SoundServerProbe::Answer::unknown);
    }  // the destructor cancels the check under way
    late.retryNow();
    late.stop();
    EXPECT_FALSE(late.isRunning());

    pulse->resume();
    ASSERT_TRUE(late.start(error)) << error;
    EXPECT_TRUE(waitUntil([&] { return late.status().state == State::recording; }, 15s)) << late.status().error;
    late.stop();
}

// The command line's input recorder on the same frozen server: stopping it does not wait either.
TEST_F(ComputerAudioCaptureTest, AFrozenServerDoesNotHoldUpStoppingAnInputRecording) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    if (IsSkipped()) return;
    audio::SoundRecorder::Format format;
    format.source = "tidewarden_test.monitor";
    format.streamName = "test input";
    format.sampleRate = kSinkRate;
    std::atomic<std::size_t> blocks{0};
    audio::SoundServerFailure failure;
    auto recorder = audio::SoundRecorder::open(
        format,
        [](void* count, const float* const*, std::size_t, std::size_t) {
            static_cast<std::atomic<std::size_t>*>(count)->fetch_add(1);
        },
        &blocks, failure);
    ASSERT_NE(recorder, nullptr) << failure.text();
    recorder->start();
    ASSERT_TRUE(waitUntil([&] { return blocks.load() >= 5; }, 10s));

    pulse->pause();
    recorder->stop();  // a read with no time limit never returned here
    EXPECT_FALSE(recorder->failed());
    recorder.reset();  // the stream closes without an answer
    pulse->resume();
}

// Whatever asks a frozen server on the calling thread gives up after the patience with the step
// and the reason, or at once when it is cancelled; none of them hangs.
TEST_F(ComputerAudioCaptureTest, AFrozenServerCostsTheAskersNoMoreThanThePatience) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    if (IsSkipped()) return;
    struct Asker {
        const char* what;
        std::function<bool(audio::SoundServerFailure&)> ask;  // true when the server answered
        std::chrono::milliseconds limit;
        bool saysWhy;  // fills the failure
    };
    const auto patience = std::chrono::milliseconds(audio::kSoundServerPatienceMs) + 1s;
    const std::atomic<bool> cancelled{true};
    const auto openRecorder = [](audio::SoundServerFailure& f, const std::atomic<bool>* cancel) {
        audio::SoundRecorder::Format format;
        format.streamName = "test input";
        return audio::SoundRecorder::open(
                   format, [](void*, const float* const*, std::size_t, std::size_t) {}, nullptr, f, cancel) != nullptr;
    };
    const std::vector<Asker> askers{
        {"soundServerAnswers", [](audio::SoundServerFailure&) { return audio::soundServerAnswers(); }, patience, false},
        {"soundServerAnswers, cancelled",
         [&](audio::SoundServerFailure&) { return audio::soundServerAnswers(&cancelled); }, 200ms, false},
        {"listSoundSources",
         [](audio::SoundServerFailure& f) {
             std::vector<audio::SoundSource> s;
             return audio::listSoundSources(s, f);
         },
         patience, true},
        {"summarizeSoundServer",
         [](audio::SoundServerFailure& f) {
             audio::SoundServerSummary s;
             return audio::summarizeSoundServer(s, f);
         },
         patience, true},
        {"SoundRecorder::open", [&](audio::SoundServerFailure& f) { return openRecorder(f, nullptr); }, patience, true},
        {"SoundRecorder::open, cancelled", [&](audio::SoundServerFailure& f) { return openRecorder(f, &cancelled); },
         200ms, true},
    };
    pulse->pause();
    for (const auto& asker : askers) {
        audio::SoundServerFailure failure;
        const auto began = Clock::now();
        EXPECT_FALSE(asker.ask(failure)) << asker.what << " had an answer from a frozen server";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        EXPECT_LT(took, asker.limit) << asker.what << " waited " << took.count() << " ms";
        if (asker.saysWhy) {
            EXPECT_EQ(failure.text(), "Connecting to the sound server failed (Timeout)") << asker.what;
        }
    }
    pulse->resume();
}

// --- outputs that come, go and are chosen, on either sound server ------------------------------

class FollowingTheOutput : public ComputerAudioCaptureTest, public ::testing::WithParamInterface<SoundServerKind> {
protected:
    // The server under test with its own null sink "tidewarden_test" (the speakers, 48 kHz) playing
    // kSpeakersHz, and the microphone; skips when that server cannot run here.
    void startScene() {
        if (!fs::exists(kPactl) || !fs::exists(kPacat)) GTEST_SKIP() << "pactl and pacat are needed";
        pulse = std::make_unique<PulseTestServer>(folder, GetParam());
        std::string why;
        if (!pulse->start(&why, 48000)) {
            GTEST_SKIP() << (GetParam() == SoundServerKind::pipeWire ? "PipeWire could not run here: "
                                                                     : "PulseAudio could not run here: ")
                         << why;
        }
        scene = std::make_unique<SoundScene>(GetParam(), folder);
        scene->playOn("tidewarden_test", kSpeakersHz);
        ASSERT_NO_FATAL_FAILURE(scene->addMicrophone(kMicrophoneHz));
    }
    void TearDown() override {
        capture.stop();
        scene.reset();
        ComputerAudioCaptureTest::TearDown();
    }
    // Waits for the tone and says how long the switch took (the goal is under a second).
    void expectToHear(double hz, std::size_t from, Clock::time_point since, const char* what) {
        const bool heard = hears(hz, from);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
        EXPECT_TRUE(heard) << what << ": " << hz << " Hz never came" << describe(from);
        if (heard) std::cout << "[ switch   ] " << what << ": " << hz << " Hz heard after " << ms << " ms\n";
    }

    std::unique_ptr<SoundScene> scene;
};

TEST_P(FollowingTheOutput, TheDefaultOutputIsRecordedAndNeverTheMicrophone) {
    ASSERT_NO_FATAL_FAILURE(startScene());
    if (IsSkipped()) return;
    // Every output plays from the start, as apps would: a switch then costs what the capture takes.
    scene->addOutput("tidewarden_headphones", "Headphones", 44100, kHeadphonesHz);
    scene->addOutput("tidewarden_interface", "Interface", 48000, kInterfaceHz);
    scene->setDefault("tidewarden_test");

    std::string error;
    auto since = Clock::now();
    ASSERT_TRUE(capture.start(error)) << error;
    ASSERT_TRUE(reaches(State::recording));
    expectToHear(kSpeakersHz, 0, since, "started");
    EXPECT_EQ(capture.sampleRate(), 48000.0);

    // Headphones plugged in and chosen: the capture moves to them, and to their rate.
    auto from = windowsNow();
    since = Clock::now();
    scene->setDefault("tidewarden_headphones");
    expectToHear(kHeadphonesHz, from, since, "default output changed");
    EXPECT_TRUE(waitUntil([&] { return capture.status().output == "Headphones"; }, 5s)) << capture.status().output;
    EXPECT_EQ(capture.sampleRate(), 44100.0);

    // The speakers unplugged (not the recorded output): the headphones stay, the microphone never comes.
    from = windowsNow();
    scene->removeOutput("tidewarden_test");
    ASSERT_TRUE(windowsArrive(from, 20));
    EXPECT_GT(windowsWith(kHeadphonesHz, from), 15u) << describe(from);

    // The interface chosen, then unplugged while it is recorded: back to the headphones, the
    // default again.
    from = windowsNow();
    since = Clock::now();
    scene->setDefault("tidewarden_interface");
    expectToHear(kInterfaceHz, from, since, "default output changed");
    EXPECT_TRUE(waitUntil([&] { return capture.sampleRate() == 48000.0; }, 5s));
    from = windowsNow();
    since = Clock::now();
    scene->removeOutput("tidewarden_interface");
    expectToHear(kHeadphonesHz, from, since, "recorded output unplugged");
    EXPECT_TRUE(waitUntil([&] { return capture.status().output == "Headphones"; }, 5s)) << capture.status().output;
    ASSERT_TRUE(windowsArrive(windowsNow(), 10));

    EXPECT_EQ(windowsWith(kMicrophoneHz, 0), 0u) << "the microphone was recorded" << describe(0);
    EXPECT_EQ(capture.status().state, State::recording);
    const auto streams = runToEnd(kPactl, {"list", "short", "source-outputs"}, 10s);
    EXPECT_EQ(std::count(streams.out.begin(), streams.out.end(), '\n'), 1) << "record streams:\n" << streams.out;
    EXPECT_EQ(captured.badBlocks.load(), 0u);
}

TEST_P(FollowingTheOutput, WithoutAnyOutputItSendsSilenceThenRecordsTheNextOutput) {
    ASSERT_NO_FATAL_FAILURE(startScene());
    if (IsSkipped()) return;
    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    ASSERT_TRUE(reaches(State::recording));
    expectToHear(kSpeakersHz, 0, Clock::now(), "the speakers");

    // The only output unplugged. PulseAudio is left without one (the player's stream ends with
    // it): silence, and the reason. PipeWire puts a dummy output in its place and moves the player
    // there, so recording that output's monitor is still recording what the computer plays.
    scene->removeOutput("tidewarden_test");
    auto from = windowsNow() + 2;  // the window of the change itself may still hold the tone
    if (GetParam() == SoundServerKind::pulseAudio) {
        ASSERT_TRUE(reaches(State::noOutput));
        EXPECT_EQ(capture.status().error, "Finding the output device failed (No such entity)");
        ASSERT_TRUE(windowsArrive(from, 20)) << "the stream stopped without an output";
        for (const double hz : kTones)
            EXPECT_EQ(windowsWith(hz, from), 0u) << hz << " Hz without an output" << describe(from);
    } else {
        ASSERT_TRUE(windowsArrive(from, 20)) << "the stream stopped without an output";
        EXPECT_EQ(windowsWith(kMicrophoneHz, from), 0u) << describe(from);
    }
    EXPECT_TRUE(capture.isRunning());

    // An output plugged in: recorded at once.
    from = windowsNow();
    const auto since = Clock::now();
    scene->addOutput("tidewarden_late", "Late", 48000, kLateHz);
    expectToHear(kLateHz, from, since, "an output plugged in");
    EXPECT_TRUE(reaches(State::recording));
    EXPECT_EQ(capture.status().output, "Late");
    EXPECT_EQ(windowsWith(kMicrophoneHz, 0), 0u) << "the microphone was recorded" << describe(0);
}

INSTANTIATE_TEST_SUITE_P(SoundServers, FollowingTheOutput,
                         ::testing::Values(SoundServerKind::pulseAudio, SoundServerKind::pipeWire),
                         [](const ::testing::TestParamInfo<SoundServerKind>& kind) {
                             return kind.param == SoundServerKind::pipeWire ? "PipeWire" : "PulseAudio";
                         });

}  // namespace
}  // namespace tidewarden::test
