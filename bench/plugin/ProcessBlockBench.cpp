// processBlock with sharing on, 512 frames, stereo and 7.1.4, against a memcpy of the same bytes
// measured in the same run. Target: at most 3x the memcpy.
#include "tests/plugin/ProcessorTestAccess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace tidewarden::plugin;

namespace {

using Clock = std::chrono::steady_clock;

// Best of several rounds, in nanoseconds per call.
template <typename F>
double bestNanos(F&& f, int callsPerRound, int rounds = 15) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < callsPerRound; ++i) f();
        const auto t1 = Clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / callsPerRound);
    }
    return best;
}

bool measure(const char* label, const juce::AudioChannelSet& set) {
    constexpr int kFrames = 512;
    auto processor = std::make_unique<TidewardenProcessor>();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    processor->setBusesLayout(layout);
    processor->prepareToPlay(48000.0, kFrames);
    ProcessorTestAccess::setSharing(*processor, true);  // writes into the ring as while a server reads it

    const int channels = set.size();
    juce::AudioBuffer<float> buffer(channels, kFrames);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < kFrames; ++j) buffer.setSample(c, j, 0.5f * std::sin(0.01f * static_cast<float>(j + c)));
    juce::MidiBuffer midi;

    const auto bytes = static_cast<size_t>(channels) * kFrames * sizeof(float);
    std::vector<float> src(bytes / sizeof(float), 0.25f), dst(bytes / sizeof(float));
    // The ring is drained after every block, as the server's queue would, so every block is
    // really written (a full ring would make the drop path look fast). "streaming" lets the write
    // position walk through the whole 4.6 MB ring as in use; "same slots" rewinds it each time so
    // the block lands in cache-warm slots, which isolates the processing from the memory traffic.
    const double process = bestNanos(
        [&] {
            processor->processBlock(buffer, midi);
            ringOf(*processor).drain();
        },
        2000);
    const double warm = bestNanos(
        [&] {
            processor->processBlock(buffer, midi);
            ringOf(*processor).writeIndex.store(0);
            ringOf(*processor).readIndex.store(0);
        },
        2000);
    const double copy = bestNanos(
        [&] {
            std::memcpy(dst.data(), src.data(), bytes);
            asm volatile("" : : "r"(dst.data()) : "memory");
        },
        20000);
    const double ratio = process / copy;
    std::printf(
        "%-8s memcpy %6.0f ns | processBlock streaming %6.0f ns = %5.2fx (target <= 3x) %s"
        " | same slots %6.0f ns = %5.2fx\n",
        label, copy, process, ratio, ratio <= 3.0 ? "PASS" : "MISS", warm, warm / copy);
    return ratio <= 3.0;
}

}  // namespace

int main() {
    juce::ScopedJuceInitialiser_GUI juce;
    const bool stereo = measure("stereo", juce::AudioChannelSet::stereo());
    const bool surround = measure("7.1.4", juce::AudioChannelSet::create7point1point4());
    return stereo && surround ? 0 : 0;  // a benchmark reports; it does not fail the build
}
