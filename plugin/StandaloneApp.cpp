// The standalone app: JUCE's standalone window around the processor, with two differences. Its
// audio input always reaches the processor (the processor sends silence to the output, so there is
// no feedback loop to guard against, and JUCE's "input muted" banner never shows), and the
// processor gets the app's device manager, through which the editor lists and picks the input.

#include "plugin/PluginProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace tidewarden::plugin {

namespace {

class SharingPluginHolder final : public juce::StandalonePluginHolder {
public:
    // The base constructor creates the processor itself, and a virtual call made there cannot
    // reach the override below, so attaching is done again here. The false leaves ownership of the
    // settings with the app.
    explicit SharingPluginHolder(juce::PropertySet* settingsToUse)
        : juce::StandalonePluginHolder(settingsToUse, false) {
        attachProcessor();
    }
    // Needed because the base destructor can no longer reach the deletePlugin override.
    ~SharingPluginHolder() override { detachProcessor(); }

    void createPlugin() override {
        juce::StandalonePluginHolder::createPlugin();
        attachProcessor();
    }
    void deletePlugin() override {
        // Comes first, while the processor still exists.
        detachProcessor();
        juce::StandalonePluginHolder::deletePlugin();
    }

private:
    // Must follow the base class's creation of the processor. If the cast fails, only the input
    // settings change.
    void attachProcessor() {
        processorHasPotentialFeedbackLoop = false;
        shouldMuteInput.setValue(false);
        if (auto* p = dynamic_cast<TidewardenProcessor*>(processor.get()))
            p->session().setStandaloneDevices(&deviceManager);
    }
    // The device manager belongs to the holder, so the processor must not keep the pointer beyond
    // it. With no processor the cast gives null and nothing happens.
    void detachProcessor() {
        if (auto* p = dynamic_cast<TidewardenProcessor*>(processor.get())) p->session().setStandaloneDevices(nullptr);
    }
};

// After initialise, either window or headlessHolder owns the plug-in holder, never both.
class StandaloneApp final : public juce::JUCEApplication {
public:
    StandaloneApp() {
        juce::PropertiesFile::Options options;
        options.applicationName = JucePlugin_Name;
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        options.folderName = "~/.config";
        properties.setStorageParameters(options);
    }

    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override {
        auto holder = std::make_unique<SharingPluginHolder>(properties.getUserSettings());
        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) {
            headlessHolder = std::move(holder);  // no screen: run without a window
            return;
        }
        window = std::make_unique<juce::StandaloneFilterWindow>(
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
            std::move(holder));
        window->setVisible(true);
    }

    // The holders go before the save: they use the settings, and the window writes its position
    // there while being destroyed.
    void shutdown() override {
        headlessHolder = nullptr;
        window = nullptr;
        properties.saveIfNeeded();
    }

    // State is saved first, on each attempt. Cancelled modal components close asynchronously, so
    // the request is repeated after 100 ms until none is left, and only then does the app quit.
    void systemRequestedQuit() override {
        if (headlessHolder != nullptr) headlessHolder->savePluginState();
        if (window != nullptr) window->getPluginHolder()->savePluginState();
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents()) {
            juce::Timer::callAfterDelay(100, [] {
                // Looked up afresh, since the app may be gone when the delay ends.
                if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
            });
        } else {
            quit();
        }
    }

private:
    // Declared first, so destroyed last: the holders point to its settings.
    juce::ApplicationProperties properties;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
    std::unique_ptr<juce::StandalonePluginHolder> headlessHolder;
};

}  // namespace

}  // namespace tidewarden::plugin

// Stands at global scope because JUCE's start-up code calls it by this name; the caller owns the
// result.
juce::JUCEApplicationBase* juce_CreateApplication() { return new tidewarden::plugin::StandaloneApp(); }
