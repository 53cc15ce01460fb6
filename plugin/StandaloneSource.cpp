// The standalone app's source: its audio input (through the host's processBlock) or everything the
// computer plays (through the capture, on a thread of its own). Message thread only.

#include "plugin/PluginProcessor.h"

#include <chrono>
#include <thread>

bool TidewardenProcessor::canCaptureComputerAudio() { return tidewarden::ComputerAudioCapture::isSupported(); }

void TidewardenProcessor::applyStandaloneSource() {
    if (!isStandalone()) return;
    const bool wantComputerAudio = standaloneSource.load() == 0;
    const bool running = tapRunning.load();

    // The capture ended on its own (the sound server went away): fall back to the input until the
    // user picks the source again.
    if (running && tap != nullptr && !tap->isRunning()) {
        tap->stop();
        tapRunning.store(false);
        tapFailed = true;
        {
            const juce::ScopedLock lock(nameLock);
            tapError = "Reading the capture stream failed (the sound server stopped)";
        }
        sendSourceRate(hostSampleRate);
        return;
    }

    if (!wantComputerAudio) {
        if (!running) return;
        tap->stop();  // no callback runs after this returns
        tapRunning.store(false);
        sendSourceRate(hostSampleRate);  // processBlock feeds the ring again
        return;
    }
    if (running || tapFailed) return;

    if (tap == nullptr) tap = std::make_unique<tidewarden::ComputerAudioCapture>(&TidewardenProcessor::onMacAudio, this);
    // Raised before the start, so processBlock stops feeding the ring before the capture begins.
    // A block that was already past that test finishes first: one producer at a time.
    tapRunning.store(true);
    while (hostWriting.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::string error;
    if (tap->start(error)) {
        tapSampleRate = tap->sampleRate();
        sendSourceRate(tapSampleRate);
        const juce::ScopedLock lock(nameLock);
        tapError.clear();
    } else {
        tapRunning.store(false);
        tapFailed = true;
        const juce::ScopedLock lock(nameLock);
        tapError = juce::String::fromUTF8(error.c_str());
    }
}

void TidewardenProcessor::setStandaloneDevices(juce::AudioDeviceManager* devices) {
    standaloneDevices = devices;
    refreshStandaloneInput();
}

// The input device's name and whether it delivers one channel, as the editor shows them.
void TidewardenProcessor::refreshStandaloneInput() {
    if (standaloneDevices == nullptr) return;
    const auto setup = standaloneDevices->getAudioDeviceSetup();
    const auto* device = standaloneDevices->getCurrentAudioDevice();
    const int inputs = device != nullptr ? device->getActiveInputChannels().countNumberOfSetBits() : 0;
    monoInput.store(inputs == 1);
    const juce::ScopedLock lock(nameLock);
    inputDeviceName = device != nullptr ? setup.inputDeviceName : juce::String();
}

juce::StringArray TidewardenProcessor::getInputDeviceNames() const {
    if (standaloneDevices == nullptr) return {};
    auto* type = standaloneDevices->getCurrentDeviceTypeObject();
    return type != nullptr ? type->getDeviceNames(true) : juce::StringArray();
}

juce::String TidewardenProcessor::chooseInputDevice(const juce::String& name) {
    if (standaloneDevices == nullptr) return "No audio device is open";
    auto setup = standaloneDevices->getAudioDeviceSetup();
    setup.inputDeviceName = name;
    setup.useDefaultInputChannels = true;
    const auto error = standaloneDevices->setAudioDeviceSetup(setup, true);
    refreshStandaloneInput();
    return error;
}
