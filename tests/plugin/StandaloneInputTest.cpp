// What the standalone editor reads and picks through the processor: the input devices of the app's
// device manager, the chosen one's name, whether it delivers one channel, and why one that cannot
// be opened is not in use. A device type of our own stands in for the sound card, so the test
// knows exactly which devices exist.

#include "plugin/PluginEditor.h"
#include "tests/plugin/ProcessorTestAccess.h"

#include "tests/plugin/JuceTestEnvironment.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdlib>
#include <memory>

using namespace tidewarden::plugin;

namespace {

// An input that another program holds: it cannot be opened.
const juce::String kBusyInput = "Busy Input";

// An input-only or duplex device that never plays: it opens with the channels it has.
class FakeDevice final : public juce::AudioIODevice {
public:
    FakeDevice(const juce::String& deviceName, int inputs)
        : juce::AudioIODevice(deviceName, "Fake"), inputCount(inputs) {}
    juce::StringArray getOutputChannelNames() override { return {"Out 1", "Out 2"}; }
    juce::StringArray getInputChannelNames() override {
        juce::StringArray names;
        for (int i = 0; i < inputCount; ++i) names.add("In " + juce::String(i + 1));
        return names;
    }
    juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {480}; }
    int getDefaultBufferSize() override { return 480; }
    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double, int) override {
        if (getName() == kBusyInput) return "Device or resource busy";
        activeInputs = inputs;
        activeInputs.setRange(inputCount, 64, false);
        activeOutputs = outputs;
        activeOutputs.setRange(2, 64, false);
        opened = true;
        return {};
    }
    void close() override { opened = false; }
    bool isOpen() override { return opened; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return false; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 480; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    int inputCount;
    bool opened = false;
    juce::BigInteger activeInputs, activeOutputs;
};

// Three inputs, "USB Mic" (one channel), "Interface" (two) and kBusyInput, and one output.
class FakeDeviceType final : public juce::AudioIODeviceType {
public:
    FakeDeviceType() : juce::AudioIODeviceType("Fake") {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override {
        return wantInputNames ? juce::StringArray{"USB Mic", "Interface", kBusyInput} : juce::StringArray{"Speakers"};
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
        return device == nullptr ? -1 : getDeviceNames(asInput).indexOf(device->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String& input) override {
        const juce::String name = input.isNotEmpty() ? input : output;
        return new FakeDevice(name, input == "Interface" ? 2 : input == "USB Mic" ? 1 : 0);
    }
};

// As the standalone app does: a device manager that wants two inputs and two outputs, here on the
// fake devices, with "Interface" open.
void openFakeDevices(juce::AudioDeviceManager& devices) {
    devices.initialise(2, 2, nullptr, false);
    devices.addAudioDeviceType(std::make_unique<FakeDeviceType>());
    devices.setCurrentAudioDeviceType("Fake", true);
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = "Speakers";
    setup.inputDeviceName = "Interface";
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;
    ASSERT_EQ(devices.setAudioDeviceSetup(setup, true), "");
}

}  // namespace

TEST(StandaloneInput, TheEditorListsPicksAndSeesTheInputThroughTheProcessor) {
    juce::AudioDeviceManager devices;
    ASSERT_NO_FATAL_FAILURE(openFakeDevices(devices));

    const tidewarden::test::ScopedEnv noServer(
        "PULSE_SERVER", "unix:/nonexistent/tidewarden-no-sound-server");  // the input stays the source
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    auto p = std::make_unique<TidewardenProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_TRUE(p->session().inputDeviceNames().isEmpty()) << "no devices before the app hands them over";

    p->session().setStandaloneDevices(&devices);
    EXPECT_EQ(p->session().inputDeviceNames(), (juce::StringArray{"USB Mic", "Interface", kBusyInput}));
    EXPECT_FALSE(p->session().monoInput());
    EXPECT_EQ(p->session().snapshot().source.inputName, "Interface");

    // A one-channel input is sent to both sides, and names the source.
    EXPECT_EQ(p->session().chooseInputDevice("USB Mic"), "");
    EXPECT_TRUE(p->session().monoInput());
    EXPECT_EQ(p->session().snapshot().source.inputName, "USB Mic");
    ProcessorTestAccess::setSourceChoice(*p, SourceChoice::audioInput);
    EXPECT_TRUE(p->session().automaticName().startsWith("USB Mic "));

    EXPECT_EQ(p->session().chooseInputDevice("Interface"), "");
    EXPECT_FALSE(p->session().monoInput());

    // The app goes away first: the processor forgets its devices.
    p->session().setStandaloneDevices(nullptr);
    EXPECT_TRUE(p->session().inputDeviceNames().isEmpty());
    EXPECT_NE(p->session().chooseInputDevice("USB Mic"), "");
}

// An input that cannot be opened, picked in the editor's input box: the input that was open is
// opened again, and the window says which one could not be and why, until an input opens.
TEST(StandaloneInput, AnInputThatCannotBeOpenedSaysWhyInTheWindow) {
    juce::AudioDeviceManager devices;
    ASSERT_NO_FATAL_FAILURE(openFakeDevices(devices));

    const tidewarden::test::ScopedEnv noServer("PULSE_SERVER", "unix:/nonexistent/tidewarden-no-sound-server");
    const tidewarden::test::ScopedEnv noUpdates("TIDEWARDEN_UPDATE_URL", "off");
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    auto p = std::make_unique<TidewardenProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    p->session().setStandaloneDevices(&devices);
    p->session().pickSource(SourceChoice::audioInput);
    std::unique_ptr<TidewardenEditor> editor(dynamic_cast<TidewardenEditor*>(p->createEditor()));
    ASSERT_NE(editor, nullptr);
    auto& box = editor->inputBoxForTest();
    ASSERT_EQ(box.getNumItems(), 3);
    EXPECT_EQ(box.getText(), "Interface");
    EXPECT_TRUE(editor->warningTextForTest().isEmpty()) << editor->warningTextForTest();

    box.setSelectedItemIndex(2, juce::sendNotificationSync);  // as a click on the item does
    EXPECT_EQ(editor->warningTextForTest(),
              juce::String::fromUTF8("Can't open the audio input \xe2\x80\x9c"
                                     "Busy Input\xe2\x80\x9d (Device or resource busy). Choose another input."));
    EXPECT_EQ(box.getText(), "Interface") << "the box shows the input in use";
    ASSERT_NE(devices.getCurrentAudioDevice(), nullptr) << "no input is open any more";
    EXPECT_EQ(devices.getAudioDeviceSetup().inputDeviceName, "Interface");

    box.setSelectedItemIndex(0, juce::sendNotificationSync);
    EXPECT_TRUE(editor->warningTextForTest().startsWith("Microphone input")) << editor->warningTextForTest();
    EXPECT_EQ(box.getText(), "USB Mic");

    editor.reset();
    p->session().setStandaloneDevices(nullptr);
}
