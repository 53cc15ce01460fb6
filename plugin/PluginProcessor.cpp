#include "plugin/PluginProcessor.h"

#include "plugin/ChannelLayouts.h"
#include "plugin/PluginEditor.h"

#include "audio/Peak.h"
#include "audio/RingWriter.h"

#include <algorithm>

namespace tidewarden::plugin {

namespace {

constexpr int kMaxStreamChannels = 12;

}  // namespace

TidewardenProcessor::TidewardenProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      silence(4096, 0.0f),
      sharingSession(ring, wrapperType == wrapperType_Standalone, &TidewardenProcessor::onComputerAudio, this) {
    startTimer(200);
}

TidewardenProcessor::~TidewardenProcessor() {
    stopTimer();
    // The session goes first (declared last): its servers and its capture, then the ring.
}

juce::AudioProcessorEditor* TidewardenProcessor::createEditor() { return new TidewardenEditor(*this, sharingSession); }

const juce::String TidewardenProcessor::getProgramName(int) {
    // The one program has no name of its own, but VST3 hosts (and Steinberg's validator) refuse a
    // program with an empty name.
    return "Default";
}

bool TidewardenProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    if (in != out) return false;
    if (in == juce::AudioChannelSet::stereo() || in == juce::AudioChannelSet::mono()) return true;
    if (isStandalone()) return false;
    return findSurroundLayout(in) != nullptr;
}

void TidewardenProcessor::prepareToPlay(double sampleRate, int) {
    const auto* bus = getBus(true, 0);
    const auto set = bus != nullptr ? bus->getCurrentLayout() : juce::AudioChannelSet::stereo();

    // The host calls this while no block is being processed; the audio path reads the layout, and
    // the session hands it with the rate to the server.
    int channels = 2;
    std::uint8_t code = 2;
    if (const auto* entry = findSurroundLayout(set)) {
        channels = static_cast<int>(entry->order.size());
        code = entry->code;
        for (int i = 0; i < kMaxStreamChannels; ++i)
            channelMap[i] = i < channels ? set.getChannelIndexForType(entry->order[static_cast<size_t>(i)]) : -1;
    } else {
        for (int i = 0; i < kMaxStreamChannels; ++i) channelMap[i] = i < 2 ? i : -1;
    }
    layoutChannels.store(channels, std::memory_order_relaxed);

    // The layout and the rate reach the server together, as one format, through the session.
    const int streamChannels = channels == 0 ? 1 : std::min(channels, kMaxStreamChannels);
    sharingSession.setHostFormat(static_cast<std::size_t>(streamChannels), code, sampleRate);
}

void TidewardenProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    juce::ScopedNoDenormals noDenormals;
    // The buffer is the authority on how many channels this block really has.
    const int numInputs = std::min(getTotalNumInputChannels(), buffer.getNumChannels());
    const int numOutputs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());
    const int n = buffer.getNumSamples();

    for (int ch = numInputs; ch < numOutputs; ++ch) buffer.clear(ch, 0, n);
    if (numInputs == 0 || n == 0) return;

    // While the capture feeds the ring this thread must not; the session waits for endHostBlock
    // before a capture starts. With computer audio chosen and no capture running, the block's
    // length of silence goes in the input's place.
    const auto feeds = sharingSession.beginHostBlock();
    if (feeds == StandaloneSource::HostBlock::nothing) {
        buffer.clear();
        return;
    }
    if (feeds == StandaloneSource::HostBlock::silence) {
        hostOffline.store(isNonRealtime(), std::memory_order_relaxed);
        for (int done = 0; done < n;) {
            const int chunk = std::min(static_cast<int>(silence.size()), n - done);
            meterAndPush(silence.data(), silence.data(), chunk);
            done += chunk;
        }
        sharingSession.endHostBlock();
        buffer.clear();
        return;
    }

    const float* pointers[kMaxStreamChannels] = {};
    const float* left = nullptr;
    const float* right = nullptr;
    channelPointers = nullptr;
    const int channels = layoutChannels.load(std::memory_order_relaxed);
    if (channels < 3 || numInputs < channels) {
        left = buffer.getReadPointer(0);
        right = (numInputs >= 2 && !sharingSession.monoInput()) ? buffer.getReadPointer(1) : left;
    } else {
        const int count = std::min(channels, kMaxStreamChannels);
        for (int i = 0; i < count; ++i) {
            const int source = channelMap[i];
            pointers[i] = buffer.getReadPointer(source >= 0 && source < numInputs ? source : 0);
        }
        channelPointers = pointers;
        left = pointers[0];
        right = pointers[1];
    }

    const bool offline = isNonRealtime();
    hostOffline.store(offline, std::memory_order_relaxed);
    if (!offline) {
        meterAndPush(left, right, n);
    } else {
        sharingSession.raisePeaks(tidewarden::audio::peakAbs(left, static_cast<std::size_t>(n)),
                                  tidewarden::audio::peakAbs(right, static_cast<std::size_t>(n)));
    }
    channelPointers = nullptr;
    sharingSession.endHostBlock();

    if (isStandalone()) buffer.clear();
}

void TidewardenProcessor::meterAndPush(const float* left, const float* right, int numFrames) noexcept {
    if (numFrames <= 0) return;
    const auto n = static_cast<std::size_t>(numFrames);
    sharingSession.raisePeaks(tidewarden::audio::peakAbs(left, n), tidewarden::audio::peakAbs(right, n));
    if (!sharingSession.isSharing()) return;

    if (sharingSession.isMuted()) {
        // Silence goes in chunks of at most silence.size() frames, each fitting or dropped whole.
        const std::size_t channels = ring.channels.load(std::memory_order_relaxed);
        for (std::size_t done = 0; done < n;) {
            const std::size_t chunk = std::min(silence.size(), n - done);
            tidewarden::audio::pushSilence(ring, channels, chunk);
            done += chunk;
        }
    } else if (channelPointers != nullptr) {
        const int channels = layoutChannels.load(std::memory_order_relaxed);
        tidewarden::audio::pushPlanar(ring, channelPointers,
                                      static_cast<std::size_t>(std::min(channels, kMaxStreamChannels)), n);
    } else {
        const float* const stereo[2] = {left, right};
        tidewarden::audio::pushPlanar(ring, stereo, 2, n);
    }
}

void TidewardenProcessor::timerCallback() { sharingSession.tick(hostOffline.load(std::memory_order_relaxed)); }

void TidewardenProcessor::onComputerAudio(void* context, const float* left, const float* right,
                                          int numFrames) noexcept {
    static_cast<TidewardenProcessor*>(context)->meterAndPush(left, right, numFrames);
}

}  // namespace tidewarden::plugin

// JUCE's plug-in factory: one processor per instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new tidewarden::plugin::TidewardenProcessor(); }
