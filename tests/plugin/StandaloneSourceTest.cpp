// The standalone app's source switched between its audio input and computer audio, against a
// private PulseAudio whose null sink runs at 44.1 kHz (so the capture's rate differs from the
// host's), with no sound server at all, one that comes back, one that freezes, and outputs of
// another rate chosen while sharing. The editor's source box is used as a person uses it: its
// items picked, the one already chosen included.

#include "plugin/PluginEditor.h"
#include "tests/plugin/ProcessorTestAccess.h"

#include "audio/WavFile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PulseTestServer.h"
#include "tests/plugin/JuceTestEnvironment.h"
#include "tests/support/LogCollector.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace tidewarden::plugin;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tidewarden::test::ChildProcess;

const std::string kProgram = TIDEWARDEN_PROGRAM;

class StandaloneAppSource : public ::testing::Test {
protected:
    void TearDown() override {
        editor.reset();
        processor.reset();
        pulseServer.reset();  // which removes the PULSE_SERVER it set
        noSoundServer.reset();
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    void makeStandalone() {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<TidewardenProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        processor->session().setCustomName("Standalone Test " + juce::String(::getpid()));
        processor->prepareToPlay(48000.0, 480);
    }

    // The server's log lines, collected from its queue.
    void collectLog() { processor->session().setLogHandler(log.handler()); }
    bool logged(const std::string& text) const { return log.count(text) > 0; }
    std::size_t logCount(const std::string& text) const { return log.count(text); }
    // The timer's work, as often as it would run, until `done`.
    bool applyUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return waitFor(
            [&] {
                processor->timerCallback();
                return done();
            },
            limit);
    }
    // The capture records the 44.1 kHz output of a private PulseAudio (started here) in the
    // standalone app, computer audio being its default. Skips when the server cannot run here.
    void startRecording() {
        pulseServer = std::make_unique<tidewarden::test::PulseTestServer>(folder);
        std::string why;
        if (!pulseServer->start(&why, 44100)) GTEST_SKIP() << "a private PulseAudio could not start here: " << why;
        makeStandalone();
        ASSERT_TRUE(applyUntil([&] { return recording(); }, 10s)) << captureError();
    }
    bool recording() const {
        return ProcessorTestAccess::captureRunning(*processor) && !ProcessorTestAccess::captureFailed(*processor) &&
               ProcessorTestAccess::captureRate(*processor) == 44100.0;
    }
    void openEditor() {
        editor.reset(dynamic_cast<TidewardenEditor*>(processor->createEditor()));
        ASSERT_NE(editor, nullptr);
    }
    std::string captureError() { return processor->session().snapshot().source.captureError.toStdString(); }
    // Picks an item of the editor's source box (1 computer audio, 2 the audio input) as the popup
    // menu does when it is clicked: the box's own change notice comes only for another item.
    void pick(int itemId) {
        auto& box = editor->sourceBoxForTest();
        for (juce::PopupMenu::MenuItemIterator item(*box.getRootMenu()); item.next();) {
            if (item.getItem().itemID != itemId) continue;
            ASSERT_TRUE(item.getItem().isEnabled) << "item " << itemId << " cannot be picked";
            if (box.getSelectedId() != itemId) box.setSelectedId(itemId, juce::sendNotificationSync);
            ASSERT_NE(item.getItem().action, nullptr);
            item.getItem().action();
            return;
        }
        FAIL() << "no item " << itemId;
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return tidewarden::test::waitUntil(done, limit, 10ms);
    }

    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    tidewarden::test::ConfigHome configHome{path("config")};
    // Both outlive the processor, whose capture thread reads the variable whenever it connects.
    std::optional<tidewarden::test::ScopedEnv> noSoundServer;
    std::unique_ptr<tidewarden::test::PulseTestServer> pulseServer;  // outlives the processor
    std::unique_ptr<TidewardenProcessor> processor;
    std::unique_ptr<TidewardenEditor> editor;
    tidewarden::test::LogCollector log;
};

}  // namespace

