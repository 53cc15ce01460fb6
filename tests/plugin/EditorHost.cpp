// A small plug-in host for the end-to-end editor tests: it loads the built Tidewarden.vst3 through
// JUCE's VST3 hosting, shows the plug-in's own editor in a real top-level window, and plays a sine
// through the plug-in from an audio thread of its own, as a DAW's track would.
//   plugin_editor_host BUNDLE [DBFS] [HZ]      (default -6 dBFS, 440 Hz, 48 kHz stereo)
// It prints "host: ready" once the window is up and runs until it is asked to quit (SIGINT).

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Loads the plug-in bundle named on the command line, shows its editor on the desktop and feeds it
// a sine in real time. initialise builds the plug-in, the window and the audio thread in that
// order, because the later two use the plug-in, and shutdown takes them down the other way round.
// The rate and block size here go both to prepareToPlay and to the audio loop, so the blocks match
// what the plug-in was prepared for.
constexpr double kRate = 48000.0;
constexpr int kBlock = 480;

class AudioThread final : public juce::Thread {
public:
    AudioThread(juce::AudioProcessor& p, float amplitude, double hz)
        : juce::Thread("host audio"),
          plugin(p),
          gain(amplitude),
          step(juce::MathConstants<double>::twoPi * hz / kRate) {}
    // Paces itself by an absolute deadline: 480 frames at 48 kHz move it on by 10 ms per block,
    // whatever the sleep really took. Oversleeping therefore does not add up, and a late block
    // skips the sleep until the loop has caught up.
    void run() override {
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        auto next = juce::Time::getMillisecondCounterHiRes();
        while (!threadShouldExit()) {
            for (int j = 0; j < kBlock; ++j) {
                const auto s = static_cast<float>(gain * std::sin(phase));
                buffer.setSample(0, j, s);
                buffer.setSample(1, j, s);
                // The phase carries over from block to block, so the sine has no jump at a block's
                // edge. At 440 Hz the step is about 0.0576 radians a sample.
                phase += step;
            }
            // The plug-in works in place and may overwrite the buffer, which is why both channels
            // are filled again before each call.
            plugin.processBlock(buffer, midi);
            next += 1000.0 * kBlock / kRate;
            const auto wait = next - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0) juce::Thread::sleep(static_cast<int>(wait));
        }
    }

private:
    juce::AudioProcessor& plugin;
    const double gain, step;
    double phase = 0.0;
};

class HostWindow final : public juce::DocumentWindow {
public:
    HostWindow()
        : juce::DocumentWindow("Tidewarden in a host", juce::Colours::black, juce::DocumentWindow::closeButton) {}
    // Quitting the application, rather than closing the window here, leaves the teardown to
    // shutdown and its order.
    void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
};

class EditorHostApp final : public juce::JUCEApplication {
public:
    const juce::String getApplicationName() override { return "plugin_editor_host"; }
    const juce::String getApplicationVersion() override { return "1"; }

    void initialise(const juce::String&) override {
        const auto args = getCommandLineParameterArray();
        if (args.isEmpty()) return fail("usage: plugin_editor_host BUNDLE [DBFS] [HZ]");
        const float dbfs = args.size() > 1 ? args[1].getFloatValue() : -6.0f;
        const double hz = args.size() > 2 ? args[2].getDoubleValue() : 440.0;

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, args[0]);
        if (found.isEmpty()) return fail("no plug-in in " + args[0]);
        juce::String error;
        plugin = format.createInstanceFromDescription(*found[0], kRate, kBlock, error);
        if (plugin == nullptr) return fail("cannot load the plug-in: " + error);
        plugin->prepareToPlay(kRate, kBlock);

        window = std::make_unique<HostWindow>();
        window->setUsingNativeTitleBar(false);
        // Non-owned: the window will not delete the editor, so shutdown has to. The true makes the
        // window take the editor's size.
        window->setContentNonOwned(plugin->createEditorIfNeeded(), true);
        window->setTopLeftPosition(40, 40);
        window->setVisible(true);

        audio = std::make_unique<AudioThread>(*plugin, juce::Decibels::decibelsToGain(dbfs), hz);
        audio->startThread(juce::Thread::Priority::high);
        std::printf("host: ready\n");
        // Piped output is buffered, so without the flush a waiting parent process would not see
        // the line yet.
        std::fflush(stdout);
    }

    void shutdown() override {
        // The thread goes first, as it calls processBlock through a reference to the plug-in. It
        // gets up to two seconds to finish its block.
        if (audio != nullptr) audio->stopThread(2000);
        if (window != nullptr) {
            if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*>(window->getContentComponent())) {
                window->clearContentComponent();
                // The processor must forget its editor before the editor is deleted, and both must
                // happen while the plug-in still exists.
                plugin->editorBeingDeleted(editor);
                delete editor;
            }
        }
        window.reset();
        if (plugin != nullptr) plugin->releaseResources();
        plugin.reset();
    }

private:
    // quit only asks the message loop to end, so callers return straight after this. The members
    // not yet built stay null, which shutdown checks for.
    void fail(const juce::String& why) {
        std::fprintf(stderr, "plugin_editor_host: %s\n", why.toRawUTF8());
        setApplicationReturnValue(1);
        quit();
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<HostWindow> window;
    std::unique_ptr<AudioThread> audio;
};

}  // namespace

START_JUCE_APPLICATION(EditorHostApp)
