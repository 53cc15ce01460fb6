#include "plugin/PluginProcessor.h"

#include "plugin/ChannelLayouts.h"
#include "plugin/PluginEditor.h"

#include "audio/Peak.h"
#include "audio/RingWriter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr int kMaxStreamChannels = 12;

// Atomic maximum: raises target to value, never lowers it.
inline void raiseTo(std::atomic<float>& target, float value) noexcept {
    float current = target.load(std::memory_order_relaxed);
    while (value > current && !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

TidewardenProcessor::TidewardenProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      silence(4096, 0.0f) {
    // The standalone app shares everything the computer plays when it can, else its input.
    if (isStandalone()) awaitSoundServer();
    startTimer(200);
}

TidewardenProcessor::~TidewardenProcessor() {
    stopTimer();
    if (computerAudio != nullptr) computerAudio->stop();  // no capture callback runs after this
    captureRunning.store(false);
    sharing.store(false);
    std::unique_ptr<tidewarden::StreamServer> stopping;
    {
        const juce::ScopedLock lock(serverLock);
        stopping = std::move(server);
    }
    stopping.reset();  // waits for the server's queue, so never under serverLock
    finishStopping();  // and for a server stopped just before; the ring outlives them both
    computerAudio.reset();
    // The ring goes with the other members, after the server that read it.
}

juce::AudioProcessorEditor* TidewardenProcessor::createEditor() { return new TidewardenEditor(*this); }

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

    // The host calls this while no block is being processed; the editor reads the layout and the
    // rate from the message thread at any time, hence the atomics.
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
    layoutCode.store(code, std::memory_order_relaxed);

    // A host that reports no usable rate keeps the last good one.
    if (std::isfinite(sampleRate) && sampleRate > 0.0) hostSampleRate.store(sampleRate, std::memory_order_relaxed);
    // The layout and the rate reach the server together, as one format: while the capture feeds
    // the ring the rate stays the capture's.
    const int streamChannels = channels == 0 ? 1 : std::min(channels, kMaxStreamChannels);
    const double rate = captureRunning.load() ? ring.sampleRate.load() : hostSampleRate.load(std::memory_order_relaxed);
    ring.setFormat(static_cast<std::size_t>(streamChannels), code, rate);
}

TidewardenProcessor::SourceFormat TidewardenProcessor::sourceFormat() const {
    SourceFormat format;
    format.layoutChannels = layoutChannels.load(std::memory_order_relaxed);
    format.layoutCode = layoutCode.load(std::memory_order_relaxed);
    format.sampleRate = captureRunning.load() ? captureSampleRate.load() : hostSampleRate.load(std::memory_order_relaxed);
    return format;
}

void TidewardenProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    juce::ScopedNoDenormals noDenormals;
    // The buffer is the authority on how many channels this block really has.
    const int numInputs = std::min(getTotalNumInputChannels(), buffer.getNumChannels());
    const int numOutputs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());
    const int n = buffer.getNumSamples();

    for (int ch = numInputs; ch < numOutputs; ++ch) buffer.clear(ch, 0, n);
    if (numInputs == 0 || n == 0) return;

    // While the capture feeds the ring this thread must not: hostWriting tells the message thread,
    // which raises captureRunning before the capture starts, when this block is done with the ring.
    hostWriting.store(true);
    if (captureRunning.load()) {
        hostWriting.store(false, std::memory_order_release);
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
        right = (numInputs >= 2 && !monoInput.load(std::memory_order_relaxed)) ? buffer.getReadPointer(1) : left;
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
        raiseTo(peakLeft, tidewarden::peakAbs(left, static_cast<std::size_t>(n)));
        raiseTo(peakRight, tidewarden::peakAbs(right, static_cast<std::size_t>(n)));
    }
    channelPointers = nullptr;
    hostWriting.store(false, std::memory_order_release);

    if (isStandalone()) buffer.clear();
}

void TidewardenProcessor::meterAndPush(const float* left, const float* right, int numFrames) noexcept {
    if (numFrames <= 0) return;
    const auto n = static_cast<std::size_t>(numFrames);
    raiseTo(peakLeft, tidewarden::peakAbs(left, n));
    raiseTo(peakRight, tidewarden::peakAbs(right, n));
    if (!sharing.load(std::memory_order_acquire)) return;

    if (muted.load(std::memory_order_relaxed)) {
        // Silence goes in chunks of at most silence.size() frames, each fitting or dropped whole.
        const std::size_t channels = ring.channels.load(std::memory_order_relaxed);
        for (std::size_t done = 0; done < n;) {
            const std::size_t chunk = std::min(silence.size(), n - done);
            tidewarden::pushSilence(ring, channels, chunk);
            done += chunk;
        }
    } else if (channelPointers != nullptr) {
        const int channels = layoutChannels.load(std::memory_order_relaxed);
        tidewarden::pushPlanar(ring, channelPointers, static_cast<std::size_t>(std::min(channels, kMaxStreamChannels)), n);
    } else {
        const float* const stereo[2] = {left, right};
        tidewarden::pushPlanar(ring, stereo, 2, n);
    }
}

void TidewardenProcessor::onComputerAudio(void* context, const float* left, const float* right, int numFrames) noexcept {
    static_cast<TidewardenProcessor*>(context)->meterAndPush(left, right, numFrames);
}

// JUCE's plug-in factory: one processor per instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TidewardenProcessor(); }
