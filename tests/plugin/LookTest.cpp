// The editor's look: its colour table, buttons, text fields and combo boxes drawn into images and
// read back pixel by pixel, and the embedded logo on its tile.

#include "plugin/Palette.h"
#include "plugin/TidewardenLook.h"

#include "tests/plugin/ColourNear.h"
#include "tests/plugin/JuceTestEnvironment.h"

#include <BinaryData.h>

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

using namespace tidewarden::plugin;

namespace {

using tidewarden::test::near;

// A window without a native one behind it: enough for keyboard focus, which JUCE only gives to
// components on the desktop.
class HeadlessPeer final : public juce::ComponentPeer {
public:
    HeadlessPeer(juce::Component& owner, int flags) : juce::ComponentPeer(owner, flags) {}

    using juce::ComponentPeer::globalToLocal;
    using juce::ComponentPeer::localToGlobal;

    void* getNativeHandle() const override { return nullptr; }
    void setVisible(bool) override {}
    void setTitle(const juce::String&) override {}
    void setBounds(const juce::Rectangle<int>& newBounds, bool) override { bounds = newBounds; }
    juce::Rectangle<int> getBounds() const override { return bounds; }
    // Local and global positions differ only by the window's origin. HeadlessWindow sits at (0,
    // 0), so here both directions leave a point as it is, but they stay each other's inverse for
    // other bounds.
    juce::Point<float> localToGlobal(juce::Point<float> p) override { return p + bounds.getPosition().toFloat(); }
    juce::Point<float> globalToLocal(juce::Point<float> p) override { return p - bounds.getPosition().toFloat(); }
    void setMinimised(bool) override {}
    // JUCE counts a desktop component as showing only while its peer is not minimised, and it
    // refuses keyboard focus to a component that isn't showing, so this has to stay false.
    bool isMinimised() const override { return false; }
    bool isShowing() const override { return true; }
    void setFullScreen(bool) override {}
    bool isFullScreen() const override { return false; }
    void setIcon(const juce::Image&) override {}
    // The point is relative to the window, so it is tested against the bounds moved to the origin
    // rather than against their place on the desktop.
    bool contains(juce::Point<int> p, bool) const override { return bounds.withZeroOrigin().contains(p); }
    OptionalBorderSize getFrameSizeIfPresent() const override { return {}; }
    juce::BorderSize<int> getFrameSize() const override { return {}; }
    bool setAlwaysOnTop(bool) override { return false; }
    void toFront(bool) override {}
    void toBehind(juce::ComponentPeer*) override {}
    // After asking a peer to grab the focus, JUCE checks isFocused() and gives up on a false
    // answer. Answering true here is what lets grabFocus() be empty.
    bool isFocused() const override { return true; }
    void grabFocus() override {}
    void repaint(const juce::Rectangle<int>&) override {}
    void performAnyPendingRepaintsNow() override {}
    void setAlpha(float) override {}
    juce::StringArray getAvailableRenderingEngines() override { return {"Software Renderer"}; }
    void textInputRequired(juce::Point<int>, juce::TextInputTarget&) override {}

private:
    // Written by setBounds() and read by the coordinate conversions and contains(). It is empty
    // until JUCE passes on the owner's bounds.
    juce::Rectangle<int> bounds;
};

// The top-level component of the tests that need the look inherited by children or keyboard focus.
// It refers to the caller's look without owning it, so the look must be declared before the window
// and outlive it.
class HeadlessWindow final : public juce::Component {
public:
    explicit HeadlessWindow(juce::LookAndFeel& look) {
        setLookAndFeel(&look);
        setBounds(0, 0, 300, 200);
        setVisible(true);
        // Going onto the desktop makes JUCE call createNewPeer(), a virtual of this class. Size
        // and visibility are set before that, so the peer starts out with a visible 300 x 200
        // component.
        addToDesktop(0);
    }
    ~HeadlessWindow() override {
        // Leaving the desktop deletes the peer while the component it refers to is still whole.
        removeFromDesktop();
        // A LookAndFeel asserts in debug builds if a component still uses it when it is destroyed,
        // so the window lets go of it first.
        setLookAndFeel(nullptr);
    }

private:
    // JUCE takes ownership of the returned peer and deletes it when the component leaves the
    // desktop.
    juce::ComponentPeer* createNewPeer(int styleFlags, void*) override { return new HeadlessPeer(*this, styleFlags); }
};

// Paints the component and its children at scale 1, so image pixel (x, y) is the component's own
// pixel (x, y). What lies behind it is not painted: places a non-opaque component leaves bare keep
// alpha 0, which the corner checks rely on.
juce::Image snapshot(juce::Component& c) { return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f); }

