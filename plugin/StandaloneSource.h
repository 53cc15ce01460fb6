#pragma once

#include "audio/ComputerAudioCapture.h"
#include "audio/SoundServerProbe.h"
#include "audio/StreamRate.h"
#include "plugin/SourceChoice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace tidewarden::plugin {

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
    // onCapture (with context) receives the captured blocks; onRate (with rateContext) the rate of
    // the blocks that follow, before the first of them (see ComputerAudioCapture::RateCallback).
    StandaloneSource(bool standalone, tidewarden::audio::ComputerAudioCapture::Callback onCapture, void* context,
                     tidewarden::audio::ComputerAudioCapture::RateCallback onRate = nullptr,
                     void* rateContext = nullptr);
    ~StandaloneSource();  // stopCapture()
    // Ends the capture: no capture callback runs after this returns (the owner calls it before
    // anything the callbacks touch goes away).
    void stopCapture();

    // Everything the editor shows about the source.
    struct State {
        SourceChoice choice = SourceChoice::audioInput;
        bool captureRecording = false;  // the capture feeds the ring and records
        bool captureNoOutput = false;   // it cannot, for want of an output (captureTrouble noOutput)
        CaptureTrouble captureTrouble = CaptureTrouble::none;  // why it cannot record
        bool monoInput = false;                                // the input delivers one channel
        juce::String inputName;                                // the open input device
        juce::String captureError;                             // why the capture cannot record
        juce::String inputError;                               // the input that could not be opened, in quotes, and why
        tidewarden::audio::SoundServerProbe::Answer soundServer = tidewarden::audio::SoundServerProbe::Answer::unknown;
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
    bool captureFeeds() const noexcept { return feeder.load() == Feeder::capture; }
    double captureRate() const noexcept { return captureSampleRate.load(); }
    // Capture thread: the rate of the blocks that follow (from the capture's rate callback).
    void noteCaptureRate(double rate) noexcept { captureSampleRate.store(rate); }

    // The standalone app hands over its device manager (null detaches it).
    void setDevices(juce::AudioDeviceManager* devices);
    juce::StringArray inputDeviceNames() const;
    // Opens the named input; the device manager's error text when it cannot (the input that was
    // open is opened again, and inputError says why the chosen one is not in use).
    juce::String chooseInputDevice(const juce::String& name);
    juce::String inputDeviceName() const;

    // --- audio thread ---------------------------------------------------------------------------
    // What a host block writes into the ring.
    enum class HostBlock {
        input,    // its input: the input is the source
        silence,  // silence of its length: computer audio is chosen but no capture could start
        nothing,  // nothing (and no endHostBlock): the capture feeds the ring
    };
    // A host block is about to write into the ring. The message thread waits for endHostBlock
    // before the capture starts, so only one producer ever writes.
    HostBlock beginHostBlock() noexcept;
    void endHostBlock() noexcept { hostWriting.store(false, std::memory_order_release); }
    bool monoInput() const noexcept { return mono.load(std::memory_order_relaxed); }

private:
    // Tests that stand in for a running capture.
    friend struct ProcessorTestAccess;

    void awaitSoundServer();
    void refreshInput();
    void followCapture();

    // Who writes the ring while the standalone app runs: the host's blocks with the input, the
    // host's blocks with silence in the input's place (computer audio chosen, no capture running),
    // or the capture.
    enum class Feeder { hostInput, hostSilence, capture };
    static bool startCapture(tidewarden::audio::ComputerAudioCapture& capture, std::string& error) {
        return capture.start(error);
    }
    void tryToStartCapture();

    const bool standalone;
    const tidewarden::audio::ComputerAudioCapture::Callback onCapture;
    void* const context;
    const tidewarden::audio::ComputerAudioCapture::RateCallback onRate;
    void* const rateContext;
    // How the capture is started: tests put a start that fails here.
    bool (*start)(tidewarden::audio::ComputerAudioCapture&, std::string&) = &StandaloneSource::startCapture;
    std::chrono::steady_clock::time_point nextStart{};  // a capture that could not start is tried again then
    std::unique_ptr<tidewarden::audio::ComputerAudioCapture> capture;
    tidewarden::audio::SoundServerProbe probe;
    juce::AudioDeviceManager* devices = nullptr;

    std::atomic<SourceChoice> choice_{SourceChoice::audioInput};
    // Computer audio becomes the source when the probe says a sound server answers (the default,
    // or a restored choice); cleared by the answer or by the user's own pick.
    std::atomic<bool> awaitsProbe{false};
    std::atomic<Feeder> feeder{Feeder::hostInput};
    std::atomic<double> captureSampleRate{tidewarden::audio::kStreamRate};
    std::atomic<bool> captureFailed{false};
    std::atomic<CaptureTrouble> trouble{CaptureTrouble::none};
    std::atomic<bool> hostWriting{false};
    std::atomic<bool> mono{false};

    juce::CriticalSection textLock;  // the three texts below
    juce::String inputName, captureError, inputError;
};

}  // namespace tidewarden::plugin
