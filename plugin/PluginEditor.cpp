/*
 * Builds the editor window for both the plugin and the standalone app and keeps it in step with
 * the sharing session. Clicks and edits go to the session; the state comes back through
 * refreshStatus(), which reads a snapshot about five times a second while the window is viewable,
 * and after user actions. resized() derives the layout from the width and the current texts and
 * leaves the needed height in contentBottom, which refreshStatus() then gives the window. While a
 * pairing panel is open that height adjustment rests, so code that opens or closes the panel sets
 * the size itself.
 */
#include "plugin/PluginEditor.h"

#include "base/LocalAddress.h"
#include "plugin/BrowserLink.h"
#include "plugin/EditorTexts.h"
#include "plugin/LabelStyle.h"
#include "plugin/PairingPanel.h"
#include "plugin/Palette.h"
#include "plugin/SharingSession.h"
#include "plugin/WindowVisibility.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tidewarden::plugin {

namespace {

constexpr int kWidth = 420;
const char* const kStoreUrl = "https://tidewarden.app/iphone";

// The source box's item for a choice (1 computer audio, 2 the audio input).
int itemFor(SourceChoice choice) { return choice == SourceChoice::computerAudio ? 1 : 2; }

// The address the pairing link carries too (wired and wireless adapters first, so a docker or VPN
// interface listed earlier does not win), or 127.0.0.1 when there is none.
juce::String addressForPhones() {
    const auto address = tidewarden::base::localIPv4();
    return address.empty() ? juce::String("127.0.0.1") : juce::String(address);
}

}  // namespace

