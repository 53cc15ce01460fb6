/*
 * Gives the plug-in's controls their palette and draws their backgrounds and outlines. The
 * constructor fills the colour table; the drawing methods read some colours back through the
 * component, which lets a single control override them, and take others, such as the outlines,
 * straight from the palette. The logo tile is drawn by free functions that need no look object.
 */
#include "plugin/TidewardenLook.h"

#include "plugin/Palette.h"

#include <BinaryData.h>

namespace tidewarden::plugin {

namespace {

// Fields and combo boxes: rounded 8, outlined by a 1 px line centred on the pixel edge.
constexpr float kFieldCorner = 8.0f;

// Half a pixel in from each side, a 1 px stroke covers whole pixels: 100 x 30 becomes 99 x 29 at
// (0.5, 0.5), so the top line fills y from 0 to 1.
juce::Rectangle<float> hairlineBounds(int width, int height) {
    return juce::Rectangle<int>(width, height).toFloat().reduced(0.5f);
}

}  // namespace

TidewardenLook::TidewardenLook() {
    // drawButtonBackground compares against this same panel colour to decide on an outline, so
    // changing it here alone would leave default buttons without an edge.
    setColour(juce::TextButton::buttonColourId, tdui::panel);
    setColour(juce::TextButton::textColourOffId, tdui::text);
    setColour(juce::TextEditor::backgroundColourId, tdui::background);
    setColour(juce::TextEditor::textColourId, tdui::text);
    setColour(juce::TextEditor::highlightColourId, tdui::accent.withAlpha(juce::uint8{0x59}));
    setColour(juce::CaretComponent::caretColourId, tdui::accent);
    setColour(juce::ComboBox::backgroundColourId, tdui::background);
    setColour(juce::ComboBox::textColourId, tdui::text);
    setColour(juce::ComboBox::arrowColourId, tdui::dim);
    setColour(juce::PopupMenu::backgroundColourId, tdui::panel);
    setColour(juce::PopupMenu::textColourId, tdui::text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, tdui::accent);
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::black);
    setColour(juce::ToggleButton::textColourId, tdui::dim);
    setColour(juce::ToggleButton::tickColourId, tdui::accent);
}

void TidewardenLook::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                          bool isMouseOverButton, bool isButtonDown) {
    const auto bounds = button.getLocalBounds().toFloat().reduced(0.5f);
    // Half the inset height, up to 10: a 15 px high button gets 7, a 30 px one 10. The lower limit
    // keeps a zero-height button from a negative radius.
    const float corner = juce::jlimit(0.0f, 10.0f, ((float)button.getHeight() - 1.0f) / 2.0f);

    auto fill = backgroundColour;
    if (isButtonDown) fill = fill.brighter(0.08f);
    else if (isMouseOverButton) fill = fill.brighter(0.05f);
    if (!button.isEnabled()) fill = fill.withMultipliedAlpha(0.5f);

    g.setColour(fill);
    g.fillRoundedRectangle(bounds, corner);

    // Only the plain dark buttons need an edge against the cards; coloured ones stand out alone.
    if (backgroundColour == tdui::panel) {
        // The test uses the colour passed in, not the adjusted fill, so the edge stays while the
        // button is hovered, pressed or disabled.
        g.setColour(tdui::line);
        g.drawRoundedRectangle(bounds, corner, 1.0f);
    }
}

juce::Font TidewardenLook::getTextButtonFont(juce::TextButton&, int buttonHeight) {
    // A 30 px high button gets 12.6; from about 36 px the cap of 15 applies.
    return juce::Font(juce::FontOptions(std::min((float)buttonHeight * 0.42f, 15.0f), juce::Font::bold));
}

void TidewardenLook::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor) {
    g.setColour(editor.findColour(juce::TextEditor::backgroundColourId));
    g.fillRoundedRectangle(juce::Rectangle<int>(width, height).toFloat(), kFieldCorner);
}

void TidewardenLook::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) {
    // Passing true also counts focus held by a child of the editor.
    const bool typing = editor.hasKeyboardFocus(true) && !editor.isReadOnly() && editor.isEnabled();
    g.setColour(typing ? tdui::accent : tdui::line);
    g.drawRoundedRectangle(hairlineBounds(width, height), kFieldCorner, 1.0f);
}

void TidewardenLook::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                  juce::ComboBox& box) {
    const auto bounds = hairlineBounds(width, height);
    g.setColour(box.findColour(juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle(bounds, kFieldCorner);
    g.setColour(tdui::line);
    g.drawRoundedRectangle(bounds, kFieldCorner, 1.0f);

    const float w = (float)width;
    const float middle = (float)height / 2.0f;
    juce::Path arrow;
    // Points down, 8 wide and 5 high: in a 100 x 30 box its corners are (80, 13), (88, 13) and
    // (84, 18).
    arrow.addTriangle(w - 20.0f, middle - 2.0f, w - 12.0f, middle - 2.0f, w - 16.0f, middle + 3.0f);
    g.setColour(tdui::dim.withAlpha(box.isEnabled() ? juce::uint8{0xff} : juce::uint8{0x66}));
    g.fillPath(arrow);
}

void drawLogoTile(juce::Graphics& g, int x, int y) {
    // Checked before the static below, so a fully clipped paint doesn't trigger the decoding.
    if (g.isClipEmpty()) return;
    static const juce::Image mark =
        juce::ImageCache::getFromMemory(BinaryData::logomarkcream_png, BinaryData::logomarkcream_pngSize);
    drawLogoTile(g, x, y, mark);
}

void drawLogoTile(juce::Graphics& g, int x, int y, const juce::Image& mark) {
    if (g.isClipEmpty()) return;
    g.setColour(tdui::logoTile);
    g.fillRoundedRectangle(juce::Rectangle<int>(x, y, 36, 36).toFloat(), 9.0f);
    // A margin of 5 on each side of 26 makes up the tile's 36; the mark is scaled to fit with its
    // proportions kept.
    if (mark.isValid()) g.drawImageWithin(mark, x + 5, y + 5, 26, 26, juce::RectanglePlacement::centred);
}

}  // namespace tidewarden::plugin
