// Sharing started and stopped over and over while the host's audio thread plays, the editor polls
// the statistics and the source's format and the processor's timer runs: run under ThreadSanitizer, which also reports a
// lock-order inversion between serverLock and nameLock.

#include "plugin/PluginProcessor.h"

#include "tests/plugin/JuceTestEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace tidewarden::plugin;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SharingConcurrency, StartAndStopFiftyTimesWhileAudioStatsAndTimerRun) {
    const tidewarden::test::TempDir folder;
    const tidewarden::test::ConfigHome configHome(folder.path());

    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    auto p = std::make_unique<TidewardenProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    p->session().setCustomName("Race Test " + juce::String(::getpid()));
    p->prepareToPlay(44100.0, 441);

    std::atomic<bool> running{true};
    std::atomic<long> blocks{0}, polls{0};
    // A host never calls prepareToPlay during processBlock: its own lock keeps them apart.
    std::mutex hostCallbacks;
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 441);
        juce::MidiBuffer midi;
        for (int j = 0; j < 441; ++j) buffer.setSample(0, j, 0.25f), buffer.setSample(1, j, -0.25f);
        while (running.load()) {
            {
                const std::lock_guard host(hostCallbacks);
                p->processBlock(buffer, midi);
            }
            ++blocks;
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread editor([&] {
        while (running.load()) {
            // What the editor's timer shows, while prepareToPlay changes it.
            const auto format = p->session().snapshot();
            EXPECT_LE(format.stats.channels, 12u);
            EXPECT_TRUE(format.sampleRate == 44100.0 || format.sampleRate == 48000.0) << format.sampleRate;
            EXPECT_EQ(format.layoutChannels, 2);
            ++polls;
            std::this_thread::sleep_for(1ms);
        }
    });

    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(p->session().start()) << round;
        // The timer (offline state to the server) and the automatic name both run meanwhile, on
        // this thread, which is the message thread.
        for (int t = 0; t < 5; ++t) {
            p->timerCallback();
            std::this_thread::sleep_for(5ms);
        }
        if (round % 5 == 0) {
            const std::lock_guard host(hostCallbacks);
            p->prepareToPlay(round % 10 == 0 ? 48000.0 : 44100.0, 441);
        }
        EXPECT_FALSE(p->session().automaticName().isEmpty());
        p->session().stop();
        p->timerCallback();
    }
    running.store(false);
    audio.join();
    editor.join();
    EXPECT_GT(blocks.load(), 50);
    EXPECT_GT(polls.load(), 50);
    p.reset();
}

// The standalone app closed while its computer-audio capture delivers (silence here: no sound
// server answers) and a server reads the ring: the capture ends before anything its callbacks
// touch (the peaks, the sharing flag, the ring's format) goes.
TEST(SharingConcurrency, TheStandaloneAppGoesWhileItsCaptureDelivers) {
    const tidewarden::test::TempDir folder;
    const tidewarden::test::ConfigHome configHome(folder.path());
    const tidewarden::test::ScopedEnv noServer("PULSE_SERVER", ("unix:" + folder.path() + "/no-sound-server").c_str());
    for (int round = 0; round < 5; ++round) {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        auto p = std::make_unique<TidewardenProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        p->session().setCustomName("Capture Race " + juce::String(::getpid()));
        p->prepareToPlay(48000.0, 480);
        p->session().pickSource(SourceChoice::computerAudio);  // the capture starts at once
        ASSERT_TRUE(p->session().start());
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
        p.reset();
    }
}

}  // namespace
