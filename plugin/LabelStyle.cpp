/*
 * Applies one look to a label and attaches it to its parent, which does not take ownership.
 */
#include "plugin/LabelStyle.h"

namespace tidewarden::plugin {

void styleLabel(juce::Component& parent, juce::Label& label, float height, juce::Colour colour, bool bold, LabelFit fit,
                std::optional<juce::Justification> justification) {
    label.setFont(juce::FontOptions(height, bold ? juce::Font::bold : juce::Font::plain));
    label.setColour(juce::Label::textColourId, colour);
    if (justification) label.setJustificationType(*justification);
    label.setInterceptsMouseClicks(false, false);
    // A scale of 1 forbids squeezing, and without the border the text gets the label's whole
    // width.
    if (fit == LabelFit::exact) {
        label.setMinimumHorizontalScale(1.0f);
        label.setBorderSize({0, 0, 0, 0});
    }
    parent.addAndMakeVisible(label);
}

}  // namespace tidewarden::plugin