// Sets up the children first and calls refreshStatus() near the end, because that call reads the
// widgets, fills in the live texts and fits the height. The session is held by reference and must
// outlive the editor.
TidewardenEditor::TidewardenEditor(juce::AudioProcessor& owner, SharingSession& sharing)
    : juce::AudioProcessorEditor(owner), sessionRef(sharing), pillColour(tdui::dim) {
    setLookAndFeel(&look);
    const bool standalone = isStandaloneApp();

    styleLabel(*this, titleLabel, 19.0f, tdui::text, true, LabelFit::exact);
    titleLabel.setText("Tidewarden", juce::dontSendNotification);
    styleLabel(*this, subtitleLabel, 11.5f, tdui::dim, false, LabelFit::exact);
    subtitleLabel.setText(
        standalone ? "Your computer, on your iPhone and its speakers" : "This mix, on your iPhone and its speakers",
        juce::dontSendNotification);
    styleLabel(*this, renameHint, 11.0f, tdui::dim, false, LabelFit::exact);
    renameHint.setJustificationType(juce::Justification::centredRight);
    styleLabel(*this, nameCaption, 11.0f, tdui::dim, false, LabelFit::exact);
    nameCaption.setText("Name on the phone", juce::dontSendNotification);
    styleLabel(*this, statusHeadline, 15.0f, tdui::text, true, LabelFit::exact);
    statusHeadline.setJustificationType(juce::Justification::topLeft);
    styleLabel(*this, phonesLabel, 12.0f, tdui::dim, false, LabelFit::exact);
    phonesLabel.setJustificationType(juce::Justification::topLeft);
    styleLabel(*this, formatLabel, 11.0f, tdui::dim, false, LabelFit::exact);
    styleLabel(*this, hintLabel, 11.0f, tdui::dim, false, LabelFit::exact);
    hintLabel.setJustificationType(juce::Justification::topLeft);
    styleLabel(*this, secureNote, 11.0f, tdui::dim, false, LabelFit::exact);
    secureNote.setJustificationType(juce::Justification::centredRight);
    secureNote.setText(utf8("Encrypted \xc2\xb7 paired phones only"), juce::dontSendNotification);
    styleLabel(*this, addressLabel, 12.0f, tdui::text, false, LabelFit::exact);
    addressLabel.setFont(juce::FontOptions(juce::Font::getDefaultMonospacedFontName(), 12.0f, juce::Font::plain));

    copyButton.setColour(juce::TextButton::buttonColourId, tdui::panel);
    copyButton.setColour(juce::TextButton::textColourOffId, tdui::text);
    copyButton.onClick = [this] {
        // addressText is the bare address, without the port that addressLabel shows beside it.
        juce::SystemClipboard::copyTextToClipboard(addressText);
        copyButton.setButtonText("Copied");
        // The editor may be closed within the 1.5 s, which destroys the button; the SafePointer is
        // then null and the callback does nothing.
        juce::Timer::callAfterDelay(1500, [button = juce::Component::SafePointer<juce::TextButton>(&copyButton)] {
            if (button != nullptr) button->setButtonText("Copy");
        });
    };
    // Added hidden: refreshStatus() shows it while there is an address to copy.
    addChildComponent(copyButton);

    // The links carry no URL of their own (JUCE would open it through a shell): a click opens
    // the page through BrowserLink.
    appLink.setButtonText(utf8("Get the iPhone app \xe2\x86\x92"));
    appLink.onClick = [this] { openLink(kStoreUrl); };
    appLink.setFont(juce::FontOptions(12.0f), false, juce::Justification::centredLeft);
    appLink.setColour(juce::HyperlinkButton::textColourId, tdui::accent);
    appLink.setTooltip(kStoreUrl);
    addAndMakeVisible(appLink);

    updateLink.setFont(juce::FontOptions(12.0f, juce::Font::bold), false, juce::Justification::centredRight);
    updateLink.setColour(juce::HyperlinkButton::textColourId, tdui::accent);
    addChildComponent(updateLink);
    styleLabel(*this, linkNote, 11.0f, tdui::accent, false, LabelFit::exact);

    pairButton.setButtonText(utf8("Pair phone\xe2\x80\xa6"));
    pairButton.setColour(juce::TextButton::buttonColourId, tdui::panel);
    pairButton.setColour(juce::TextButton::textColourOffId, tdui::text);
    pairButton.onClick = [this] { showPairing(); };
    addAndMakeVisible(pairButton);

    nameEditor.setText(sessionRef.customName(), false);
    nameEditor.setMouseCursor(juce::MouseCursor::IBeamCursor);
    nameEditor.setColour(juce::TextEditor::backgroundColourId, tdui::background);
    nameEditor.setColour(juce::TextEditor::textColourId, tdui::text);
    nameEditor.setColour(juce::TextEditor::outlineColourId,
                         juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x26)));
    nameEditor.setColour(juce::TextEditor::focusedOutlineColourId, tdui::accent);
    // The empty character set allows any character, so only the length of 60 is limited. Passing
    // false below leaves ownership with nameFilter, which therefore has to live as long as the
    // text field uses it.
    nameFilter = std::make_unique<juce::TextEditor::LengthAndCharacterRestriction>(60, juce::String());
    nameEditor.setInputFilter(nameFilter.get(), false);
    nameEditor.onTextChange = [this] { sessionRef.setCustomName(nameEditor.getText()); };
    addAndMakeVisible(nameEditor);

    // The "on" colours follow the toggle state, which refreshStatus() sets from the session:
    // orange with black text offers a start, grey with light text offers a stop. A click does not
    // flip the state by itself.
    shareButton.setColour(juce::TextButton::buttonColourId, tdui::accent);
    shareButton.setColour(juce::TextButton::buttonOnColourId, tdui::panel);
    shareButton.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff000000));
    shareButton.setColour(juce::TextButton::textColourOnId, tdui::text);
    shareButton.onClick = [this] { shareClicked(); };
    addAndMakeVisible(shareButton);

    addAndMakeVisible(meter);

    // The source controls are added to the window in the standalone app only. refreshStatus() and
    // resized() make the same test, so a new control of this kind needs handling in all three
    // places.
    if (standalone) {
        styleLabel(*this, sourceCaption, 11.0f, tdui::dim, false, LabelFit::exact);
        sourceCaption.setText("Source", juce::dontSendNotification);
        // Each item reports its pick itself: the box reports a change only, and picking "Computer
        // audio" again is how the user asks a capture that cannot record to try again.
        for (const auto& [id, text] : {std::pair{1, "Computer audio (all apps)"}, std::pair{2, "Audio input"}}) {
            sourceBox.getRootMenu()->addItem(juce::PopupMenu::Item(text).setID(id).setAction(
                [editor = juce::Component::SafePointer<TidewardenEditor>(this), id] {
                    if (editor != nullptr) editor->sourcePicked(id);
                }));
        }
        // Whether a sound server answers comes later, from the background (refreshStatus shows it).
        sessionRef.probeSoundServer();
        for (auto* box : {&inputBox, &sourceBox}) {
            box->setColour(juce::ComboBox::backgroundColourId, tdui::background);
            box->setColour(juce::ComboBox::textColourId, tdui::text);
            box->setColour(juce::ComboBox::outlineColourId,
                           juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x26)));
        }
        inputBox.setTextWhenNothingSelected("Choose an input");
        inputBox.onChange = [this] {
            // The index is -1 when nothing is selected, and inputNames holds the names in the
            // box's order, so the range check guards the lookup.
            const int index = inputBox.getSelectedItemIndex();
            if (index >= 0 && index < inputNames.size()) sessionRef.chooseInputDevice(inputNames[index]);
            refreshStatus();
        };
        addChildComponent(inputBox);
        muteToggle.setColour(juce::ToggleButton::textColourId, tdui::dim);
        muteToggle.setColour(juce::ToggleButton::tickColourId, tdui::accent);
        muteToggle.setColour(juce::ToggleButton::tickDisabledColourId, tdui::dim);
        muteToggle.onClick = [this] {
            sessionRef.setMuted(muteToggle.getToggleState());
            refreshStatus();
        };
        addAndMakeVisible(muteToggle);
        styleLabel(*this, micNote, 12.0f, tdui::dim, false, LabelFit::exact);
        micNote.setText(utf8("Everything the computer plays \xc2\xb7 no microphone, no feedback"),
                        juce::dontSendNotification);
        // Set silently and before onChange is attached, so opening an editor does not count as the
        // user picking a source.
        sourceBox.setSelectedId(itemFor(sessionRef.sourceChoice()), juce::dontSendNotification);
        sourceBox.onChange = [this] { sourcePicked(sourceBox.getSelectedId()); };  // keys and wheel
        addAndMakeVisible(sourceBox);
    }

    styleLabel(*this, warningLabel, 11.5f, tdui::accent, true, LabelFit::exact);

    // These are the heights resized() works out with no warning, hint or link note. For the
    // standalone app the links start at 190 + 346 + 38 = 574 and end at 594, and the margin of 16
    // gives 610; the plugin lacks the 120 of source controls, hence 490.
    normalHeight = standalone ? 610 : 490;
    setSize(kWidth, normalHeight);
    refreshStatus();
    refreshUpdateLink();
    startTimer(33);
}

