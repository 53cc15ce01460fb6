/*
 * Draws a window of 420 by 160 pixels with a title and a version line.
 */
#include "plugin/InterimEditor.h"

#include "plugin/PluginProcessor.h"

InterimEditor::InterimEditor(TidewardenProcessor& owner) : juce::AudioProcessorEditor(owner) {
    setSize(420, 160);
}

void InterimEditor::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(0xff10161c));
    g.setColour(juce::Colours::white);
    g.setFont(juce::FontOptions(22.0f, juce::Font::bold));
    g.drawText("Tidewarden", getLocalBounds().removeFromTop(90), juce::Justification::centredBottom);
    g.setFont(juce::FontOptions(14.0f));
    g.setColour(juce::Colours::white.withAlpha(0.6f));
    // Measured from fresh bounds, so at height 160 the bands of 90 and 60 leave 10 px between
    // them.
    g.drawText("Version 0.1.8", getLocalBounds().removeFromBottom(60), juce::Justification::centredTop);
}
