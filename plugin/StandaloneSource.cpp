// The standalone app's source: its audio input or everything the computer plays. Message thread
// only, but for the audio thread's handshake (beginHostBlock/endHostBlock); nothing here waits for
// the sound server.

#include "plugin/StandaloneSource.h"

#include "plugin/EditorTexts.h"

#include <chrono>
#include <thread>

namespace tidewarden::plugin {

namespace {

juce::String nameText(const juce::String& text) { return phoneNameText(text.toStdString()); }

}  // namespace

StandaloneSource::StandaloneSource(bool standaloneApp, tidewarden::audio::ComputerAudioCapture::Callback callback,
                                   void* callbackContext,
                                   tidewarden::audio::ComputerAudioCapture::RateCallback rateCallback,
                                   void* rateCallbackContext)
    : standalone(standaloneApp),
      onCapture(callback),
      context(callbackContext),
      onRate(rateCallback),
      rateContext(rateCallbackContext) {
    // The standalone app shares everything the computer plays when it can, else its input.
    if (standalone) awaitSoundServer();
}

StandaloneSource::~StandaloneSource() { stopCapture(); }

void StandaloneSource::stopCapture() {
    if (capture != nullptr) capture->stop();  // no capture callback runs after this
    if (feeder.load() == Feeder::capture) feeder.store(Feeder::hostSilence);
}

StandaloneSource::State StandaloneSource::state() const {
    State s;
    s.choice = choice_.load();
    s.captureRecording = feeder.load() == Feeder::capture && !captureFailed.load();
    s.captureTrouble = trouble.load();
    s.captureNoOutput = s.captureTrouble == CaptureTrouble::noOutput;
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
    nextStart = {};
    if (!standalone || choice != SourceChoice::computerAudio) {
        awaitsProbe.store(false);
        choice_.store(choice);
        return;
    }
    // Computer audio where no sound server answers becomes the input; until the probe has
    // answered, the source stays what it is.
    switch (probe.answer()) {
        case audio::SoundServerProbe::Answer::yes:
            awaitsProbe.store(false);
            choice_.store(SourceChoice::computerAudio);
            break;
        case audio::SoundServerProbe::Answer::no:
            awaitsProbe.store(false);
            choice_.store(SourceChoice::audioInput);
            break;
        case audio::SoundServerProbe::Answer::unknown: awaitSoundServer(); break;
    }
}

void StandaloneSource::pick(SourceChoice choice) {
    awaitsProbe.store(false);
    choice_.store(choice);
    if (choice != SourceChoice::computerAudio) return;
    // Chosen again while it cannot record: ask the sound server now, not at the next retry.
    if (feeder.load() == Feeder::capture && capture->isRunning()) capture->retryNow();
    else nextStart = {};  // a capture that could not start is started again by apply()
}

StandaloneSource::HostBlock StandaloneSource::beginHostBlock() noexcept {
    // Raised first: the message thread, which hands the ring to the capture before the capture
    // starts, then waits for this block to be done with the ring.
    hostWriting.store(true);
    switch (feeder.load()) {
        case Feeder::hostInput: return HostBlock::input;
        case Feeder::hostSilence: return HostBlock::silence;
        case Feeder::capture: break;
    }
    hostWriting.store(false, std::memory_order_release);
    return HostBlock::nothing;
}

void StandaloneSource::apply() {
    if (!standalone) return;
    refreshInput();
    if (awaitsProbe.load()) {
        const auto answer = probe.answer();
        if (answer != audio::SoundServerProbe::Answer::unknown) {
            awaitsProbe.store(false);
            choice_.store(answer == audio::SoundServerProbe::Answer::yes ? SourceChoice::computerAudio
                                                                         : SourceChoice::audioInput);
        }
    }
    const bool wantComputerAudio = choice_.load() == SourceChoice::computerAudio;
    const auto feeding = feeder.load();

    if (!wantComputerAudio) {
        if (feeding == Feeder::hostInput) return;
        if (capture != nullptr) capture->stop();  // no callback runs after this returns
        feeder.store(Feeder::hostInput);
        captureFailed.store(false);
        trouble.store(CaptureTrouble::none);
        const juce::ScopedLock lock(textLock);
        captureError = {};
        return;  // processBlock feeds the ring again, at the host's rate
    }
    if (feeding == Feeder::capture) {
        followCapture();
        return;
    }
    // From here on the input never feeds the ring: silence in its place until a capture runs, and
    // a capture that could not start is tried again as one that lost its sound server would be.
    if (feeding == Feeder::hostInput) feeder.store(Feeder::hostSilence);
    if (std::chrono::steady_clock::now() >= nextStart) tryToStartCapture();
}

void StandaloneSource::tryToStartCapture() {
    if (capture == nullptr) {
        tidewarden::audio::ComputerAudioCapture::Options options;
        options.onRate = onRate;
        options.rateContext = rateContext;
        capture = std::make_unique<tidewarden::audio::ComputerAudioCapture>(onCapture, context, options);
    }
    // The ring is the capture's before the start, so processBlock stops writing before the capture
    // begins; a block that was already past that test finishes first: one producer at a time.
    feeder.store(Feeder::capture);
    while (hostWriting.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::string error;
    if (!start(*capture, error)) {
        feeder.store(Feeder::hostSilence);
        captureFailed.store(true);
        trouble.store(CaptureTrouble::cannotStart);
        nextStart = std::chrono::steady_clock::now() + tidewarden::audio::ComputerAudioCapture::Options().retryAfter;
        const juce::ScopedLock lock(textLock);
        captureError = juce::String::fromUTF8(error.c_str());
        return;
    }
    followCapture();
}

void StandaloneSource::followCapture() {
    const auto status = capture->status();
    const bool cannotRecord = status.state == audio::ComputerAudioCapture::State::failed ||
                              status.state == audio::ComputerAudioCapture::State::noOutput ||
                              status.state == audio::ComputerAudioCapture::State::refused;
    captureFailed.store(cannotRecord);
    trouble.store(status.state == audio::ComputerAudioCapture::State::noOutput  ? CaptureTrouble::noOutput
                  : status.state == audio::ComputerAudioCapture::State::refused ? CaptureTrouble::refused
                  : status.state == audio::ComputerAudioCapture::State::failed  ? CaptureTrouble::noSoundServer
                                                                                : CaptureTrouble::none);
    const auto error = cannotRecord ? juce::String::fromUTF8(status.error.c_str()) : juce::String();
    {
        const juce::ScopedLock lock(textLock);
        if (captureError != error) captureError = error;
    }
    // The rate of what the capture hands out arrives with its blocks (noteCaptureRate), before
    // the first of them.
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
                                 : juce::String::fromUTF8("\xe2\x80\x9c") + nameText(name) +
                                       juce::String::fromUTF8("\xe2\x80\x9d (") + nameText(error) + ")";
    return error;
}

}  // namespace tidewarden::plugin
