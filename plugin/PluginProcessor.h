#pragma once

#include "audio/AudioRing.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <vector>

// The audio processor the host loads (VST3) and the standalone app runs. It passes the host's
// audio through unchanged, meters its peaks for the editor and, while sharing, copies every block
// into the ring that the stream server reads on its own queue.
//
// Threads: processBlock/meterAndPush on the host's audio thread (no locks, no allocation);
// everything else on the message thread. The object is 64-byte aligned because of the ring.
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
    static void onMacAudio(void* context, const float* left, const float* right, int numFrames) noexcept;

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

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // Every 200 ms on the message thread.
    void timerCallback() override {}

    // --- members (read by the editor) ---------------------------------------------------------
    tidewarden::AudioRing ring;
    std::atomic<bool> sharing{false};
    std::atomic<bool> hostOffline{false};
    double hostSampleRate = 48000.0;
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};
    std::atomic<bool> monoInput{false};
    int layoutChannels = 2;
    std::uint8_t layoutCode = 2;
    int channelMap[12] = {0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const float* const* channelPointers = nullptr;
    juce::CriticalSection nameLock;
    juce::String customName;
    juce::String trackName;
    juce::String inputDeviceName;
    juce::String tapError;
    std::atomic<int> standaloneSource{1};
    std::atomic<bool> tapRunning{false};
    double tapSampleRate = 48000.0;
    bool tapFailed = false;
    std::atomic<bool> muted{false};
    std::vector<float> silence;

private:
    bool isStandalone() const noexcept { return wrapperType == wrapperType_Standalone; }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TidewardenProcessor)
};
