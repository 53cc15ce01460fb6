#include "plugin/SourceName.h"

#include "net/ComputerName.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const juce::String& separator() {
    static const juce::String dot = " " + juce::String(juce::CharPointer_UTF8("\xc2\xb7")) + " ";
    return dot;
}

constexpr juce::juce_wchar kReplacement = 0xFFFD;

bool isControl(juce::juce_wchar c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// One UTF-8 sequence at p (with `left` bytes available) as a code point and its length; a lone or
// malformed byte (overlong, surrogate, beyond U+10FFFF, cut short) reads as U+FFFD of length 1.
std::pair<juce::juce_wchar, std::size_t> decodeOne(const unsigned char* p, std::size_t left) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    juce::juce_wchar value = 0, minimum = 0;
    if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07, minimum = 0x10000;
    else return {kReplacement, 1};
    if (left < length) return {kReplacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return {kReplacement, 1};
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kReplacement, 1};
    return {value, length};
}

}  // namespace

juce::String hostLabelFor(const juce::String& hostDescription) {
    // JUCE's descriptions of the hosts that have a shorter, familiar label.
    static const std::array<std::pair<const char*, const char*>, 32> labels{{
        {"Ableton Live 6", "Ableton Live"},
        {"Ableton Live 7", "Ableton Live"},
        {"Ableton Live 8", "Ableton Live"},
        {"Ableton Live 9", "Ableton Live"},
        {"Ableton Live 10", "Ableton Live"},
        {"Ableton Live 11", "Ableton Live"},
        {"Ableton Live", "Ableton Live"},
        {"Apple GarageBand", "GarageBand"},
        {"Apple Logic", "Logic"},
        {"ProTools", "Pro Tools"},
        {"Bitwig Studio", "Bitwig"},
        {"DigitalPerformer", "Digital Performer"},
        {"FL Studio", "FL Studio"},
        {"FruityLoops", "FL Studio"},  // JUCE's own description of FL Studio
        {"Reaper", "REAPER"},
        {"Steinberg Cubase 4", "Cubase"},
        {"Steinberg Cubase 5", "Cubase"},
        {"Steinberg Cubase 5 Bridged", "Cubase"},
        {"Steinberg Cubase 6", "Cubase"},
        {"Steinberg Cubase 7", "Cubase"},
        {"Steinberg Cubase 8", "Cubase"},
        {"Steinberg Cubase 8.5", "Cubase"},
        {"Steinberg Cubase 9", "Cubase"},
        {"Steinberg Cubase 9.5", "Cubase"},
        {"Steinberg Cubase 10", "Cubase"},
        {"Steinberg Cubase 10.5", "Cubase"},
        {"Steinberg Cubase", "Cubase"},
        {"Steinberg Nuendo 3", "Nuendo"},
        {"Steinberg Nuendo 4", "Nuendo"},
        {"Steinberg Nuendo 5", "Nuendo"},
        {"Steinberg Nuendo", "Nuendo"},
        {"Studio One", "Studio One"},
    }};
    for (const auto& [description, label] : labels)
        if (hostDescription == description) return label;
    if (hostDescription.isEmpty() || hostDescription == "Unknown") return {};
    return hostDescription;
}

juce::String pluginSourceName(const juce::String& hostLabel, const juce::String& trackName, const juce::String& computerName) {
    juce::String name;
    if (hostLabel.isNotEmpty() && trackName.isNotEmpty()) name = hostLabel + separator() + trackName;
    else if (hostLabel.isNotEmpty()) name = hostLabel + separator() + computerName;
    else if (trackName.isNotEmpty()) name = trackName;
    else name = computerName;
    return firstCharacters(name, kMaxSourceNameChars);
}

juce::String labelledSourceName(const juce::String& label, const juce::String& computerName) {
    return firstCharacters(label + separator() + computerName, kMaxSourceNameChars);
}

juce::String cleanNameText(const char* utf8, std::size_t bytes) {
    std::vector<juce::juce_wchar> characters;
    characters.reserve(bytes + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    for (std::size_t i = 0; i < bytes && p[i] != 0;) {
        auto [c, length] = decodeOne(p + i, bytes - i);
        i += length;
        if (isControl(c)) c = ' ';
        else if (c == 0xFFFE || c == 0xFFFF) c = kReplacement;
        characters.push_back(c);
    }
    characters.push_back(0);
    return juce::String(juce::CharPointer_UTF32(characters.data())).trim();
}

juce::String cleanNameText(const juce::String& text) {
    const char* raw = text.toRawUTF8();
    return cleanNameText(raw, std::strlen(raw));
}

juce::String firstCharacters(const juce::String& text, int maxChars) {
    return text.length() <= maxChars ? text : text.substring(0, maxChars);
}

juce::String sourceComputerName() {
    const std::string pretty = tidewarden::prettyComputerName();
    const auto name = cleanNameText(pretty.data(), pretty.size());
    return name.isNotEmpty() ? name : cleanNameText(juce::SystemStats::getComputerName());
}
