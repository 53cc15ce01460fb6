#pragma once

#include "audio/AudioRing.h"
#include "audio/ComputerAudioCapture.h"
#include "audio/SoundServerProbe.h"
#include "audio/StreamRate.h"
#include "net/server/StreamServer.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

// The audio processor the host loads (VST3) and the standalone app runs. It passes the host's
// audio through unchanged, meters its peaks for the editor and, while sharing, copies every block
// into the ring that the stream server reads on its own queue.
//
// Threads: processBlock/meterAndPush on the host's audio thread (no locks, no allocation), or on
// the capture thread while the standalone app captures computer audio; everything else on the
// message thread. The object is 64-byte aligned because of the ring.
//
// Locks: serverLock guards `server` and every call through it; nameLock guards the strings.
// nameLock may be taken while serverLock is held, never the other way round.
class TidewardenProcessor : public juce::AudioProcessor, public juce::Timer {
public:
    TidewardenProcessor();
    ~TidewardenProcessor() override;

    // --- audio path ---------------------------------------------------------------------------
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Meters one block and, while sharing, writes it into the ring (dropped whole if it does not
    // fit). Audio thread, or the capture thread while the standalone app captures system audio.
    void meterAndPush(const float* left, const float* right, int numFrames) noexcept;

    // Capture callback: context is the processor.
    static void onComputerAudio(void* context, const float* left, const float* right, int numFrames) noexcept;

    // --- fixed answers to the host ------------------------------------------------------------
    const juce::String getName() const override { return "Tidewarden"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override;
    void changeProgramName(int, const juce::String&) override {}

    // --- saved state and the source name -------------------------------------------------------
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;
    // The user's own name: cleaned, trimmed, at most 60 characters; empty restores the automatic one.
    void setCustomSourceName(const juce::String& name);
    // The name used when the custom name is empty (the name field's placeholder).
    juce::String getAutomaticSourceName() const;

    // --- sharing (message thread) -------------------------------------------------------------
    // Starts a server on the ring under the source name and its port; true when it runs (at once
    // when it already does). False leaves sharing off ("Could not start sharing").
    bool startSharing();
    // Turns sharing off at once and destroys the server on a thread of its own: every phone gets
    // Stop, and the closing connections never hold the caller. startSharing waits for it to end.
    void stopSharing();
    // True while a stopped server is still closing its connections.
    bool isStopping() const;
    // The server's statistics, or the idle record while not sharing.
    tidewarden::ServerStats getStats() const;
    void closePairing();
    void answerPairing(std::uint64_t id, bool accept);
    // The paired phones: from the running server, else straight from the pairing store file.
    std::vector<tidewarden::security::PairedDevice> getPairedDevices();

    // What feeds the ring, as the editor shows it: the layout and the rate (the capture's while
    // it runs, else the host's). Any thread.
    struct SourceFormat {
        int layoutChannels = 2;
        std::uint8_t layoutCode = 2;
        double sampleRate = tidewarden::kStreamRate;
    };
    SourceFormat sourceFormat() const;

    // Every 200 ms on the message thread: the host's offline state to the server and, in the
    // standalone app, the chosen source.
    void timerCallback() override;

    // --- the standalone app's source ------------------------------------------------------------
    // Switches between the audio input and computer audio after standaloneSource changed, and
    // mirrors what the capture reports (captureFailed, captureNoOutput, captureError,
    // captureSampleRate); also run by the timer. Does nothing outside the standalone app. Never
    // waits for the sound server.
    void applyStandaloneSource();
    // The user picked a source in the editor (0 computer audio, 1 the audio input), the one already
    // chosen included: a capture that cannot record tries again at once.
    void pickStandaloneSource(int source);
    // Asks in the background whether a sound server answers (the editor does when it opens); the
    // last answer, unknown until the first check has finished. Neither waits.
    using SoundServerAnswer = tidewarden::SoundServerProbe::Answer;
    void probeSoundServer();
    SoundServerAnswer soundServerAnswer() const;
    // The standalone app hands over its device manager (null detaches it); the input box lists
    // and picks the audio input through it.
    void setStandaloneDevices(juce::AudioDeviceManager* devices);
    juce::StringArray getInputDeviceNames() const;
    // Opens the named input device; the device manager's error text when it cannot, in which case
    // the input that was open is opened again and inputError says why the chosen one is not.
    juce::String chooseInputDevice(const juce::String& name);

    // --- members (read by the editor) ---------------------------------------------------------
    tidewarden::AudioRing ring;
    juce::CriticalSection serverLock;
    std::unique_ptr<tidewarden::StreamServer> server;
    std::atomic<bool> sharing{false};
    std::atomic<bool> hostOffline{false};
    // Written by prepareToPlay, read by the editor's timer and the audio path: atomics.
    std::atomic<double> hostSampleRate{tidewarden::kStreamRate};
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};
    std::atomic<bool> monoInput{false};
    std::atomic<int> layoutChannels{2};
    std::atomic<std::uint8_t> layoutCode{2};
    int channelMap[12] = {0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const float* const* channelPointers = nullptr;
    juce::CriticalSection nameLock;
    juce::String customName;
    juce::String trackName;
    juce::String inputDeviceName;
    juce::String captureError;
    juce::String inputError;  // the input that could not be opened, in quotes, and why; empty once one could
    std::atomic<int> standaloneSource{1};
    // The capture feeds the ring (from its start until the input is chosen again), at
    // captureSampleRate; captureFailed while it cannot record (silence then, with captureError
    // saying why), captureNoOutput when that is for want of an output. Written on the message
    // thread, read by the editor and the audio path.
    std::atomic<bool> captureRunning{false};
    std::atomic<double> captureSampleRate{tidewarden::kStreamRate};
    std::atomic<bool> captureFailed{false};
    std::atomic<bool> captureNoOutput{false};
    std::atomic<bool> muted{false};
    std::vector<float> silence;
    std::unique_ptr<tidewarden::ComputerAudioCapture> computerAudio;

private:
    bool isStandalone() const noexcept { return wrapperType == wrapperType_Standalone; }
    void refreshStandaloneInput();
    // Tells a running server the rate of what now feeds the ring.
    void sendSourceRate(double rate);
    // The standalone app starts on computer audio once a sound server is known to answer, and on
    // the input if none does; a restored source goes through the same check (setStateInformation).
    void awaitSoundServer();
    void restoreStandaloneSource(int source);
    // The capture's state and rate into the members the editor and the server read.
    void followCapture();

    // Waits for a server that stopSharing handed to its own thread to be gone.
    void finishStopping();

    juce::AudioDeviceManager* standaloneDevices = nullptr;  // message thread only
    // The destruction of the last stopped server (message thread only).
    std::future<void> retiring;
    // Raised by processBlock while it may write into the ring (see applyStandaloneSource).
    std::atomic<bool> hostWriting{false};
    tidewarden::SoundServerProbe soundServerProbe;
    // Computer audio becomes the source when the probe says a sound server answers (the default,
    // or a restored choice); cleared by the answer or by the user's own pick.
    std::atomic<bool> sourceAwaitsProbe{false};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TidewardenProcessor)
};
