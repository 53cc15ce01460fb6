// The processor's saved state (the custom source name and the standalone app's source) and the
// track name the host reports.

#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <optional>

namespace tidewarden::plugin {

namespace {

const juce::Identifier kStateType{"Tidewarden"};
const juce::Identifier kCustomName{"customName"};
const juce::Identifier kStandaloneSource{"standaloneSource"};

// Our state is one element with two short attributes; anything much larger or with more than a
// handful of elements is not ours, and refusing it up front keeps a damaged project from driving
// the XML parser into deep recursion.
constexpr int kMaxStateBytes = 16 * 1024;
constexpr int kMaxStateElements = 8;

// The XML text inside JUCE's binary wrapper (magic, length, text), if the block is a sane one.
std::optional<juce::String> wrappedXmlText(const void* data, int size) {
    if (data == nullptr || size <= 8 || size > kMaxStateBytes) return std::nullopt;
    if (juce::ByteOrder::littleEndianInt(data) != 0x21324356) return std::nullopt;  // JUCE's magic
    const auto length = static_cast<int>(juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(data, 4)));
    // A block shorter than its own length field was cut off: its XML may still parse, minus the
    // part that was lost.
    if (length <= 0 || length > size - 8) return std::nullopt;
    const auto* text = static_cast<const char*>(data) + 8;
    const int bytes = length;
    if (!juce::CharPointer_UTF8::isValidString(text, bytes)) return std::nullopt;
    if (std::count(text, text + bytes, '<') > kMaxStateElements) return std::nullopt;
    return juce::String::fromUTF8(text, bytes);
}

}  // namespace

void TidewardenProcessor::getStateInformation(juce::MemoryBlock& destData) {
    juce::ValueTree tree(kStateType);
    tree.setProperty(kCustomName, sharingSession.customName(), nullptr);
    tree.setProperty(kStandaloneSource, static_cast<int>(sharingSession.sourceChoice()), nullptr);
    if (const auto xml = tree.createXml()) copyXmlToBinary(*xml, destData);
}

void TidewardenProcessor::setStateInformation(const void* data, int sizeInBytes) {
    const auto text = wrappedXmlText(data, sizeInBytes);
    if (!text) return;
    const auto xml = juce::parseXML(*text);
    if (xml == nullptr) return;
    const auto tree = juce::ValueTree::fromXml(*xml);
    if (!tree.isValid() || tree.getType() != kStateType) return;

    if (tree.hasProperty(kCustomName)) sharingSession.setCustomName(tree.getProperty(kCustomName).toString());
    if (tree.hasProperty(kStandaloneSource)) {
        // 0 is computer audio, anything else the audio input. Only the standalone app asks the
        // sound server whether computer audio can be captured; the plug-in just keeps the value.
        const bool computerAudio = static_cast<int>(tree.getProperty(kStandaloneSource)) == 0;
        sharingSession.restoreSourceChoice(computerAudio ? SourceChoice::computerAudio : SourceChoice::audioInput);
    }
}

void TidewardenProcessor::updateTrackProperties(const TrackProperties& properties) {
    sharingSession.setTrackName(properties.name ? *properties.name : juce::String());
}

}  // namespace tidewarden::plugin