// The timer stops first so that no tick meets a half-destroyed editor. The panel goes while the
// editor is still whole, and the look is detached because JUCE requires that no component still
// uses a LookAndFeel when it is destroyed.
TidewardenEditor::~TidewardenEditor() {
    stopTimer();
    pairingPanel.reset();
    setLookAndFeel(nullptr);
}

bool TidewardenEditor::isStandaloneApp() const {
    return processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
}

// Acts on the session's present state rather than on the button's text, which may be up to one
// refresh old.
void TidewardenEditor::shareClicked() {
    const auto now = sessionRef.snapshot();
    if (now.sharing) {
        sessionRef.stop();
        refreshStatus();
        return;
    }
    if (sessionRef.start()) {
        // A new snapshot is taken because `now` dates from before the start. With no paired phone
        // nobody could listen yet, so the pairing panel opens at once; showPairing() refreshes the
        // status itself.
        if (sessionRef.snapshot().stats.pairedPhones.empty()) showPairing();
        else refreshStatus();
    } else {
        statusHeadline.setText("Could not start sharing (network unavailable)", juce::dontSendNotification);
    }
}

// Reached from the menu items' own actions and from the box's onChange. Any id other than 1 means
// the audio input, including the 0 that a ComboBox reports for no selection.
void TidewardenEditor::sourcePicked(int itemId) {
    sessionRef.pickSource(itemId == 1 ? SourceChoice::computerAudio : SourceChoice::audioInput);
    refreshStatus();
    resized();
}

// Three rates share one 33 ms timer: the meter moves on every tick, the status and panel on every
// 6th (about 0.2 s), the update link on every 30th (about 1 s). The 30th is tested after the
// return for other ticks, so a new interval there has to be a multiple of 6.
void TidewardenEditor::timerCallback() {
    const bool sixth = ++ticks % 6 == 0;
    // Checked on every 6th tick only, so a window that opens again may wait up to about 0.2 s for
    // its meter to move.
    if (sixth) viewable = windowIsViewable(*this);
    // Nobody sees a closed window: its painting would cost the host's GUI thread for every instance
    // on a session's tracks. The peaks wait in the session, so a clip meanwhile still lights the
    // lamp when the window opens again.
    if (!viewable) return;
    const auto peaks = sessionRef.takePeaks();
    meter.update(peaks[0], peaks[1]);
    meter.repaint();
    if (!sixth) return;
    refreshStatus();
    if (ticks % 30 == 0) refreshUpdateLink();
    if (pairingPanel != nullptr) pairingPanel->refresh();
}

