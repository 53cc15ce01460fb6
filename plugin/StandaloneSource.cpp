// The standalone app's source: its audio input or everything the computer plays. Message thread
// only, but for the audio thread's handshake (beginHostBlock/endHostBlock); nothing here waits for
// the sound server.

#include "plugin/StandaloneSource.h"

#include "plugin/EditorTexts.h"

#include <chrono>
#include <thread>

namespace {

using Answer = tidewarden::SoundServerProbe::Answer;
using CaptureState = tidewarden::ComputerAudioCapture::State;

juce::String nameText(const juce::String& text) { return phoneNameText(text.toStdString()); }

}  // namespace

StandaloneSource::StandaloneSource(bool standaloneApp, tidewarden::ComputerAudioCapture::Callback callback,
                                   void* callbackContext)
    : standalone(standaloneApp), onCapture(callback), context(callbackContext) {
    // The standalone app shares everything the computer plays when it can, else its input.
    if (standalone) awaitSoundServer();
}

StandaloneSource::~StandaloneSource() {
    if (capture != nullptr) capture->stop();  // no capture callback runs after this
    captureRunning.store(false);
}

StandaloneSource::State StandaloneSource::state() const {
    State s;
    s.choice = choice_.load();
    s.captureRecording = captureRunning.load() && !captureFailed.load();
    s.captureNoOutput = captureNoOutput.load();
    s.monoInput = mono.load();
    s.soundServer = probe.answer();
    const juce::ScopedLock lock(textLock);
    s.inputName = inputName;
    s.captureError = captureError;
    s.inputError = inputError;
    return s;
}

void StandaloneSource::awaitSoundServer() {
    awaitsProbe.store(true);
    probe.request();
}

void StandaloneSource::restore(SourceChoice choice) {
    captureFailed.store(false);  // a restored source is tried again
    if (!standalone || choice != SourceChoice::computerAudio) {
        awaitsProbe.store(false);
        choice_.store(choice);
        return;
    }
    // Computer audio where no sound server answers becomes the input; until the probe has
    // answered, the source stays what it is.
    switch (probe.answer()) {
        case Answer::yes:
            awaitsProbe.store(false);
            choice_.store(SourceChoice::computerAudio);
            break;
        case Answer::no:
            awaitsProbe.store(false);
            choice_.store(SourceChoice::audioInput);
            break;
        case Answer::unknown: awaitSoundServer(); break;
    }
}

void StandaloneSource::pick(SourceChoice choice) {
    awaitsProbe.store(false);
    choice_.store(choice);
    if (choice == SourceChoice::computerAudio) {
        if (captureRunning.load()) {
            // Chosen again while it cannot record: ask the sound server now, not at the next retry.
            std::string error;
            if (capture->isRunning()) capture->retryNow();
            else capture->start(error);
        } else {
            captureFailed.store(false);  // a capture that could not start is started again
        }
    }
}

bool StandaloneSource::beginHostBlock() noexcept {
    // Raised first: the message thread, which raises captureRunning before the capture starts,
    // then waits for this block to be done with the ring.
    hostWriting.store(true);
    if (!captureRunning.load()) return true;
    hostWriting.store(false, std::memory_order_release);
    return false;
}

void StandaloneSource::apply() {
    if (!standalone) return;
    refreshInput();
    if (awaitsProbe.load()) {
        const auto answer = probe.answer();
        if (answer != Answer::unknown) {
            awaitsProbe.store(false);
            choice_.store(answer == Answer::yes ? SourceChoice::computerAudio : SourceChoice::audioInput);
        }
    }
    const bool wantComputerAudio = choice_.load() == SourceChoice::computerAudio;
    const bool running = captureRunning.load();

    if (!wantComputerAudio) {
        if (!running) return;
        capture->stop();  // no callback runs after this returns
        captureRunning.store(false);
        captureFailed.store(false);
        captureNoOutput.store(false);
        return;  // processBlock feeds the ring again, at the host's rate
    }
    if (running) {
        followCapture();
        return;
    }
    if (captureFailed.load()) return;  // could not even start: not again until the user picks it

    if (capture == nullptr) capture = std::make_unique<tidewarden::ComputerAudioCapture>(onCapture, context);
    // Raised before the start, so processBlock stops feeding the ring before the capture begins.
    // A block that was already past that test finishes first: one producer at a time. From here
    // on only the capture feeds the ring, with silence while it has nothing to record: never the
    // input in its place.
    captureRunning.store(true);
    while (hostWriting.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::string error;
    if (!capture->start(error)) {
        captureRunning.store(false);
        captureFailed.store(true);
        const juce::ScopedLock lock(textLock);
        captureError = juce::String::fromUTF8(error.c_str());
        return;
    }
    followCapture();
}

void StandaloneSource::followCapture() {
    const auto status = capture->status();
    const bool cannotRecord = status.state == CaptureState::failed || status.state == CaptureState::noOutput;
    captureFailed.store(cannotRecord);
    captureNoOutput.store(status.state == CaptureState::noOutput);
    const auto error = cannotRecord ? juce::String::fromUTF8(status.error.c_str()) : juce::String();
    {
        const juce::ScopedLock lock(textLock);
        if (captureError != error) captureError = error;
    }
    // Another output at another rate: the server converts from the new one (a new epoch).
    captureSampleRate.store(capture->sampleRate());
}

void StandaloneSource::setDevices(juce::AudioDeviceManager* manager) {
    devices = manager;
    refreshInput();
}

// The input device's name and whether it delivers one channel, as the editor shows them.
void StandaloneSource::refreshInput() {
    if (devices == nullptr) return;
    const auto setup = devices->getAudioDeviceSetup();
    const auto* device = devices->getCurrentAudioDevice();
    const int inputs = device != nullptr ? device->getActiveInputChannels().countNumberOfSetBits() : 0;
    mono.store(inputs == 1);
    const juce::ScopedLock lock(textLock);
    inputName = device != nullptr ? setup.inputDeviceName : juce::String();
}

juce::String StandaloneSource::inputDeviceName() const {
    const juce::ScopedLock lock(textLock);
    return inputName;
}

juce::StringArray StandaloneSource::inputDeviceNames() const {
    if (devices == nullptr) return {};
    auto* type = devices->getCurrentDeviceTypeObject();
    return type != nullptr ? type->getDeviceNames(true) : juce::StringArray();
}

juce::String StandaloneSource::chooseInputDevice(const juce::String& name) {
    if (devices == nullptr) return "No audio device is open";
    const auto previous = devices->getAudioDeviceSetup();
    auto setup = previous;
    setup.inputDeviceName = name;
    setup.useDefaultInputChannels = true;
    const auto error = devices->setAudioDeviceSetup(setup, true);
    // A device that cannot be opened leaves none open: the one that was is opened again, and the
    // editor says why the chosen one is not in use.
    if (error.isNotEmpty()) devices->setAudioDeviceSetup(previous, true);
    refreshInput();
    const juce::ScopedLock lock(textLock);
    inputError = error.isEmpty() ? juce::String()
                                 : juce::String::fromUTF8("\xe2\x80\x9c") + nameText(name) + juce::String::fromUTF8("\xe2\x80\x9d (") +
                                       nameText(error) + ")";
    return error;
}
