/*
 * Forms the names phones see and cleans the text that goes into them. For a plug-in, the host's
 * description is first reduced to a label, then joined with the track or computer name and cut to
 * the limit. The joining functions do not clean their inputs, so outside text has to go through
 * cleanNameText first.
 */
#include "plugin/SourceName.h"

#include "base/ComputerName.h"
#include "base/PrintableText.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace tidewarden::plugin {

namespace {

// The UTF-8 wrapper is needed because juce::String takes a plain char literal as ASCII.
const juce::String& separator() {
    static const juce::String dot = " " + juce::String(juce::CharPointer_UTF8("\xc2\xb7")) + " ";
    return dot;
}

}  // namespace

// Matching is exact, case and version included: "Reaper" gives "REAPER", while a version without a
// row comes back unchanged. The array size must equal the number of rows, as spare entries would
// hold null pointers for the loop to compare.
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
    // An empty label steers pluginSourceName to the track or computer name.
    if (hostDescription.isEmpty() || hostDescription == "Unknown") return {};
    return hostDescription;
}

juce::String pluginSourceName(const juce::String& hostLabel, const juce::String& trackName,
                              const juce::String& computerName) {
    juce::String name;
    if (hostLabel.isNotEmpty() && trackName.isNotEmpty()) name = hostLabel + separator() + trackName;
    else if (hostLabel.isNotEmpty()) name = hostLabel + separator() + computerName;
    else if (trackName.isNotEmpty()) name = trackName;
    else name = computerName;
    // The cut falls on the joined text, so its end goes first: after "Logic" and the
    // three-character separator, 52 characters remain for the track.
    return firstCharacters(name, kMaxSourceNameChars);
}

juce::String labelledSourceName(const juce::String& label, const juce::String& computerName) {
    return firstCharacters(label + separator() + computerName, kMaxSourceNameChars);
}

juce::String cleanNameText(const char* utf8, std::size_t bytes) {
    std::vector<juce::juce_wchar> characters;
    characters.reserve(bytes + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    // Ends at the byte count or the first NUL. Progress depends on decodeUtf8 returning a length
    // of at least 1.
    for (std::size_t i = 0; i < bytes && p[i] != 0;) {
        const auto [code, length] = tidewarden::base::decodeUtf8(p + i, bytes - i);
        i += length;
        auto c = static_cast<juce::juce_wchar>(code);
        if (tidewarden::base::isControlCharacter(code)) c = ' ';
        else if (code == 0xFFFE || code == 0xFFFF) c = 0xFFFD;
        characters.push_back(c);
    }
    // CharPointer_UTF32 reads up to a zero, so even empty input needs one. Trimming follows the
    // replacement, so a line break at either end disappears while one inside stays as a space.
    characters.push_back(0);
    return juce::String(juce::CharPointer_UTF32(characters.data())).trim();
}

juce::String cleanNameText(const juce::String& text) {
    const char* raw = text.toRawUTF8();
    return cleanNameText(raw, std::strlen(raw));
}

// length() counts code points, not bytes: 60 two-byte letters are kept whole.
juce::String firstCharacters(const juce::String& text, int maxChars) {
    return text.length() <= maxChars ? text : text.substring(0, maxChars);
}

juce::String sourceComputerName() {
    const std::string pretty = tidewarden::base::prettyComputerName();
    const auto name = cleanNameText(pretty.data(), pretty.size());
    // Tested after cleaning, so a pretty name made only of blanks also falls back.
    return name.isNotEmpty() ? name : cleanNameText(juce::SystemStats::getComputerName());
}

}  // namespace tidewarden::plugin
