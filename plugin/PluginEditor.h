#pragma once

#include "plugin/PeakMeter.h"
#include "plugin/TidewardenLook.h"
#include "plugin/UpdateCheck.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tidewarden::plugin {

class PairingPanel;
class SharingSession;

// The plug-in's window (and the standalone app's): start and stop sharing, the name phones see,
// the phones and the stream format, the level meter, the computer's address, the pairing panel and,
// in the standalone app, the source. It keeps no sharing state of its own: a 33 ms timer feeds the
// meter and every sixth tick rebuilds the texts from the session's snapshot; while its window
// cannot be seen (a host that keeps the editor of a closed window) it only looks again every sixth
// tick, and neither paints nor rebuilds anything. Message thread only.
class TidewardenEditor : public juce::AudioProcessorEditor, private juce::Timer {
public:
    TidewardenEditor(juce::AudioProcessor& owner, SharingSession& session);
    ~TidewardenEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    void refreshStatus();
    void showPairing();
    void refreshUpdateLink();

    // For tests: the window's parts, as a person sees them.
    juce::TextButton& shareButtonForTest() { return shareButton; }
    PairingPanel* pairingPanelForTest() const { return pairingPanel.get(); }
    const juce::String& pillTextForTest() const { return pillText; }
    const juce::Label& addressLabelForTest() const { return addressLabel; }
    juce::ComboBox& sourceBoxForTest() { return sourceBox; }
    juce::ComboBox& inputBoxForTest() { return inputBox; }
    juce::String warningTextForTest() const { return warningLabel.getText(); }
    const PeakMeter& meterForTest() const { return meter; }

private:
    void timerCallback() override;
    void shareClicked();
    // A source item picked (1 computer audio, 2 the audio input), whether or not it was selected.
    void sourcePicked(int itemId);
    // Opens one of the two web links, or says in linkNote why it could not.
    void openLink(const juce::String& url);
    bool isStandaloneApp() const;

    SharingSession& sessionRef;
    TidewardenLook look;
    juce::Label titleLabel, subtitleLabel, nameCaption, renameHint, statusHeadline, hintLabel, secureNote,
        sourceCaption, warningLabel, phonesLabel, formatLabel, addressLabel;
    juce::TextButton copyButton{"Copy"};
    juce::HyperlinkButton appLink;
    juce::SharedResourcePointer<UpdateCheck> updateCheck;
    juce::HyperlinkButton updateLink;
    juce::Label linkNote;
    juce::String addressText;
    juce::String pillText{"OFF"};
    juce::Colour pillColour;
    juce::Rectangle<int> headerArea, statusCard, meterCard;
    juce::ComboBox sourceBox, inputBox;
    juce::ToggleButton muteToggle{"Mute (sends silence)"};
    juce::Label micNote;
    juce::StringArray inputNames;
    juce::TextEditor nameEditor;
    juce::TextButton shareButton;
    juce::TextButton pairButton;
    std::unique_ptr<PairingPanel> pairingPanel;
    int normalHeight = 330;
    int contentBottom = 0;
    PeakMeter meter;
    int ticks = 0;
    bool viewable = true;  // as the window system said on the last sixth tick
    juce::String lastAutoName;
    std::unique_ptr<juce::TextEditor::LengthAndCharacterRestriction> nameFilter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TidewardenEditor)
};

}  // namespace tidewarden::plugin
