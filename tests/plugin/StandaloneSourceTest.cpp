// The standalone app's source switched between its audio input and computer audio, against a
// private PulseAudio whose null sink runs at 44.1 kHz (so the capture's rate differs from the
// host's), and with no sound server at all.

#include "plugin/PluginProcessor.h"

#include "cli/WavFile.h"
#include "tests/cli/ChildProcess.h"
#include "tests/cli/PulseTestServer.h"
#include "tests/plugin/JuceTestEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tidewarden::test::ChildProcess;

const std::string kProgram = TIDEWARDEN_PROGRAM;

class StandaloneSource : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("tidewarden-standalone-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    }
    void TearDown() override {
        processor.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("PULSE_SERVER");
        fs::remove_all(folder);
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    void makeStandalone() {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<TidewardenProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        processor->setCustomSourceName("Standalone Test " + juce::String(::getpid()));
        processor->prepareToPlay(48000.0, 480);
    }

    // The server's log lines, collected from its queue.
    void collectLog() {
        const juce::ScopedLock lock(processor->serverLock);
        processor->server->setLogHandler([this](const std::string& line) {
            const std::lock_guard guard(logMutex);
            log.push_back(line);
        });
    }
    bool logged(const std::string& text) {
        const std::lock_guard guard(logMutex);
        for (const auto& line : log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    fs::path folder;
    std::unique_ptr<TidewardenProcessor> processor;
    std::mutex logMutex;
    std::vector<std::string> log;
};

}  // namespace

TEST_F(StandaloneSource, WithoutASoundServerTheCaptureFailsWithItsReasonAndTheInputStays) {
    ::setenv("PULSE_SERVER", ("unix:" + path("no-sound-server")).c_str(), 1);
    makeStandalone();
    EXPECT_EQ(processor->standaloneSource.load(), 1) << "the input is the default when nothing can be captured";

    processor->standaloneSource.store(0);
    const auto started = std::chrono::steady_clock::now();
    processor->applyStandaloneSource();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the failed start must not hang";
    EXPECT_FALSE(processor->tapRunning.load());
    EXPECT_TRUE(processor->tapFailed);
    {
        const juce::ScopedLock lock(processor->nameLock);
        EXPECT_TRUE(processor->tapError.startsWith("Connecting to the sound server failed (")) << processor->tapError;
    }
    // Not retried by the timer until the user picks the source again.
    processor->applyStandaloneSource();
    EXPECT_TRUE(processor->tapFailed);

    // A saved "computer audio" restored where nothing can be captured becomes the input.
    juce::MemoryBlock state;
    processor->getStateInformation(state);
    processor->standaloneSource.store(1);
    processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_EQ(processor->standaloneSource.load(), 1);
    EXPECT_FALSE(processor->tapFailed);
}

TEST_F(StandaloneSource, ComputerAudioFeedsTheServerAtItsOwnRateAndTheInputBringsTheHostRateBack) {
    if (!fs::exists(tidewarden::test::kPacat)) GTEST_SKIP() << "pacat is not installed";
    tidewarden::test::PulseTestServer pulse(folder);
    std::string why;
    if (!pulse.start(&why, 44100)) GTEST_SKIP() << "a private PulseAudio could not start here: " << why;
    makeStandalone();
    EXPECT_EQ(processor->standaloneSource.load(), 0) << "computer audio is the default when a sound server answers";
    ASSERT_TRUE(processor->startSharing());
    collectLog();

    processor->applyStandaloneSource();
    ASSERT_TRUE(processor->tapRunning.load()) << processor->tapError;
    EXPECT_EQ(processor->tapSampleRate, 44100.0);
    EXPECT_TRUE(waitFor([&] { return logged("source rate 44100 Hz"); }, 5s)) << "the server was not told the capture's rate";

    // The tone starts after the capture: an idle sink may switch to the rate of the first stream
    // played into it, a sink that is being recorded keeps its own.
    constexpr float kAmplitude = 0.5f;
    auto player = tidewarden::test::playTone(path("tone.raw"), {440.0, kAmplitude}, {440.0, kAmplitude}, 20);
    ASSERT_TRUE(player->started());

    // The host's own blocks are silenced and kept out of the ring while the capture feeds it.
    juce::AudioBuffer<float> block(2, 480);
    block.applyGain(0.0f);
    for (int j = 0; j < 480; ++j) block.setSample(0, j, 0.9f), block.setSample(1, j, 0.9f);
    juce::MidiBuffer midi;
    processor->processBlock(block, midi);
    EXPECT_EQ(block.getMagnitude(0, 480), 0.0f);

    // A receiver hears the tone that is played on the computer.
    processor->peakLeft.exchange(0.0f);
    {
        const juce::ScopedLock lock(processor->serverLock);
        processor->server->openPairing();
    }
    std::string link;
    ASSERT_TRUE(waitFor([&] {
        const auto s = processor->getStats();
        if (s.invite.open && s.port != 0) link = s.invite.uri;
        return !link.empty();
    }, 20s));
    const auto heard = tidewarden::test::runToEnd(
        kProgram, {"listen", "--store", path("receiver-store"), "--link", link, "--host", "127.0.0.1", "--out",
                   path("heard.wav"), "--seconds", "2"},
        30s, {"XDG_CONFIG_HOME=" + path("receiver-config")});
    ASSERT_EQ(heard.status, 0) << heard.err;
    std::string error;
    const auto wav = tidewarden::cli::readWavFile(path("heard.wav"), &error);
    ASSERT_TRUE(wav) << error;
    std::size_t loud = 0;
    double squares = 0;
    for (std::size_t f = 0; f < wav->frames(); ++f) {
        const float s = wav->samples[2 * f];
        if (std::fabs(s) <= kAmplitude / 10) continue;
        ++loud;
        squares += static_cast<double>(s) * s;
    }
    EXPECT_GT(loud, wav->frames() / 2) << "the tone did not come through";
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(std::max<std::size_t>(loud, 1))), kAmplitude / std::sqrt(2.0), 0.1);
    EXPECT_GT(processor->peakLeft.load(), 0.4f) << "the captured audio is metered";

    // Back to the input: the capture stops and the server converts from the host's rate again.
    processor->standaloneSource.store(1);
    processor->applyStandaloneSource();
    EXPECT_FALSE(processor->tapRunning.load());
    EXPECT_TRUE(waitFor([&] { return logged("source rate 48000 Hz"); }, 5s)) << "the server was not told the host's rate";

    processor->stopSharing();
    player->stop(5s);
}