// ---- colour table -------------------------------------------------------------------------------

struct TableEntry {
    int id;
    juce::Colour colour;
};

// Colours are compared as whole ARGB values, so a wrong alpha fails as well. The text selection
// colour is the translucent one: 0x59 is 89 of 255, about 35 %.
TEST(TidewardenLook, ColourTable) {
    const TidewardenLook look;
    const TableEntry table[] = {
        {juce::TextButton::buttonColourId, juce::Colour(0xff1c1c1f)},
        {juce::TextButton::textColourOffId, juce::Colour(0xfff2f2f2)},
        {juce::TextEditor::backgroundColourId, juce::Colour(0xff101012)},
        {juce::TextEditor::textColourId, juce::Colour(0xfff2f2f2)},
        {juce::TextEditor::highlightColourId, juce::Colour(0x59ff6501)},
        {juce::CaretComponent::caretColourId, juce::Colour(0xffff6501)},
        {juce::ComboBox::backgroundColourId, juce::Colour(0xff101012)},
        {juce::ComboBox::textColourId, juce::Colour(0xfff2f2f2)},
        {juce::ComboBox::arrowColourId, juce::Colour(0xff8e8e93)},
        {juce::PopupMenu::backgroundColourId, juce::Colour(0xff1c1c1f)},
        {juce::PopupMenu::textColourId, juce::Colour(0xfff2f2f2)},
        {juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(0xffff6501)},
        {juce::PopupMenu::highlightedTextColourId, juce::Colour(0xff000000)},
        {juce::ToggleButton::textColourId, juce::Colour(0xff8e8e93)},
        {juce::ToggleButton::tickColourId, juce::Colour(0xffff6501)},
    };
    for (const auto& [id, colour] : table)
        EXPECT_EQ(look.findColour(id).getARGB(), colour.getARGB()) << "colour id 0x" << std::hex << id;

    // Everything else keeps LookAndFeel_V4's dark scheme.
    const juce::LookAndFeel_V4 v4;
    // Two ids that the table above doesn't list stand in for the rest of the inherited scheme.
    EXPECT_EQ(look.findColour(juce::Slider::thumbColourId), v4.findColour(juce::Slider::thumbColourId));
    EXPECT_EQ(look.findColour(juce::ResizableWindow::backgroundColourId),
              v4.findColour(juce::ResizableWindow::backgroundColourId));
}

// ---- buttons ------------------------------------------------------------------------------------

struct ButtonCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and made of
    // letters and digits.
    const char* name;
    juce::Colour colour;
    bool over, down, enabled;
    juce::Colour fill;  // what the middle of the button shows over transparency
    bool outlined;
};

class ButtonBackground : public ::testing::TestWithParam<ButtonCase> {};

