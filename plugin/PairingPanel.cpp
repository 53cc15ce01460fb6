/*
 * Shows the pairing invitation as a QR code and a typed code, a card to approve or deny a waiting
 * phone, and the list of paired phones. The constructor sets up fixed texts and buttons; refresh,
 * meant to be called repeatedly, takes a snapshot of the session and passes it on to showApproval
 * and rebuildDevices. Those two call resized when the set of visible parts changes, and paint
 * draws the card's background from the bounds resized gave its children. Button clicks go back to
 * the session, and onClose tells the owner that the panel is done.
 */
#include "plugin/PairingPanel.h"

#include "plugin/EditorTexts.h"
#include "plugin/LabelStyle.h"
#include "plugin/Palette.h"
#include "plugin/SharingSession.h"
#include "plugin/SourceName.h"

namespace tidewarden::plugin {

namespace {

// A name from a phone, fit to be shown as a name (see phoneNameText).
juce::String shownName(const std::string& name) { return phoneNameText(name); }

// The sum is 8 + 18 + 28 + 6 + 28 + 8 = 96, where the 6 is the gap above the buttons. Change it
// together with the cuts in resized.
constexpr int kCardHeight = 96;  // name, sentence with the code, buttons, 8 px above and below
constexpr int kCardNameHeight = 18;
constexpr int kCardSentenceHeight = 28;

void colourButton(juce::TextButton& button, juce::Colour background, juce::Colour text) {
    button.setColour(juce::TextButton::buttonColourId, background);
    button.setColour(juce::TextButton::textColourOffId, text);
}

}  // namespace

// The count at opening is the baseline: refresh reports success only when the total rises above
// it, so phones paired earlier do not trigger it.
PairingPanel::PairingPanel(SharingSession& sharing)
    : sessionRef(sharing), pairingsAtOpen(sharing.snapshot().stats.pairingsCompleted) {
    styleLabel(*this, heading, 20.0f, tdui::text, true, LabelFit::squeeze, juce::Justification::centredLeft);
    heading.setText("Pair a phone", juce::dontSendNotification);
    styleLabel(*this, instructions, 12.0f, tdui::dim, false, LabelFit::squeeze, juce::Justification::centredLeft);
    instructions.setText(
        utf8("In Tidewarden on the phone, open Sources \xe2\x86\x92 Pair with QR code, and scan this code."),
        juce::dontSendNotification);
    instructions.setMinimumHorizontalScale(1.0f);
    styleLabel(*this, noCameraLabel, 11.0f, tdui::dim, false, LabelFit::squeeze, juce::Justification::centred);
    noCameraLabel.setText("No camera? Enter this code on the phone:", juce::dontSendNotification);
    styleLabel(*this, codeLabel, 30.0f, tdui::accent, true, LabelFit::squeeze, juce::Justification::centred);
    styleLabel(*this, expiryLabel, 11.0f, tdui::dim, false, LabelFit::squeeze, juce::Justification::centred);
    styleLabel(*this, approvalName, 13.0f, tdui::text, true, LabelFit::squeeze, juce::Justification::centredLeft);
    approvalName.setMinimumHorizontalScale(1.0f);  // elided with "...", never squeezed or wrapped
    approvalName.setBorderSize({0, 6, 0, 6});
    approvalName.setColour(juce::Label::backgroundColourId, tdui::background);
    styleLabel(*this, approvalLabel, 13.0f, tdui::text, false, LabelFit::squeeze, juce::Justification::centredLeft);
    approvalLabel.setMinimumHorizontalScale(1.0f);
    approvalLabel.setBorderSize({0, 0, 0, 0});
    approvalLabel.setText("wants to pair. Pair only if the phone shows", juce::dontSendNotification);
    styleLabel(*this, approvalCode, 24.0f, tdui::accent, true, LabelFit::squeeze, juce::Justification::centredLeft);
    approvalCode.setBorderSize({0, 0, 0, 0});
    styleLabel(*this, devicesTitle, 11.0f, tdui::dim, false, LabelFit::squeeze, juce::Justification::centredLeft);
    devicesTitle.setText("Paired phones", juce::dontSendNotification);
    styleLabel(*this, noneLabel, 12.0f, tdui::dim, false, LabelFit::squeeze, juce::Justification::centredLeft);
    noneLabel.setText("None yet", juce::dontSendNotification);

    addAndMakeVisible(qr);
    for (auto* button : {&doneButton, &approveButton, &denyButton}) {
        colourButton(*button, tdui::panel, tdui::text);
        addAndMakeVisible(*button);
    }
    // Must follow the loop, which gives all three buttons the plain colours.
    colourButton(approveButton, tdui::accent, juce::Colour(0xff000000));
    doneButton.onClick = [this] {
        sessionRef.closePairing();
        if (onClose) onClose();
    };
    // Id 0 means nobody is waiting. The answer names the phone whose card is on display.
    approveButton.onClick = [this] {
        if (pendingId != 0) sessionRef.answerPairing(pendingId, true);
    };
    denyButton.onClick = [this] {
        if (pendingId != 0) sessionRef.answerPairing(pendingId, false);
    };
}

void PairingPanel::setCardVisible(bool visible) {
    approvalName.setVisible(visible);
    approvalLabel.setVisible(visible);
    approvalCode.setVisible(visible);
    approveButton.setVisible(visible);
    denyButton.setVisible(visible);
}

void PairingPanel::refresh() {
    // Once paired, the panel stays on the success message; without this return each later refresh
    // would start another delayed close.
    if (paired) return;

    const auto now = sessionRef.snapshot();
    const auto& stats = now.stats;
    if (stats.pairingsCompleted > pairingsAtOpen) {
        paired = true;
        heading.setText(utf8("\xe2\x9c\x93 Paired"), juce::dontSendNotification);
        heading.setColour(juce::Label::textColourId, tdui::accent);
        const auto name = shownName(stats.lastPairedName);
        instructions.setText(utf8("\xe2\x80\x9c") + (name.isEmpty() ? juce::String("Your phone") : name) +
                                 utf8("\xe2\x80\x9d is paired. Tap Listen on the phone."),
                             juce::dontSendNotification);
        // The panel may be deleted before the 1.2 seconds are over, so the callback holds a
        // SafePointer, which turns null in that case, instead of a bare this.
        juce::Timer::callAfterDelay(1200, [panel = juce::Component::SafePointer<PairingPanel>(this)] {
            if (panel == nullptr) return;
            panel->sessionRef.closePairing();
            if (panel->onClose) panel->onClose();
        });
        return;
    }

    // An error takes precedence over an open invitation. Its text is cleaned like a phone's name,
    // so it stays on one line.
    if (!stats.error.empty()) {
        qr.setText("");
        codeLabel.setText(utf8("\xe2\x80\x94"), juce::dontSendNotification);
        expiryLabel.setText("Can't start secure sharing: " + shownName(stats.error), juce::dontSendNotification);
    } else if (stats.invite.open) {
        qr.setText(stats.invite.uri);
        codeLabel.setText(splitCode(stats.invite.code), juce::dontSendNotification);
        expiryLabel.setText(expiryLine(stats.invite.secondsLeft), juce::dontSendNotification);
    } else {
        qr.setText("");
        codeLabel.setText(utf8("\xe2\x80\x94"), juce::dontSendNotification);
        expiryLabel.setText("Pairing closed. Close and click Pair phone again.", juce::dontSendNotification);
    }

    // Only the first waiting phone gets a card; the next one appears when that one has left the
    // list.
    if (stats.pending.empty()) showApproval(0, {}, {});
    else showApproval(stats.pending.front().id, stats.pending.front().name, stats.invite.sas);

    // Starting from 0, the counter reaches 1, 6, 11 and so on at a rebuild, so the device list is
    // compared on every fifth refresh only.
    if (++refreshCount % 5 == 1) rebuildDevices(stats.pairedPhones);
}

// Texts are updated on each call, but layout and background only when the card appears or
// disappears. Going from phone 7 to phone 9 changes the words and leaves the positions alone.
void PairingPanel::showApproval(std::uint64_t id, const std::string& phoneName, const std::string& verificationCode) {
    const std::uint64_t previous = pendingId;
    pendingId = id;
    const bool showCard = id != 0;
    if (showCard) {
        const auto name = shownName(phoneName);
        approvalName.setText(name.isEmpty() ? juce::String("A phone") : name, juce::dontSendNotification);
        approvalCode.setText(juce::String::fromUTF8(verificationCode.c_str()), juce::dontSendNotification);
    }
    setCardVisible(showCard);
    if (showCard != (previous != 0)) {
        // The card takes its space from the QR code, so everything above it moves; the repaint is
        // for the background that paint draws.
        resized();
        repaint();
    }
}

void PairingPanel::rebuildDevices(const std::vector<tidewarden::server::PairedPhoneInfo>& devices) {
    std::vector<std::array<std::uint8_t, 16>> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    // Matching ids in the same order keep the existing rows, so buttons are not replaced while the
    // user may be pressing one.
    if (ids == shownIds) return;
    shownIds = ids;
    // Destroying the old labels and buttons also removes them from this panel.
    rows.clear();

    for (const auto& device : devices) {
        DeviceRow row;
        row.id = device.id;
        const auto name = shownName(device.name);
        row.label = std::make_unique<juce::Label>(juce::String(), name.isEmpty() ? juce::String("Phone") : name);
        row.label->setColour(juce::Label::textColourId, tdui::text);
        row.label->setFont(juce::FontOptions(13.0f));
        row.label->setMinimumHorizontalScale(1.0f);  // a long name is elided on its one line
        addAndMakeVisible(*row.label);
        row.forget = std::make_unique<juce::TextButton>("Forget");
        colourButton(*row.forget, tdui::panel, juce::Colours::orangered);
        // The id is copied into the callback because device refers to a list that may be gone by
        // the time of the click.
        row.forget->onClick = [this, id = device.id] {
            sessionRef.forget(id);
            shownIds.clear();
            refreshCount = 0;
        };
        addAndMakeVisible(*row.forget);
        rows.push_back(std::move(row));
    }
    noneLabel.setVisible(rows.empty());
    // New rows have no bounds yet, and the height of the list depends on their number.
    resized();
}

// Cuts strips off one shrinking rectangle, so the order of the cuts is the layout: header and
// instructions from the top, then devices, card and code from the bottom. The QR code gets what is
// left.
void PairingPanel::resized() {
    const int w = getWidth();
    auto area = juce::Rectangle<int>(20, 16, w - 40, getHeight() - 32);

    auto header = area.removeFromTop(28);
    doneButton.setBounds(header.removeFromRight(70).reduced(0, 2));
    heading.setBounds(header);
    instructions.setBounds(area.removeFromTop(34));
    area.removeFromTop(6);

    const int rowCount = static_cast<int>(rows.size());
    // Two rows need 24 + 52 = 76 px: 20 for the title, 26 for each row and 4 to spare.
    auto devicesArea = area.removeFromBottom(rowCount == 0 ? 50 : 24 + 26 * rowCount);
    devicesTitle.setBounds(devicesArea.removeFromTop(20));
    if (rowCount == 0) noneLabel.setBounds(devicesArea.removeFromTop(24));
    for (auto& row : rows) {
        auto line = devicesArea.removeFromTop(26);
        row.forget->setBounds(line.removeFromRight(70).reduced(0, 2));
        row.label->setBounds(line);
    }

    if (cardVisible()) {
        // With its gap the card costs the QR code 96 + 6 = 102 px of height.
        auto card = area.removeFromBottom(kCardHeight);
        area.removeFromBottom(6);
        card = card.reduced(10, 8);
        approvalName.setBounds(card.removeFromTop(kCardNameHeight));
        auto sentence = card.removeFromTop(kCardSentenceHeight);
        // The code's width is reserved first, so a narrow panel shortens the sentence and not the
        // code. In a line of 300 px a sentence measuring 276 is cut to 230, leaving 70 for the
        // code.
        const int codeWidth = std::min(sentence.getWidth(), 70);
        const int sentenceWidth =
            juce::GlyphArrangement::getStringWidthInt(approvalLabel.getFont(), approvalLabel.getText()) + 6;
        approvalLabel.setBounds(sentence.removeFromLeft(std::min(sentenceWidth, sentence.getWidth() - codeWidth)));
        approvalCode.setBounds(sentence.removeFromLeft(codeWidth));
        card.removeFromTop(6);
        auto buttons = card.removeFromTop(28);
        approveButton.setBounds(buttons.removeFromRight(90));
        buttons.removeFromRight(8);
        denyButton.setBounds(buttons.removeFromRight(90));
    }

    // Taken from the bottom up, so the expiry line ends up lowest, with the code and then the hint
    // above it.
    expiryLabel.setBounds(area.removeFromBottom(16));
    codeLabel.setBounds(area.removeFromBottom(38));
    noCameraLabel.setBounds(area.removeFromBottom(16));
    area.removeFromBottom(6);
    qr.setBounds(area);
}

void PairingPanel::paint(juce::Graphics& g) {
    g.fillAll(tdui::background);
    if (!cardVisible()) return;
    // Undoes the 10 and 8 px inset that resized applied to the card, so the two must change
    // together.
    const int top = approvalName.getY() - 8;
    g.setColour(tdui::panel);
    g.fillRoundedRectangle(juce::Rectangle<int>(approvalName.getX() - 10, top, approvalName.getWidth() + 20,
                                                std::max(0, approveButton.getBottom() + 8 - top))
                               .toFloat(),
                           10.0f);
}

}  // namespace tidewarden::plugin
