#pragma once

#include <juce_core/juce_core.h>

namespace tidewarden::plugin {

// How the plug-in names its source for phones: the user's own name, else one formed from the host
// application, the track and the computer. Pure functions of their inputs, so every rule can be
// checked without a host.

// The longest source name, in characters.
inline constexpr int kMaxSourceNameChars = 60;

// The short label of a host, from JUCE's description of it ("Apple Logic" -> "Logic"); empty for
// an unknown host, the description itself for a known host without a label of its own.
juce::String hostLabelFor(const juce::String& hostDescription);

// The automatic name of a plug-in: host label and track name joined by " · ", or the host label
// and the computer name, or the track name alone, or the computer name; at most 60 characters.
juce::String pluginSourceName(const juce::String& hostLabel, const juce::String& trackName,
                              const juce::String& computerName);

// label + " · " + the computer name, at most 60 characters (the standalone app's name).
juce::String labelledSourceName(const juce::String& label, const juce::String& computerName);

// Text from outside (the user, the host, a saved project, the system) made fit for a name: every
// control character becomes a space, code points that are not characters become U+FFFD, and the
// ends are trimmed.
juce::String cleanNameText(const juce::String& text);

// cleanNameText of bytes that should be UTF-8; each byte of an invalid sequence becomes U+FFFD.
juce::String cleanNameText(const char* utf8, std::size_t bytes);

// The first maxChars characters of text (all of it when shorter).
juce::String firstCharacters(const juce::String& text, int maxChars);

// The user-visible computer name: PRETTY_HOSTNAME when set, else JUCE's computer name.
juce::String sourceComputerName();

}  // namespace tidewarden::plugin
