// What the standalone editor reads and picks through the processor: the input devices of the app's
// device manager, the chosen one's name, and whether it delivers one channel. A device type of our
// own stands in for the sound card, so the test knows exactly which devices exist.

#include "plugin/PluginProcessor.h"

#include "tests/plugin/JuceTestEnvironment.h"

#include <gtest/gtest.h>

#include <juce_audio_devices/juce_audio_devices.h>

namespace {

// An input-only or duplex device that never plays: it opens with the channels it has.
class FakeDevice final : public juce::AudioIODevice {
public:
    FakeDevice(const juce::String& deviceName, int inputs) : juce::AudioIODevice(deviceName, "Fake"), inputCount(inputs) {}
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

// Two inputs, "USB Mic" (one channel) and "Interface" (two), and one output.
class FakeDeviceType final : public juce::AudioIODeviceType {
public:
    FakeDeviceType() : juce::AudioIODeviceType("Fake") {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override {
        return wantInputNames ? juce::StringArray{"USB Mic", "Interface"} : juce::StringArray{"Speakers"};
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

}  // namespace

TEST(StandaloneInput, TheEditorListsPicksAndSeesTheInputThroughTheProcessor) {
    // As the standalone app does: a device manager that wants two inputs and two outputs.
    juce::AudioDeviceManager devices;
    devices.initialise(2, 2, nullptr, false);
    devices.addAudioDeviceType(std::make_unique<FakeDeviceType>());
    devices.setCurrentAudioDeviceType("Fake", true);
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = "Speakers";
    setup.inputDeviceName = "Interface";
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;
    ASSERT_EQ(devices.setAudioDeviceSetup(setup, true), "");

    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    auto p = std::make_unique<TidewardenProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_TRUE(p->getInputDeviceNames().isEmpty()) << "no devices before the app hands them over";

    p->setStandaloneDevices(&devices);
    EXPECT_EQ(p->getInputDeviceNames(), (juce::StringArray{"USB Mic", "Interface"}));
    EXPECT_FALSE(p->monoInput.load());
    {
        const juce::ScopedLock lock(p->nameLock);
        EXPECT_EQ(p->inputDeviceName, "Interface");
    }

    // A one-channel input is sent to both sides, and names the source.
    EXPECT_EQ(p->chooseInputDevice("USB Mic"), "");
    EXPECT_TRUE(p->monoInput.load());
    {
        const juce::ScopedLock lock(p->nameLock);
        EXPECT_EQ(p->inputDeviceName, "USB Mic");
    }
    p->standaloneSource.store(1);
    EXPECT_TRUE(p->getAutomaticSourceName().startsWith("USB Mic "));

    EXPECT_EQ(p->chooseInputDevice("Interface"), "");
    EXPECT_FALSE(p->monoInput.load());

    // The app goes away first: the processor forgets its devices.
    p->setStandaloneDevices(nullptr);
    EXPECT_TRUE(p->getInputDeviceNames().isEmpty());
    EXPECT_NE(p->chooseInputDevice("USB Mic"), "");
}
