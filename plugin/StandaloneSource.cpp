// The standalone app's source: its audio input (through the host's processBlock) or everything the
// computer plays (through the capture, on a thread of its own). Message thread only. Nothing here
// waits for the sound server: the capture and the probe talk to it on threads of their own, and
// what they found is picked up here (from the timer, every 200 ms).

#include "plugin/EditorTexts.h"
#include "plugin/PluginProcessor.h"

#include <chrono>
#include <thread>

namespace {

using Answer = tidewarden::SoundServerProbe::Answer;
using CaptureState = tidewarden::ComputerAudioCapture::State;

juce::String nameText(const juce::String& text) { return phoneNameText(text.toStdString()); }

}  // namespace

void TidewardenProcessor::awaitSoundServer() {
    sourceAwaitsProbe.store(true);
    soundServerProbe.request();
}

void TidewardenProcessor::probeSoundServer() { soundServerProbe.request(); }

TidewardenProcessor::SoundServerAnswer TidewardenProcessor::soundServerAnswer() const { return soundServerProbe.answer(); }

void TidewardenProcessor::restoreStandaloneSource(int source) {
    captureFailed.store(false);  // a restored source is tried again
    if (!isStandalone() || source != 0) {
        sourceAwaitsProbe.store(false);
        standaloneSource.store(source);
        return;
    }
    // Computer audio where no sound server answers becomes the input; until the probe has
    // answered, the source stays what it is.
    switch (soundServerProbe.answer()) {
        case Answer::yes:
            sourceAwaitsProbe.store(false);
            standaloneSource.store(0);
            break;
        case Answer::no:
            sourceAwaitsProbe.store(false);
            standaloneSource.store(1);
            break;
        case Answer::unknown: awaitSoundServer(); break;
    }
}

void TidewardenProcessor::pickStandaloneSource(int source) {
    sourceAwaitsProbe.store(false);
    standaloneSource.store(source == 0 ? 0 : 1);
    if (source == 0) {
        if (captureRunning.load()) {
            // Chosen again while it cannot record: ask the sound server now, not at the next retry.
            std::string error;
            if (computerAudio->isRunning()) computerAudio->retryNow();
            else computerAudio->start(error);
        } else {
            captureFailed.store(false);  // a capture that could not start is started again
        }
    }
    applyStandaloneSource();
}

void TidewardenProcessor::applyStandaloneSource() {
    if (!isStandalone()) return;
    if (sourceAwaitsProbe.load()) {
        const auto answer = soundServerProbe.answer();
        if (answer != Answer::unknown) {
            sourceAwaitsProbe.store(false);
            standaloneSource.store(answer == Answer::yes ? 0 : 1);
        }
    }
    const bool wantComputerAudio = standaloneSource.load() == 0;
    const bool running = captureRunning.load();

    if (!wantComputerAudio) {
        if (!running) return;
        computerAudio->stop();  // no callback runs after this returns
        captureRunning.store(false);
        captureFailed.store(false);
        captureNoOutput.store(false);
        sendSourceRate(hostSampleRate.load());  // processBlock feeds the ring again
        return;
    }
    if (running) {
        followCapture();
        return;
    }
    if (captureFailed.load()) return;  // could not even start: not again until the user picks it

    if (computerAudio == nullptr)
        computerAudio = std::make_unique<tidewarden::ComputerAudioCapture>(&TidewardenProcessor::onComputerAudio, this);
    // Raised before the start, so processBlock stops feeding the ring before the capture begins.
    // A block that was already past that test finishes first: one producer at a time. From here
    // on only the capture feeds the ring, with silence while it has nothing to record: never the
    // input in its place.
    captureRunning.store(true);
    while (hostWriting.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::string error;
    if (!computerAudio->start(error)) {
        captureRunning.store(false);
        captureFailed.store(true);
        const juce::ScopedLock lock(nameLock);
        captureError = juce::String::fromUTF8(error.c_str());
        return;
    }
    captureSampleRate.store(computerAudio->sampleRate());
    sendSourceRate(captureSampleRate.load());
    followCapture();
}

void TidewardenProcessor::followCapture() {
    const auto status = computerAudio->status();
    const bool cannotRecord = status.state == CaptureState::failed || status.state == CaptureState::noOutput;
    captureFailed.store(cannotRecord);
    captureNoOutput.store(status.state == CaptureState::noOutput);
    const auto error = cannotRecord ? juce::String::fromUTF8(status.error.c_str()) : juce::String();
    {
        const juce::ScopedLock lock(nameLock);
        if (captureError != error) captureError = error;
    }
    // Another output at another rate: the server converts from the new one (a new epoch).
    const double rate = computerAudio->sampleRate();
    if (rate != captureSampleRate.load()) {
        captureSampleRate.store(rate);
        sendSourceRate(rate);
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
    const auto previous = standaloneDevices->getAudioDeviceSetup();
    auto setup = previous;
    setup.inputDeviceName = name;
    setup.useDefaultInputChannels = true;
    const auto error = standaloneDevices->setAudioDeviceSetup(setup, true);
    // A device that cannot be opened leaves none open: the one that was is opened again, and the
    // editor says why the chosen one is not in use.
    if (error.isNotEmpty()) standaloneDevices->setAudioDeviceSetup(previous, true);
    refreshStandaloneInput();
    const juce::ScopedLock lock(nameLock);
    inputError = error.isEmpty() ? juce::String()
                                 : juce::String::fromUTF8("\xe2\x80\x9c") + nameText(name) + juce::String::fromUTF8("\xe2\x80\x9d (") +
                                       nameText(error) + ")";
    return error;
}