// Draws the same button twice. The transparent image shows the fill with its own alpha, and the
// black one makes the half-covered edge pixels easy to predict as plain blends.
TEST_P(ButtonBackground, FillAndOutline) {
    const auto& c = GetParam();
    TidewardenLook look;
    juce::TextButton button;
    // The button has no parent, so its enabled state is its own flag alone.
    button.setSize(100, 32);
    button.setEnabled(c.enabled);

    juce::Image onClear(juce::Image::ARGB, 100, 32, true);
    {
        juce::Graphics g(onClear);
        look.drawButtonBackground(g, button, c.colour, c.over, c.down);
    }
    // Premultiplied storage: a half-transparent colour reads back within a step or two.
    EXPECT_TRUE(near(onClear.getPixelAt(50, 16), c.fill, c.fill.getAlpha() == 0xff ? 0 : 2));

    // On black, the left and top edges: the fill covers half of the outermost pixels, the 1 px
    // outline (when there is one) all of them.
    juce::Image onBlack(juce::Image::ARGB, 100, 32, true);
    {
        juce::Graphics g(onBlack);
        g.fillAll(juce::Colours::black);
        look.drawButtonBackground(g, button, c.colour, c.over, c.down);
    }
    // The expected edge is built in drawing order: half of the fill over black, then the outline
    // on top. A plain panel has red 0x1c (28), so its edge has about 14 before the outline is
    // added. For a disabled button the halving applies to an alpha that is already 0x80, leaving
    // about 0x40.
    auto edge = juce::Colours::black.overlaidWith(c.fill.withMultipliedAlpha(0.5f));
    if (c.outlined) edge = edge.overlaidWith(tdui::line);
    EXPECT_TRUE(near(onBlack.getPixelAt(0, 16), edge, 3)) << "left edge";
    EXPECT_TRUE(near(onBlack.getPixelAt(50, 0), edge, 3)) << "top edge";
    // One pixel further in, the fill covers everything and the outline no longer reaches, so the
    // tolerance can be tighter than on the edge.
    EXPECT_TRUE(near(onBlack.getPixelAt(1, 16), juce::Colours::black.overlaidWith(c.fill), 1)) << "inside the edge";
    // Rounded: radius min(31 / 2, 10) leaves the corner pixel black.
    EXPECT_EQ(onBlack.getPixelAt(0, 0), juce::Colours::black);
}

// Hovering adds 10 to each panel channel (0x1c to 0x26, 0x1f to 0x29) and pressing adds 16 (0x1c
// to 0x2c). With both flags set the pressed colour wins and the two don't add up. Disabling keeps
// the colour and halves the alpha, also under the mouse. On the accent only green and blue can
// rise, as red is already 0xff.
INSTANTIATE_TEST_SUITE_P(
    States, ButtonBackground,
    ::testing::Values(
        ButtonCase{"Panel", tdui::panel, false, false, true, juce::Colour(0xff1c1c1f), true},
        ButtonCase{"PanelMouseOver", tdui::panel, true, false, true, juce::Colour(0xff262629), true},
        ButtonCase{"PanelPressed", tdui::panel, false, true, true, juce::Colour(0xff2c2c2f), true},
        ButtonCase{"PanelPressedUnderTheMouse", tdui::panel, true, true, true, juce::Colour(0xff2c2c2f), true},
        ButtonCase{"PanelDisabled", tdui::panel, false, false, false, juce::Colour(0x801c1c1f), true},
        ButtonCase{"PanelDisabledMouseOver", tdui::panel, true, false, false, juce::Colour(0x80262629), true},
        ButtonCase{"Accent", tdui::accent, false, false, true, juce::Colour(0xffff6501), false},
        ButtonCase{"AccentMouseOver", tdui::accent, true, false, true, juce::Colour(0xffff6c0d), false},
        ButtonCase{"AccentDisabled", tdui::accent, false, false, false, juce::Colour(0x80ff6501), false}),
    [](const auto& test) { return std::string(test.param.name); });

// A plain test that shares its suite name with the parameterised fixture. The instantiated cases
// run as States/ButtonBackground, so the two don't collide.
TEST(ButtonBackground, DisabledParentDisablesTheButton) {
    TidewardenLook look;
    juce::Component parent;
    juce::TextButton button;
    parent.addChildComponent(button);
    button.setSize(100, 32);
    // The button's own flag stays true, but JUCE's isEnabled() also asks the parents. The half
    // alpha expected below therefore appears only if the look uses that answer.
    parent.setEnabled(false);

    juce::Image image(juce::Image::ARGB, 100, 32, true);
    juce::Graphics g(image);
    look.drawButtonBackground(g, button, tdui::accent, false, false);
    EXPECT_TRUE(near(image.getPixelAt(50, 16), juce::Colour(0x80ff6501), 2));
}