TEST_F(StandaloneAppSource, NoSoundServerInputDefaultCaptureSaysWhy) {
    noSoundServer.emplace("PULSE_SERVER", ("unix:" + path("no-sound-server")).c_str());
    makeStandalone();
    EXPECT_EQ(processor->session().sourceChoice(), SourceChoice::audioInput)
        << "the input is the default until a sound server answers";
    ASSERT_TRUE(applyUntil(
        [&] {
            return processor->session().snapshot().source.soundServer ==
                   tidewarden::audio::SoundServerProbe::Answer::no;
        },
        10s));
    processor->timerCallback();
    EXPECT_EQ(processor->session().sourceChoice(), SourceChoice::audioInput)
        << "the input is the default when nothing can be captured";

    // Chosen anyway: the capture feeds the ring with silence (never the input) and says why.
    processor->session().pickSource(SourceChoice::computerAudio);
    EXPECT_TRUE(ProcessorTestAccess::captureRunning(*processor))
        << "the input would feed the ring in the capture's place";
    ASSERT_TRUE(applyUntil([&] { return ProcessorTestAccess::captureFailed(*processor); }, 10s));
    EXPECT_EQ(captureError().rfind("Connecting to the sound server failed (", 0), 0u) << captureError();
    EXPECT_FALSE(processor->session().snapshot().source.captureNoOutput);
    juce::AudioBuffer<float> block(2, 480);
    for (int j = 0; j < 480; ++j) block.setSample(0, j, 0.9f), block.setSample(1, j, 0.9f);
    juce::MidiBuffer midi;
    const auto written = ringOf(*processor).writeIndex.load();
    processor->processBlock(block, midi);
    EXPECT_EQ(ringOf(*processor).writeIndex.load() - written, 0u)
        << "the input reached the ring while computer audio is chosen";

    // A saved "computer audio" restored where nothing can be captured becomes the input.
    juce::MemoryBlock state;
    processor->getStateInformation(state);
    processor->session().pickSource(SourceChoice::audioInput);
    EXPECT_FALSE(ProcessorTestAccess::captureRunning(*processor));
    processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    processor->timerCallback();
    EXPECT_EQ(processor->session().sourceChoice(), SourceChoice::audioInput);
    EXPECT_FALSE(ProcessorTestAccess::captureFailed(*processor));
}

TEST_F(StandaloneAppSource, ComputerAudioFeedsTheServerAtItsOwnRateAndTheInputBringsTheHostRateBack) {
    if (!fs::exists(tidewarden::test::kPacat)) GTEST_SKIP() << "pacat is not installed";
    tidewarden::test::PulseTestServer pulse(folder);
    std::string why;
    if (!pulse.start(&why, 44100)) GTEST_SKIP() << "a private PulseAudio could not start here: " << why;
    makeStandalone();
    ASSERT_TRUE(processor->session().start());
    collectLog();

    // Computer audio is the default once the sound server has answered, and the capture's rate
    // reaches the server as soon as it records.
    ASSERT_TRUE(applyUntil([&] { return ProcessorTestAccess::captureRate(*processor) == 44100.0; }, 10s))
        << captureError();
    EXPECT_EQ(processor->session().sourceChoice(), SourceChoice::computerAudio)
        << "computer audio is the default when a sound server answers";
    EXPECT_TRUE(ProcessorTestAccess::captureRunning(*processor));
    EXPECT_FALSE(ProcessorTestAccess::captureFailed(*processor)) << captureError();
    EXPECT_TRUE(waitFor([&] { return logged("source rate 44100 Hz"); }, 5s))
        << "the server was not told the capture's rate";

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
    processor->session().takePeaks();
    processor->session().openPairing();
    std::string link;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto s = processor->session().snapshot().stats;
            if (s.invite.open && s.port != 0) link = s.invite.uri;
            return !link.empty();
        },
        20s));
    const auto heard = tidewarden::test::runToEnd(kProgram,
                                                  {"listen", "--store", path("receiver-store"), "--link", link,
                                                   "--host", "127.0.0.1", "--out", path("heard.wav"), "--seconds", "2"},
                                                  30s, {tidewarden::test::configHomeVariable(path("receiver-config"))});
    ASSERT_EQ(heard.status, 0) << heard.err;
    std::string error;
    const auto wav = tidewarden::audio::readWavFile(path("heard.wav"), &error);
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
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(std::max<std::size_t>(loud, 1))), kAmplitude / std::sqrt(2.0),
                0.1);
    EXPECT_GT(ProcessorTestAccess::peakLeft(*processor), 0.4f) << "the captured audio is metered";

    // Back to the input: the capture stops and the server converts from the host's rate again.
    processor->session().pickSource(SourceChoice::audioInput);
    EXPECT_FALSE(ProcessorTestAccess::captureRunning(*processor));
    EXPECT_TRUE(waitFor([&] { return logged("source rate 48000 Hz"); }, 5s))
        << "the server was not told the host's rate";

    processor->session().stop();
    player->stop(5s);
}

