#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace tidewarden::plugin {

// How a label of the editor or the pairing panel fits its text: squeezed a little when it is too
// wide (JUCE's default, with its border), or drawn at full width edge to edge, where the layout
// has measured the text and left room for it.
enum class LabelFit { squeeze, exact };

// Sets a label's font and colour, and its justification when one is given (else it keeps its
// own), lets clicks pass through it to what lies below, and adds it to `parent`. On the message
// thread.
void styleLabel(juce::Component& parent, juce::Label& label, float height, juce::Colour colour, bool bold, LabelFit fit,
                std::optional<juce::Justification> justification = std::nullopt);

}  // namespace tidewarden::plugin