// Unlike the cases above, this goes through the button's own painting, so JUCE chooses between
// buttonColourId and buttonOnColourId from the toggle state before it calls the look.
TEST(ButtonBackground, StartButtonOutlinedOnlyInItsPanelColouredOnState) {
    // The Start/Stop button: accent while off, panel while on; JUCE picks the colour.
    TidewardenLook look;
    HeadlessWindow window(look);
    juce::TextButton button;
    button.setColour(juce::TextButton::buttonColourId, tdui::accent);
    button.setColour(juce::TextButton::buttonOnColourId, tdui::panel);
    button.setBounds(10, 10, 200, 44);
    window.addAndMakeVisible(button);

    auto off = snapshot(button);
    // Row 2 is fully inside the fill and shows its pure colour. Row 0 is the half-covered edge,
    // where an outline would show.
    EXPECT_TRUE(near(off.getPixelAt(100, 2), tdui::accent, 0));
    EXPECT_TRUE(near(off.getPixelAt(100, 0), tdui::accent.withMultipliedAlpha(0.5f), 2)) << "no outline";

    button.setToggleState(true, juce::dontSendNotification);
    auto on = snapshot(button);
    EXPECT_TRUE(near(on.getPixelAt(100, 2), tdui::panel, 0));
    // Half coverage alone gives an alpha of about 0x80, so a value above 0x8a means that something
    // more was drawn there.
    EXPECT_GT(on.getPixelAt(100, 0).getAlpha(), 0x8a) << "the outline adds to the half-covered edge";
    // Pixels read back with the premultiplication undone, so the bare panel edge would still have
    // a red of about 0x1c. More than 8 above that needs a lighter colour mixed in.
    EXPECT_GT(on.getPixelAt(100, 0).getRed(), tdui::panel.getRed() + 8) << "in a light hairline";
}

struct FontCase {
    int buttonHeight;
    float fontHeight;
};

class TextButtonFont : public ::testing::TestWithParam<FontCase> {};

// The font height is the smaller of 0.42 times the button height and 15: 32 gives 13.44 and 24
// gives 10.08, while 44 would give 18.48 and is capped.
TEST_P(TextButtonFont, BoldAtFortyTwoPercentOfTheHeightUpToFifteen) {
    TidewardenLook look;
    // The button is never given a size, so the result has to come from the height passed in.
    juce::TextButton button;
    const auto font = look.getTextButtonFont(button, GetParam().buttonHeight);
    EXPECT_FLOAT_EQ(font.getHeight(), GetParam().fontHeight);
    EXPECT_TRUE(font.isBold());
    EXPECT_FALSE(font.isItalic());
}

// The cap sets in at a height of about 35.7. 36 lies just above it (0.42 * 36 = 15.12), and 100
// shows that the font stops growing.
INSTANTIATE_TEST_SUITE_P(Heights, TextButtonFont,
                         ::testing::Values(FontCase{44, 15.0f}, FontCase{36, 15.0f}, FontCase{32, 13.44f},
                                           FontCase{24, 10.08f}, FontCase{100, 15.0f}));

// ---- text fields --------------------------------------------------------------------------------

class TextFieldLook : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the two fields leave the window first, then the
    // window releases the look, and the look goes last. Moving the look below the window would
    // break that.
    TidewardenLook look;
    HeadlessWindow window{look};
    juce::TextEditor editor;
    // A second field that takes the focus in the unfocused cases, so the field under test is
    // without it for certain.
    juce::TextEditor other;

    void SetUp() override {
        editor.setBounds(10, 10, 160, 32);
        other.setBounds(10, 60, 160, 32);
        // The fields are given no look of their own. They find the one set on the window through
        // their parent, so they have to be added before they are painted.
        window.addAndMakeVisible(editor);
        window.addAndMakeVisible(other);
    }
};

TEST_F(TextFieldLook, RoundedBackgroundInTheFieldsOwnColour) {
    editor.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff204080));
    const auto image = snapshot(editor);
    EXPECT_TRUE(near(image.getPixelAt(80, 16), juce::Colour(0xff204080), 0));
    // x 12 is close to the left edge but past the corner's curve, so the fill has to reach almost
    // to the side and not just cover the middle.
    EXPECT_TRUE(near(image.getPixelAt(12, 16), juce::Colour(0xff204080), 0));
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << "corner radius 8";
    EXPECT_EQ(image.getPixelAt(159, 31).getAlpha(), 0) << "corner radius 8";
}