// Copies the session's state into the widgets. One snapshot serves most of the pass, so the
// button, pill, texts and lock agree with each other. Widgets are set without notification, since
// their callbacks would send the values back to the session as if the user had chosen them. It
// runs often, so costly changes are made only when a value differs.
void TidewardenEditor::refreshStatus() {
    const auto now = sessionRef.snapshot();
    const bool sharing = now.sharing;
    const bool standalone = isStandaloneApp();

    // A stopped server closes its connections on a thread of its own; a start meanwhile does not
    // wait for them, so the button takes the next click at once.
    const juce::String buttonText = sharing ? "Stop Sharing" : "Start Sharing";
    if (shareButton.getButtonText() != buttonText) {
        shareButton.setButtonText(buttonText);
        shareButton.repaint();
    }
    shareButton.setToggleState(sharing, juce::dontSendNotification);

    // Only a change of the lock recolours the field: recolouring repaints it on every refresh.
    if (nameEditor.isReadOnly() != sharing || lastAutoName.isEmpty()) {
        const auto colour = sharing ? tdui::text.withAlpha(static_cast<juce::uint8>(0xbf)) : tdui::text;
        nameEditor.setReadOnly(sharing);
        // setColour() governs text typed from now on; the text already in the field changes only
        // through applyColourToAllText().
        nameEditor.setColour(juce::TextEditor::textColourId, colour);
        nameEditor.applyColourToAllText(colour);
    }
    renameHint.setText(sharing ? "Locked while sharing" : "Click to rename", juce::dontSendNotification);

    const auto autoName = sessionRef.automaticName();
    if (autoName != lastAutoName) {
        lastAutoName = autoName;
        nameEditor.setTextToShowWhenEmpty(autoName, tdui::text.withAlpha(static_cast<juce::uint8>(0xbf)));
        nameEditor.repaint();
    }

    const auto& stats = now.stats;
    const auto status = statusLookFor(sharing, stats);
    statusHeadline.setText(status.headline, juce::dontSendNotification);
    statusHeadline.setColour(juce::Label::textColourId, status.headlineColour);
    if (status.pill != pillText || status.pillColour != pillColour) {
        pillText = status.pill;
        pillColour = status.pillColour;
        // paint() draws the pill from pillText and pillColour, so both are stored before the
        // repaint, which is limited to the header.
        repaint(headerArea.getIntersection(getLocalBounds()));
    }
    phonesLabel.setText(phoneLines(sharing, stats), juce::dontSendNotification);

    juce::String info, warning;
    if (standalone) {
        sourceBox.setEnabled(!sharing);
        const auto& source = now.source;
        // The source can change without the box (the probe's answer, restored state).
        if (const int id = itemFor(source.choice); sourceBox.getSelectedId() != id)
            sourceBox.setSelectedId(id, juce::dontSendNotification);
        // Computer audio is offered unless no sound server answers (it is kept while chosen, so it
        // can be chosen again); asked again every second until one does.
        using tidewarden::audio::SoundServerProbe;
        if (source.soundServer != SoundServerProbe::Answer::yes && ticks % 30 == 0) sessionRef.probeSoundServer();
        if (const bool offered =
                source.soundServer != SoundServerProbe::Answer::no || source.choice == SourceChoice::computerAudio;
            sourceBox.isItemEnabled(1) != offered)
            sourceBox.setItemEnabled(1, offered);
        if (source.choice == SourceChoice::audioInput && source.monoInput)
            info << utf8("One input channel \xc2\xb7 sent to both sides\n");
        warning = sourceWarning(source.choice, now.muted, source.inputName, source.captureRecording,
                                source.captureError, source.inputError, source.captureTrouble);
    }
    warningLabel.setText(warning, juce::dontSendNotification);

    if (standalone) {
        muteToggle.setToggleState(now.muted, juce::dontSendNotification);
        const bool input = now.source.choice == SourceChoice::audioInput;
        // The box and the note share one rectangle in resized(), so exactly one of them may be
        // visible; either being out of step switches both.
        if (inputBox.isVisible() != input || micNote.isVisible() == input) {
            inputBox.setVisible(input);
            micNote.setVisible(!input);
            resized();
        }
        if (input) {
            const auto names = sessionRef.inputDeviceNames();
            if (names != inputNames) {
                inputNames = names;
                inputBox.clear(juce::dontSendNotification);
                // Item ids start at 1 because a ComboBox reserves 0 for "nothing selected".
                for (int i = 0; i < inputNames.size(); ++i) inputBox.addItem(inputNames[i], i + 1);
            }
            // Clearing the list drops the selection, and this puts it back. A device missing from
            // the list gives -1, which matches an empty selection, so the box shows "Choose an
            // input".
            const int index = inputNames.indexOf(now.source.inputName);
            if (index != inputBox.getSelectedItemIndex())
                inputBox.setSelectedItemIndex(index, juce::dontSendNotification);
        }
    }

    formatLabel.setText(formatLine(now.layoutChannels, now.layoutCode, now.sampleRate), juce::dontSendNotification);

    const bool showAddress = sharing && stats.port != 0;
    if (showAddress) {
        info << utf8("Phone can't find this computer? On the phone: Sources \xe2\x86\x92 Connect by address:");
        addressText = addressForPhones();
        addressLabel.setText(addressText + "   port " + juce::String(stats.port), juce::dontSendNotification);
    } else {
        addressLabel.setText({}, juce::dontSendNotification);
    }
    copyButton.setVisible(showAddress);
    // Each line of info takes a row in resized(), so the newline left by the mono note is trimmed
    // when no address hint follows; otherwise it could count as more text than is shown.
    hintLabel.setText(info.trimEnd(), juce::dontSendNotification);

    // The texts set above may have changed the needed height. contentBottom does not depend on the
    // window's height, so the resized() that setBounds() triggers finds the same value and the
    // size settles in one step. With the panel open the window keeps the panel's size.
    if (pairingPanel == nullptr) {
        resized();
        if (contentBottom > 0 && contentBottom != getHeight()) {
            normalHeight = contentBottom;
            setBounds(getX(), getY(), getWidth(), contentBottom);
        }
    }
}

