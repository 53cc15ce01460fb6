#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

class TidewardenProcessor;

// Interim editor: a plain window with the plug-in's name and the sharing state, standing in until
// the full editor (sharing controls, phones, meter, pairing panel) is built.
class InterimEditor : public juce::AudioProcessorEditor {
public:
    explicit InterimEditor(TidewardenProcessor& owner);
    void paint(juce::Graphics& g) override;
};