TEST_F(StandaloneAppSource, PickedAgainOrServerBackItRecordsAgain) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(openEditor());
    const auto isRecording = [&] { return recording(); };
    std::string why;
    EXPECT_EQ(editor->sourceBoxForTest().getSelectedId(), 1) << "the box shows the source the probe chose";
    EXPECT_TRUE(editor->warningTextForTest().isEmpty()) << editor->warningTextForTest();

    // The sound server goes away: silence, and the editor says why (never the input instead).
    pulseServer->stop();
    ASSERT_TRUE(applyUntil([&] { return ProcessorTestAccess::captureFailed(*processor); }, 10s));
    EXPECT_TRUE(ProcessorTestAccess::captureRunning(*processor));
    editor->refreshStatus();
    EXPECT_TRUE(editor->warningTextForTest().startsWith("Can't capture computer audio: "))
        << editor->warningTextForTest();
    EXPECT_TRUE(editor->warningTextForTest().endsWith("Then choose the source again.")) << editor->warningTextForTest();

    // Back; the user follows the advice and picks "Computer audio", the item already chosen.
    ASSERT_TRUE(pulseServer->start(&why, 44100)) << why;
    pick(1);
    ASSERT_TRUE(applyUntil(isRecording, 10s)) << captureError();
    editor->refreshStatus();
    EXPECT_TRUE(editor->warningTextForTest().isEmpty()) << editor->warningTextForTest();

    // Away and back again, with nobody picking anything: the capture records again by itself.
    pulseServer->stop();
    ASSERT_TRUE(applyUntil([&] { return ProcessorTestAccess::captureFailed(*processor); }, 10s));
    ASSERT_TRUE(pulseServer->start(&why, 44100)) << why;
    EXPECT_TRUE(applyUntil(isRecording, 15s)) << captureError();
}

TEST_F(StandaloneAppSource, OutputChangeSendsOnlyANewRate) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    if (IsSkipped()) return;
    ASSERT_TRUE(processor->session().start());  // at the capture's rate, which the server logs at no change
    collectLog();

    const auto pactl = [](const std::vector<std::string>& args) {
        const auto r = tidewarden::test::runToEnd("/usr/bin/pactl", args, 10s);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    const auto recordingOutput = [&](const std::string& description) {
        return applyUntil([&] { return ProcessorTestAccess::captureStatus(*processor).output == description; }, 10s);
    };
    for (const auto& [sink, description, rate] :
         {std::tuple{"tidewarden_same", "Same", 44100}, std::tuple{"tidewarden_fast", "Fast", 48000}})
        pactl({"load-module", "module-null-sink", std::string("sink_name=") + sink,
               std::string("sink_properties=device.description=") + description, "rate=" + std::to_string(rate),
               "channels=2"});

    // An output at the same rate: recorded, and the stream goes on in the same epoch.
    pactl({"set-default-sink", "tidewarden_same"});
    ASSERT_TRUE(recordingOutput("Same")) << ProcessorTestAccess::captureStatus(*processor).output;
    for (int round = 0; round < 3; ++round) {  // a few more timer rounds, and the server's ticks
        processor->timerCallback();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(logCount("source rate"), 0u) << "the same rate made a new epoch";

    // At another rate: the server converts from the new one.
    pactl({"set-default-sink", "tidewarden_fast"});
    ASSERT_TRUE(recordingOutput("Fast")) << ProcessorTestAccess::captureStatus(*processor).output;
    EXPECT_TRUE(applyUntil([&] { return logged("source rate 48000 Hz"); }, 5s))
        << "the server was not told the new rate";
    EXPECT_EQ(logCount("source rate"), 1u);
    EXPECT_EQ(processor->session().snapshot().sampleRate, 48000.0);
    processor->session().stop();
}

// With the sound server frozen (SIGSTOP: its socket accepts, nothing answers), nothing the window
// does waits for it. The goal is 50 ms per call; the bound here is generous (a busy test machine),
// yet far below the 3 s a blocking probe or connection took.
TEST_F(StandaloneAppSource, AFrozenSoundServerNeverHoldsUpTheWindow) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    if (IsSkipped()) return;

    pulseServer->pause();
    std::vector<std::pair<std::string, double>> times;
    const auto timed = [&](const std::string& what, const std::function<void()>& call) {
        const auto began = std::chrono::steady_clock::now();
        call();
        times.emplace_back(what,
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    };
    timed("open the editor", [&] { editor.reset(dynamic_cast<TidewardenEditor*>(processor->createEditor())); });
    ASSERT_NE(editor, nullptr);
    timed("refresh the editor", [&] { editor->refreshStatus(); });
    timed("pick the audio input", [&] { pick(2); });  // stops the capture
    EXPECT_FALSE(ProcessorTestAccess::captureRunning(*processor));
    timed("pick computer audio", [&] { pick(1); });  // starts it
    timed("pick computer audio again", [&] { pick(1); });
    for (int i = 0; i < 5; ++i) {
        timed("timer", [&] { processor->timerCallback(); });
        timed("refresh the editor", [&] { editor->refreshStatus(); });
        std::this_thread::sleep_for(200ms);
    }
    juce::MemoryBlock state;
    processor->getStateInformation(state);
    timed("restore computer audio",
          [&] { processor->setStateInformation(state.getData(), static_cast<int>(state.getSize())); });
    timed("close the editor", [&] { editor.reset(); });
    timed("close the processor", [&] { processor.reset(); });

    double longest = 0;
    for (const auto& [what, ms] : times) {
        longest = std::max(longest, ms);
        EXPECT_LT(ms, 1000.0) << what << " waited for the frozen sound server";
    }
    std::cout << "[ frozen   ] longest message-thread call: " << longest << " ms\n";
    pulseServer->resume();
}

TEST_F(StandaloneAppSource, WithoutAnOutputTheWindowSaysSo) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(openEditor());

    const auto unloaded = tidewarden::test::runToEnd("/usr/bin/pactl", {"unload-module", "module-null-sink"}, 10s);
    ASSERT_EQ(unloaded.status, 0) << unloaded.err;
    ASSERT_TRUE(applyUntil([&] { return processor->session().snapshot().source.captureNoOutput; }, 10s))
        << captureError();
    EXPECT_TRUE(ProcessorTestAccess::captureFailed(*processor));
    editor->refreshStatus();
    EXPECT_EQ(
        editor->warningTextForTest(),
        "Can't capture computer audio: Finding the output device failed (No such entity). The phone hears silence "
        "until the computer has an output device.");
}