// Asks again about once a second until an update is known; once the link is visible it stays as it
// is for the life of this editor.
void TidewardenEditor::refreshUpdateLink() {
    if (updateLink.isVisible()) return;
    const auto update = updateCheck->availableUpdate();
    if (!update) return;
    const juce::String text = "Update available: " + update->version + utf8(" \xc2\xb7 Download");
    if (updateLink.getButtonText() != text) {
        updateLink.setButtonText(text);
        updateLink.repaint();
    }
    // The link is copied into the callback because `update` is a local that ends with this call.
    updateLink.onClick = [this, link = update->link] { openLink(link); };
    updateLink.setTooltip(update->link);
    // Text and visibility are set before refreshStatus(), because resized() measures the text and
    // makes room for the link only when it is visible.
    updateLink.setVisible(true);
    if (pairingPanel == nullptr) refreshStatus();
}

// Opens the page and shows the resulting problem text under the links. The early return skips a
// new layout when the text is the same; a changed one may add or remove a row, so the height is
// fitted again.
void TidewardenEditor::openLink(const juce::String& url) {
    const auto problem = BrowserLink::problemText(BrowserLink::open(url));
    if (problem == linkNote.getText()) return;
    linkNote.setText(problem, juce::dontSendNotification);
    if (pairingPanel == nullptr) refreshStatus();
}