struct OutlineCase {
    const char* name;
    bool focused, readOnly;
    juce::Colour outline;
};

class TextFieldOutline : public TextFieldLook, public ::testing::WithParamInterface<OutlineCase> {};

// The accent outline needs both focus and an editable field; the other three combinations get the
// hairline colour.
TEST_P(TextFieldOutline, AccentOnlyWhileTyping) {
    const auto& c = GetParam();
    // The field's own outline settings are not what draws.
    editor.setColour(juce::TextEditor::outlineColourId, juce::Colours::blue);
    editor.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::green);
    (c.focused ? editor : other).grabKeyboardFocus();
    // The focus is placed before the field turns read-only, so both focused cases reach it in the
    // same way and differ in this flag alone.
    editor.setReadOnly(c.readOnly);
    // Stops the case if the focus didn't land as asked. Otherwise a focus problem in the headless
    // window would look like a wrong outline colour.
    ASSERT_EQ(editor.hasKeyboardFocus(true), c.focused);

    const auto image = snapshot(editor);
    // The outline covers its pixels completely, so the expected colour is the outline over the
    // field's background; an opaque outline hides that background altogether. Sampling at x 80
    // also stays clear of the caret, which stands at the left of an empty field.
    const auto expected = tdui::background.overlaidWith(c.outline);
    EXPECT_TRUE(near(image.getPixelAt(80, 0), expected, 2)) << "top";
    EXPECT_TRUE(near(image.getPixelAt(80, 31), expected, 2)) << "bottom";
    EXPECT_TRUE(near(image.getPixelAt(159, 16), expected, 2)) << "right";
    EXPECT_TRUE(near(image.getPixelAt(80, 1), tdui::background, 0)) << "1 px thick";
}

