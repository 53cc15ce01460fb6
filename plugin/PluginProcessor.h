#pragma once

#include "audio/AudioRing.h"
#include "audio/StreamRate.h"
#include "plugin/SharingSession.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace tidewarden::plugin {

// The audio processor the host loads (VST3, LV2) and the standalone app runs. It passes the host's
// audio through unchanged, meters its peaks and, while sharing, copies every block into the ring
// that the stream server reads on its own queue. Sharing itself (the server, the name phones see,
// the source's format, the standalone app's source) is the session's: the editor gets session().
//
// Threads: processBlock/meterAndPush on the host's audio thread (no locks, no allocation), or on
// the capture thread while the standalone app captures computer audio; everything else on the
// message thread. The object is 64-byte aligned because of the ring.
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

    // --- saved state and the track's name ---------------------------------------------------------
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;

    // --- sharing (message thread) -------------------------------------------------------------
    SharingSession& session() noexcept { return sharingSession; }
    // Every 200 ms on the message thread: the host's offline state to the server and, in the
    // standalone app, the chosen source.
    void timerCallback() override;

private:
    // Tests that look at the ring and the audio path's state directly.
    friend struct ProcessorTestAccess;

    bool isStandalone() const noexcept { return wrapperType == wrapperType_Standalone; }

    tidewarden::audio::AudioRing ring;
    std::atomic<bool> hostOffline{false};
    // Written by prepareToPlay (never during a block), read by the audio path.
    std::atomic<int> layoutChannels{2};
    int channelMap[12] = {0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const float* const* channelPointers = nullptr;
    std::vector<float> silence;
    // Declared after the ring: it goes first, with every server that reads the ring and the
    // capture that calls meterAndPush.
    SharingSession sharingSession;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TidewardenProcessor)
};

}  // namespace tidewarden::plugin
