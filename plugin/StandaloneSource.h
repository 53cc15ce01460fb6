#pragma once

#include "audio/ComputerAudioCapture.h"
#include "audio/SoundServerProbe.h"
#include "audio/StreamRate.h"
#include "plugin/SourceChoice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

// The standalone app's source: its audio input (the host's processBlock feeds the ring) or
// everything the computer plays (the capture feeds it, on a thread of its own). Nothing here waits
// for the sound server: the capture and the probe talk to it on threads of their own, and what
// they found is picked up by apply() (from the processor's timer, every 200 ms).
//
// Threads: beginHostBlock, endHostBlock and monoInput on the audio thread (atomics only);
// everything else on the message thread. In a plug-in (not the standalone app) the choice is only
// kept for the saved state and nothing is ever captured.
class StandaloneSource {
public:
    StandaloneSource(bool standalone, tidewarden::ComputerAudioCapture::Callback onCapture, void* context);
    ~StandaloneSource();  // no capture callback runs after this

    using SoundServerAnswer = tidewarden::SoundServerProbe::Answer;

    // Everything the editor shows about the source.
    struct State {
        SourceChoice choice = SourceChoice::audioInput;
        bool captureRecording = false;  // the capture feeds the ring and records
        bool captureNoOutput = false;   // it cannot, for want of an output
        bool monoInput = false;         // the input delivers one channel
        juce::String inputName;         // the open input device
        juce::String captureError;      // why the capture cannot record
        juce::String inputError;        // the input that could not be opened, in quotes, and why
        SoundServerAnswer soundServer = SoundServerAnswer::unknown;
    };
    State state() const;
    SourceChoice choice() const noexcept { return choice_.load(); }

    // A restored choice: computer audio where no sound server answers becomes the input (decided
    // once the probe has answered).
    void restore(SourceChoice choice);
    // The user's pick, the one already chosen included: a capture that cannot record tries again.
    void pick(SourceChoice choice);
    // Switches to what is chosen and mirrors what the capture reports (its state, its errors and
    // the rate it records at); refreshes the input's name. Never waits for the sound server.
    void apply();
    // Asks in the background whether a sound server answers; never waits.
    void probeSoundServer() { probe.request(); }

    // The capture feeds the ring (from its start until the input is chosen again), at captureRate.
    bool captureFeeds() const noexcept { return captureRunning.load(); }
    double captureRate() const noexcept { return captureSampleRate.load(); }

    // The standalone app hands over its device manager (null detaches it).
    void setDevices(juce::AudioDeviceManager* devices);
    juce::StringArray inputDeviceNames() const;
    // Opens the named input; the device manager's error text when it cannot (the input that was
    // open is opened again, and inputError says why the chosen one is not in use).
    juce::String chooseInputDevice(const juce::String& name);
    juce::String inputDeviceName() const;

    // --- audio thread ---------------------------------------------------------------------------
    // A host block is about to write into the ring: false while the capture feeds it (the block
    // must not, and needs no endHostBlock). The message thread waits for endHostBlock before the
    // capture starts, so only one producer ever writes.
    bool beginHostBlock() noexcept;
    void endHostBlock() noexcept { hostWriting.store(false, std::memory_order_release); }
    bool monoInput() const noexcept { return mono.load(std::memory_order_relaxed); }

private:
    // Tests that stand in for a running capture.
    friend struct ProcessorTestAccess;

    void awaitSoundServer();
    void refreshInput();
    void followCapture();

    const bool standalone;
    const tidewarden::ComputerAudioCapture::Callback onCapture;
    void* const context;
    std::unique_ptr<tidewarden::ComputerAudioCapture> capture;
    tidewarden::SoundServerProbe probe;
    juce::AudioDeviceManager* devices = nullptr;

    std::atomic<SourceChoice> choice_{SourceChoice::audioInput};
    // Computer audio becomes the source when the probe says a sound server answers (the default,
    // or a restored choice); cleared by the answer or by the user's own pick.
    std::atomic<bool> awaitsProbe{false};
    std::atomic<bool> captureRunning{false};
    std::atomic<double> captureSampleRate{tidewarden::kStreamRate};
    std::atomic<bool> captureFailed{false};
    std::atomic<bool> captureNoOutput{false};
    std::atomic<bool> hostWriting{false};
    std::atomic<bool> mono{false};

    juce::CriticalSection textLock;  // the three texts below
    juce::String inputName, captureError, inputError;
};