INSTANTIATE_TEST_SUITE_P(States, TextFieldOutline,
                         ::testing::Values(OutlineCase{"FocusedEditable", true, false, tdui::accent},
                                           OutlineCase{"FocusedReadOnly", true, true, tdui::line},
                                           OutlineCase{"Unfocused", false, false, tdui::line},
                                           OutlineCase{"UnfocusedReadOnly", false, true, tdui::line}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- combo boxes --------------------------------------------------------------------------------

struct ComboCase {
    const char* name;
    bool boxEnabled, parentEnabled;
    // 0x66 is 102 of 255, so a disabled arrow is drawn at 40 % of its opacity.
    juce::uint8 arrowAlpha;
};

class ComboBoxLook : public ::testing::TestWithParam<ComboCase> {};

TEST_P(ComboBoxLook, RoundedBoxHairlineAndArrow) {
    const auto& c = GetParam();
    // The order of these declarations matters: on the way out the box goes first, then its parent,
    // then the window and last the look they share.
    TidewardenLook look;
    HeadlessWindow window(look);
    // Sits between window and box so that a case can disable the box from above while its own flag
    // stays true. It never shows in the image, because only the box is painted.
    juce::Component parent;
    juce::ComboBox box;
    parent.setBounds(0, 0, 200, 100);
    box.setBounds(10, 10, 120, 32);
    parent.addAndMakeVisible(box);
    window.addAndMakeVisible(parent);
    // Neither of these is what draws.
    box.setColour(juce::ComboBox::outlineColourId, juce::Colours::blue);
    box.setColour(juce::ComboBox::arrowColourId, juce::Colours::green);
    box.setEnabled(c.boxEnabled);
    parent.setEnabled(c.parentEnabled);

    const auto image = snapshot(box);
    EXPECT_TRUE(near(image.getPixelAt(60, 16), tdui::background, 0));
    // The box is inset by half a pixel: its edge pixels are half background, all hairline.
    const auto edge = juce::Colours::transparentBlack.overlaidWith(tdui::background.withMultipliedAlpha(0.5f))
                          .overlaidWith(tdui::line);
    EXPECT_TRUE(near(image.getPixelAt(60, 0), edge, 3)) << "top";
    EXPECT_TRUE(near(image.getPixelAt(0, 16), edge, 3)) << "left";
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << "corner radius 8";

    // The arrow: corners (100, 14), (108, 14), (104, 19).
    const auto arrow = tdui::background.overlaidWith(tdui::dim.withAlpha(c.arrowAlpha));
    // The arrow's centre is 16 px from the right edge of the 120 px box, and it runs from 2 px
    // above the middle of the 32 px height to 3 px below it. It is widest in the upper rows and
    // only about 2.4 px wide in the middle of row 17, so both samples stay on its axis.
    EXPECT_TRUE(near(image.getPixelAt(104, 15), arrow, 2));
    EXPECT_TRUE(near(image.getPixelAt(104, 17), arrow, 2));
    // These four samples lie just outside the corners listed above, one on each side, so an arrow
    // that is too large or has moved fails here.
    EXPECT_TRUE(near(image.getPixelAt(104, 12), tdui::background, 0)) << "above the arrow";
    EXPECT_TRUE(near(image.getPixelAt(104, 20), tdui::background, 0)) << "below the arrow";
    EXPECT_TRUE(near(image.getPixelAt(98, 15), tdui::background, 0)) << "left of the arrow";
    EXPECT_TRUE(near(image.getPixelAt(109, 15), tdui::background, 0)) << "right of the arrow";
}

INSTANTIATE_TEST_SUITE_P(States, ComboBoxLook,
                         ::testing::Values(ComboCase{"Enabled", true, true, 0xff},
                                           ComboCase{"Disabled", false, true, 0x66},
                                           ComboCase{"ParentDisabled", true, false, 0x66}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- logo ---------------------------------------------------------------------------------------

juce::Image decodedLogo() {
    // Decodes the embedded PNG afresh for each caller. Data that can't be decoded gives an invalid
    // image, which a caller sees through isValid().
    return juce::ImageFileFormat::loadFrom(BinaryData::logomarkcream_png,
                                           static_cast<size_t>(BinaryData::logomarkcream_pngSize));
}

// The bounding box of the pixels in the area that pass the test.
juce::Rectangle<int> inkBounds(const juce::Image& image, juce::Rectangle<int> area,
                               const std::function<bool(juce::Colour)>& isInk) {
    // Starts empty and grows by one 1 x 1 pixel at a time. Hits at (3, 5) and (7, 6) give (3, 5,
    // 5, 2). With no hit the result stays empty, so callers check for that before they use its
    // edges.
    juce::Rectangle<int> ink;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (isInk(image.getPixelAt(x, y)))
                ink = ink.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1) : ink.getUnion({x, y, 1, 1});
    return ink;
}

TEST(Logo, CreamLinesAndAnOrangeArcOnTransparency) {
    const auto logo = decodedLogo();
    ASSERT_TRUE(logo.isValid());
    EXPECT_EQ(logo.getWidth(), 512);
    EXPECT_EQ(logo.getHeight(), 278);
    EXPECT_TRUE(logo.hasAlphaChannel());
    for (const auto corner : {juce::Point<int>(0, 0), {511, 0}, {0, 277}, {511, 277}})
        EXPECT_EQ(logo.getPixelAt(corner.x, corner.y).getAlpha(), 0);

    // Full alpha is required so that the soft edges of the lines don't count. The green and blue
    // limits keep the orange out, whose green is only 0x65.
    const auto cream = inkBounds(logo, logo.getBounds(), [](juce::Colour c) {
        return c.getAlpha() == 0xff && c.getRed() > 0xe0 && c.getGreen() > 0xd8 && c.getBlue() > 0xc8;
    });
    const auto orange = inkBounds(logo, logo.getBounds(),
                                  [](juce::Colour c) { return c.getAlpha() == 0xff && near(c, tdui::accent, 4); });
    // An empty rectangle has position and size 0, which would make the comparisons below
    // meaningless, so both colours must have been found first.
    ASSERT_FALSE(cream.isEmpty());
    ASSERT_FALSE(orange.isEmpty());
    EXPECT_LT(orange.getY(), cream.getY()) << "the arc rises above the lines";
    EXPECT_GT(cream.getWidth(), 400) << "the lines span the mark";
}

TEST(Logo, TileWithTheMarkCentredInIt) {
    const auto logo = decodedLogo();
    // The file may have clear space around the mark, so its real extent is measured here and later
    // scaled to where it should land on the tile.
    const auto logoInk = inkBounds(logo, logo.getBounds(), [](juce::Colour c) { return c.getAlpha() > 0x80; });

    // The tile takes up columns and rows 18 to 53, leaving a transparent margin all round in which
    // anything drawn too far out would show.
    juce::Image image(juce::Image::ARGB, 72, 72, true);
    {
        juce::Graphics g(image);
        drawLogoTile(g, 18, 18);
    }
    const juce::Colour tile(0xff081832);
    // The scaled mark spans about y 28.9 to 43.1 and starts no further left than x 23, so these
    // three points must show the bare tile in its exact colour.
    EXPECT_TRUE(near(image.getPixelAt(36, 20), tile, 0)) << "above the mark";
    EXPECT_TRUE(near(image.getPixelAt(36, 50), tile, 0)) << "below the mark";
    EXPECT_TRUE(near(image.getPixelAt(20, 36), tile, 0)) << "left of the mark";
    EXPECT_EQ(image.getPixelAt(18, 18).getAlpha(), 0) << "corner radius 9";
    EXPECT_EQ(image.getPixelAt(53, 53).getAlpha(), 0) << "corner radius 9";
    EXPECT_EQ(image.getPixelAt(17, 36).getAlpha(), 0) << "36 x 36 from (18, 18)";
    EXPECT_EQ(image.getPixelAt(54, 36).getAlpha(), 0) << "36 x 36 from (18, 18)";

    // 512 x 278 scaled by 26 / 512 into (23, 23, 26, 26): 26 x 14.1, 5.9 below the square's top.
    const double scale = 26.0 / 512.0;
    // 278 * 26 / 512 is about 14.1, which leaves 11.9 of the 26 rows free. Half of that goes above
    // the mark, so its image starts at about y 28.9.
    const double top = 23.0 + (26.0 - 278.0 * scale) / 2.0;
    const juce::Rectangle<double> expected(23.0 + logoInk.getX() * scale, top + logoInk.getY() * scale,
                                           logoInk.getWidth() * scale, logoInk.getHeight() * scale);
    // The search is limited to the mark's square, which keeps the tile's rounded corners out.
    // Pixels within 24 of the tile colour are taken for faint smoothing and don't count as ink.
    const auto drawn = inkBounds(image, {23, 23, 26, 26}, [&](juce::Colour c) { return !near(c, tile, 24); });
    ASSERT_FALSE(drawn.isEmpty());
    // The drawn box has whole-pixel edges and the expected one has fractions, so each side may be
    // off by up to one pixel.
    EXPECT_NEAR(drawn.getX(), expected.getX(), 1.0);
    EXPECT_NEAR(drawn.getRight(), expected.getRight(), 1.0);
    EXPECT_NEAR(drawn.getY(), expected.getY(), 1.0);
    EXPECT_NEAR(drawn.getBottom(), expected.getBottom(), 1.0);
}

TEST(Logo, UndecodableMarkLeavesAPlainTile) {
    juce::Image image(juce::Image::ARGB, 72, 72, true);
    {
        juce::Graphics g(image);
        // A default-constructed image is invalid, just like the result of a failed decode. The
        // tile must still be drawn, with nothing on it.
        drawLogoTile(g, 18, 18, juce::Image());
    }
    // Rows 27 to 44 leave out the 9 px at the top and bottom where the corners curve, so the full
    // width from 18 to 53 can be compared exactly.
    for (int y = 27; y < 45; ++y)
        for (int x = 18; x < 54; ++x)
            ASSERT_TRUE(near(image.getPixelAt(x, y), juce::Colour(0xff081832), 0)) << x << ", " << y;
}

}  // namespace