// A capture that cannot even start (no thread, no main loop) leaves computer audio chosen: the
// host's blocks bring silence in its place, never the input, the window says why, and the start is
// tried again by itself.
TEST_F(StandaloneAppSource, ACaptureThatCannotStartSharesSilenceNeverTheInputAndIsTriedAgain) {
    noSoundServer.emplace("PULSE_SERVER", ("unix:" + path("no-sound-server")).c_str());
    makeStandalone();
    ProcessorTestAccess::failCaptureStarts(*processor, true);
    ProcessorTestAccess::setSharing(*processor, true);  // the audio path writes as it does for a server
    processor->session().pickSource(SourceChoice::computerAudio);
    EXPECT_TRUE(ProcessorTestAccess::captureRunning(*processor)) << "the input would feed the ring";
    EXPECT_FALSE(ProcessorTestAccess::captureFeeds(*processor));
    EXPECT_TRUE(ProcessorTestAccess::captureFailed(*processor));
    EXPECT_EQ(captureError(), "Starting the capture failed (Resource temporarily unavailable)");
    ASSERT_NO_FATAL_FAILURE(openEditor());
    editor->refreshStatus();
    EXPECT_TRUE(editor->warningTextForTest().startsWith("Can't capture computer audio: Starting the capture failed"))
        << editor->warningTextForTest();

    auto& ring = ringOf(*processor);
    ring.drain();
    juce::AudioBuffer<float> block(2, 480);
    juce::MidiBuffer midi;
    for (int round = 0; round < 5; ++round) {
        for (int j = 0; j < 480; ++j) block.setSample(0, j, 0.9f), block.setSample(1, j, -0.9f);
        processor->processBlock(block, midi);
        processor->timerCallback();  // tries again, still failing
    }
    EXPECT_EQ(block.getMagnitude(0, 480), 0.0f) << "the standalone app passes nothing through";
    std::vector<float> written(2 * 480 * 5);
    ASSERT_EQ(ring.read(written.data(), 480 * 5, 2), 480u * 5) << "the stream lost its pace";
    EXPECT_EQ(
        *std::max_element(written.begin(), written.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }),
        0.0f)
        << "the input reached the ring while computer audio is chosen";

    // The cause goes away: the capture starts at the next try, without anyone picking anything.
    ProcessorTestAccess::failCaptureStarts(*processor, false);
    EXPECT_TRUE(applyUntil([&] { return ProcessorTestAccess::captureFeeds(*processor); }, 10s)) << captureError();
    ProcessorTestAccess::setSharing(*processor, false);
}
