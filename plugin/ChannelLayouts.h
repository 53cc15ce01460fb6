#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace tidewarden::plugin {

// A surround layout the plug-in accepts on its track, with the code phones see and the order in
// which its channels travel in the stream (left, right, centre, LFE, the listener-level pairs,
// then the height pairs; the stereo fold-down relies on that order).
struct SurroundLayout {
    juce::AudioChannelSet set;
    std::uint8_t code;
    std::vector<juce::AudioChannelSet::ChannelType> order;
};

// The five accepted surround layouts, built once and never changed.
const std::vector<SurroundLayout>& surroundLayouts();

// The entry whose set equals `set` exactly, or null (mono, stereo and everything else).
const SurroundLayout* findSurroundLayout(const juce::AudioChannelSet& set);

}  // namespace tidewarden::plugin
