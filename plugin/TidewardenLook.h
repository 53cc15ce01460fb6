#pragma once

// The editor's look: LookAndFeel_V4's dark scheme with the palette's colours, rounded buttons,
// fields and combo boxes with hairline outlines, and the logo tile. The editor installs it on
// itself, so every child (the pairing panel included) draws with it.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tidewarden::plugin {

class TidewardenLook : public juce::LookAndFeel_V4 {
public:
    TidewardenLook();

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool isMouseOverButton, bool isButtonDown) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;
    void fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;
};

// The logo tile (36 x 36, top-left corner at x, y) with the embedded logo mark centred in it.
// The mark is decoded on the first call and kept for the life of the plug-in.
void drawLogoTile(juce::Graphics& g, int x, int y);

// The same tile with the given mark; an invalid image leaves the tile empty.
void drawLogoTile(juce::Graphics& g, int x, int y, const juce::Image& mark);

}  // namespace tidewarden::plugin