// Places the children from top to bottom. Only the pairing panel uses the window's height;
// everything else follows from the width and the texts, which is what lets refreshStatus() take
// the height from contentBottom. The max() and min() calls keep widths from going negative in a
// narrow window.
void TidewardenEditor::resized() {
    const int w = getWidth();
    const int inner = std::max(0, w - 36);
    if (pairingPanel != nullptr) pairingPanel->setBounds(0, 0, w, getHeight());

    headerArea = {18, 16, inner, 40};
    titleLabel.setBounds(64, 16, std::max(0, inner - 126), 22);
    subtitleLabel.setBounds(64, 38, std::max(0, inner - 126), 18);

    // The top of everything below the source controls: 70 in the plugin, 190 in the standalone
    // app, whose source rows take the 120 between.
    int y0 = 70;
    if (isStandaloneApp()) {
        sourceCaption.setBounds(18, 70, inner, 16);
        sourceBox.setBounds(18, 86, inner, 30);
        inputBox.setBounds(18, 124, inner, 30);
        micNote.setBounds(18, 124, inner, 30);
        muteToggle.setBounds(18, 158, inner, 22);
        y0 = 190;
    }
    const int captionWidth = std::min(160, inner);
    renameHint.setBounds(18 + inner - captionWidth, y0, captionWidth, 16);
    nameCaption.setBounds(18, y0, inner - captionWidth, 16);
    nameEditor.setBounds(18, y0 + 16, inner, 30);
    shareButton.setBounds(18, y0 + 58, inner, 44);

    statusCard = {18, y0 + 114, inner, 92};
    const int cardInner = std::max(0, inner - 28);
    statusHeadline.setBounds(32, y0 + 124, cardInner, 38);
    phonesLabel.setBounds(32, y0 + 162, cardInner, 18);
    formatLabel.setBounds(32, y0 + 180, cardInner, 16);

    meterCard = {18, y0 + 216, inner, 76};
    meter.setBounds(32, y0 + 226, cardInner, 54);

    const int buttonWidth = std::min(130, inner);
    pairButton.setBounds(18, y0 + 304, buttonWidth, 32);
    // At width 420, inner is 384: the note starts at 130 + 26 = 156 and is 384 - 130 - 8 = 246
    // wide, so it ends at 402, the common right edge.
    secureNote.setBounds(buttonWidth + 26, y0 + 304, std::max(0, inner - buttonWidth - 8), 32);

    int y = y0 + 346;
    if (warningLabel.getText().isNotEmpty()) {
        warningLabel.setBounds(18, y, inner, 44);
        y += 50;
    } else {
        warningLabel.setBounds(0, 0, 0, 0);
    }
    juce::StringArray hintLines;
    if (hintLabel.getText().isNotEmpty()) hintLines.addLines(hintLabel.getText());
    // Rows are counted by line breaks, not by wrapping, at 16 each: the mono note plus the address
    // hint makes 2 rows, 32 high, and a gap of 4.
    const int n = hintLines.size();
    hintLabel.setBounds(18, y, inner, 16 * n);
    y += 16 * n;
    if (n > 0) y += 4;

    const int copyWidth = std::min(70, inner);
    copyButton.setBounds(18 + inner - copyWidth, y, copyWidth, 28);
    addressLabel.setBounds(18, y, std::max(0, inner - copyWidth - 8), 28);
    // The address row keeps its space while it is empty, so the links below do not jump by its
    // height when sharing starts.
    y += 28 + 10;

    const int linkWidth = std::min(170, inner);
    appLink.setBounds(18, y, linkWidth, 20);
    int updateWidth = 0;
    if (updateLink.isVisible())
        updateWidth = juce::roundToInt(juce::GlyphArrangement::getStringWidth(
                          juce::Font(juce::FontOptions(12.0f, juce::Font::bold)), updateLink.getButtonText())) +
                      8;
    // At width 420, 384 - 170 - 6 = 208 is left beside the app link; a wider update link moves to
    // a row of its own, 24 lower. A hidden link has width 0 and stays in the first row.
    if (updateWidth > inner - linkWidth - 6) updateLink.setBounds(18, y + 20 + 4, std::max(0, updateWidth), 20);
    else updateLink.setBounds(18 + inner - updateWidth, y, updateWidth, 20);
    const int linksBottom = std::max(appLink.getBottom(), updateLink.isVisible() ? updateLink.getBottom() : 0);
    if (linkNote.getText().isNotEmpty()) linkNote.setBounds(18, linksBottom + 4, inner, 16);
    else linkNote.setBounds(0, 0, 0, 0);
    // An empty note has its bottom at 0, so max() then picks the links. A shown note ends 20 below
    // them and makes the window 20 taller.
    contentBottom = std::max(linksBottom, linkNote.getBottom()) + 16;
}

// Draws what is not a child component: logo tile, pill, card backgrounds and lock. JUCE paints
// children after their parent, so the labels and the meter land on top of the cards. Positions
// come from the rectangles and bounds that resized() stored.
void TidewardenEditor::paint(juce::Graphics& g) {
    g.fillAll(tdui::background);
    drawLogoTile(g, headerArea.getX(), headerArea.getY() + (headerArea.getHeight() - 36) / 2);

    // The status pill at the right of the header.
    const juce::Font pillFont(juce::FontOptions(11.0f, juce::Font::bold));
    const float centre = static_cast<float>(headerArea.getY()) + static_cast<float>(headerArea.getHeight()) / 2.0f;
    // The 30 covers the dot and the margins. Text 40 wide gives a pill of 70: the dot at 10 to 17,
    // the text box at 21 to 62 with 1 to spare, and 8 left at the right.
    const float pillWidth = juce::GlyphArrangement::getStringWidth(pillFont, pillText) + 30.0f;
    const juce::Rectangle<float> pill(static_cast<float>(headerArea.getRight()) - pillWidth, centre - 12.0f, pillWidth,
                                      24.0f);
    g.setColour(pillColour.withAlpha(static_cast<juce::uint8>(0x26)));
    g.fillRoundedRectangle(pill, 12.0f);
    g.setColour(pillColour);
    g.fillEllipse(pill.getX() + 10.0f, centre - 3.5f, 7.0f, 7.0f);
    g.setFont(pillFont);
    g.drawFittedText(pillText,
                     juce::Rectangle<float>(pill.getX() + 21.0f, pill.getY(), std::max(0.0f, pillWidth - 29.0f), 24.0f)
                         .toNearestInt(),
                     juce::Justification::centred, 1);

    for (const auto& card : {statusCard, meterCard}) {
        if (card.getWidth() < 1 || card.getHeight() < 1) continue;
        const auto r = card.toFloat();
        g.setColour(tdui::card);
        g.fillRoundedRectangle(r, 12.0f);
        g.setColour(tdui::line);
        // The half-pixel inset centres the 1-wide stroke on pixel middles, so the hairline stays
        // sharp and inside the card.
        g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, std::max(0.0f, r.getWidth() - 1.0f),
                               std::max(0.0f, r.getHeight() - 1.0f), 12.0f, 1.0f);
    }

    // The lock left of the secure note's right-aligned text.
    const float textWidth =
        juce::GlyphArrangement::getStringWidth(juce::Font(juce::FontOptions(11.0f)), secureNote.getText());
    // The text is measured at 11, the size given to secureNote in the constructor; the two have to
    // change together or the lock drifts. The body is 9 wide, which leaves 11 before the measured
    // text.
    const float left = static_cast<float>(secureNote.getRight()) - textWidth - 20.0f;
    const float top = static_cast<float>(secureNote.getBounds().getCentreY()) - 2.0f;
    g.setColour(tdui::dim);
    g.fillRoundedRectangle(left, top, 9.0f, 7.0f, 1.5f);
    juce::Path shackle;
    // JUCE measures arc angles clockwise from the top, so -90 to +90 degrees draws the upper half
    // of the ellipse, standing on the lock's body.
    shackle.addCentredArc(left + 4.5f, top, 3.0f, 3.5f, 0.0f, -juce::MathConstants<float>::halfPi,
                          juce::MathConstants<float>::halfPi, true);
    g.strokePath(shackle, juce::PathStrokeType(1.4f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

// Makes sure a start has been tried and pairing is open before the panel is built, because the
// panel fills itself from the session's snapshot.
void TidewardenEditor::showPairing() {
    if (!sessionRef.isSharing()) sessionRef.start();
    sessionRef.openPairing();
    auto panel = std::make_unique<PairingPanel>(sessionRef);
    panel->refresh();
    // Stored before setSize() and refreshStatus() run: a non-null pairingPanel is what makes
    // resized() fit the panel and stops refreshStatus() from shrinking the window again.
    pairingPanel = std::move(panel);
    pairingPanel->onClose = [this] {
        // onClose belongs to the panel, so destroying the panel here would destroy the callback
        // while it runs. The work waits for a later message, and the SafePointer covers an editor
        // closed in the meantime.
        juce::MessageManager::callAsync([editor = juce::Component::SafePointer<TidewardenEditor>(this)] {
            if (editor == nullptr) return;
            // The panel goes first, because refreshStatus() fits the height only when there is
            // none.
            editor->pairingPanel.reset();
            editor->setSize(kWidth, editor->normalHeight);
            editor->refreshStatus();
        });
    };
    // The panel gets at least 600: a plugin window of 490 grows to 600, a standalone one of 610
    // stays. normalHeight is left alone, so closing can return to it.
    setSize(kWidth, std::max(normalHeight, 600));
    addAndMakeVisible(*pairingPanel);
    pairingPanel->setBounds(0, 0, getWidth(), getHeight());
    refreshStatus();
}

}  // namespace tidewarden::plugin
